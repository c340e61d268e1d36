// The cursor of a growing file: what a reader keeps of it (the offset, the first bytes, the
// bytes just before the offset) to tell an append from a file rewritten under it, and the one
// read that checks and reads on in a single call. The line splitter it feeds is in logs.h.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "export.h"

namespace tx {

void file_cursor::advance(const char *p, size_t n) {
    if (offset < cursor_check_bytes)
        head.append(p, std::min<uint64_t>(n, cursor_check_bytes - offset));
    if (n >= cursor_check_bytes) {
        tail.assign(p + n - cursor_check_bytes, cursor_check_bytes);
    } else {
        tail.append(p, n);
        if (tail.size() > cursor_check_bytes) tail.erase(0, tail.size() - cursor_check_bytes);
    }
    offset += n;
}

bool file_cursor::matches(std::string_view first, std::string_view before) const {
    return first.size() >= head.size() && first.substr(0, head.size()) == head && before == tail;
}

bool file_cursor::holds_head(int fd, uint64_t size) const {
    if (size < offset) return false;
    char buf[cursor_check_bytes];
    size_t got = 0;
    while (got < head.size()) {
        ssize_t n = pread(fd, buf + got, head.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return memcmp(buf, head.data(), head.size()) == 0;
}

file_cursor::step file_cursor::read_on(int fd, std::span<char> buf, std::string_view &fresh,
                                       bool &at_end) const {
    const size_t before = tail.size();
    for (;;) {
        // A read, not a pread: the file's own position stays where the reading got to.
        ssize_t n = -1;
        if (lseek(fd, static_cast<off_t>(offset - before), SEEK_SET) >= 0)
            n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return step::failed;
        auto whole = static_cast<size_t>(n);
        if (whole < before || memcmp(buf.data(), tail.data(), before) != 0) return step::rewritten;
        fresh = std::string_view(buf.data() + before, whole - before);
        at_end = whole < buf.size();
        return step::read;
    }
}

}  // namespace tx
