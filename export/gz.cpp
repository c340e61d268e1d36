// Compressed run files: what the service's retention leaves of an old run (NAME.log.gz, made by
// gzip). A compressed file is finished, so it is only ever read whole, by --once; the follower
// never follows one. Decompressed through zlib in chunks, never held whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "export.h"

namespace tx {

namespace {

constexpr std::string_view gz_suffix = ".gz";
constexpr std::string_view log_gz_suffix = ".log.gz";
constexpr unsigned chunk_bytes = 65536;  // as much as one read of a plain file

// Reads `f` to its end, handing each piece to `chunk` when given; the reason it failed, or "".
std::string read_through(gzFile f, const std::function<void(const char *, size_t)> *chunk) {
    char buf[chunk_bytes];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0)
        if (chunk) (*chunk)(buf, static_cast<size_t>(n));
    int err = Z_OK;
    const char *text = gzerror(f, &err);
    if (n == 0 && err == Z_OK) return "";
    if (err == Z_ERRNO) return strerror(errno);
    // A file that ends inside its compressed stream: zlib's Z_BUF_ERROR.
    if (err == Z_BUF_ERROR) return "the compressed data end too early";
    return text;
}

}  // namespace

bool is_compressed_log(std::string_view file_name) {
    return file_name.size() > log_gz_suffix.size() && file_name.ends_with(log_gz_suffix);
}

std::string without_gz(std::string_view file_name) {
    if (!is_compressed_log(file_name)) return std::string(file_name);
    return std::string(file_name.substr(0, file_name.size() - gz_suffix.size()));
}

bool is_compressed_run_file(std::string_view file_name) {
    return is_compressed_log(file_name) && is_run_file(without_gz(file_name));
}

bool read_compressed(const std::string &path,
                     const std::function<void(const char *, size_t)> &chunk) {
    // As for the plain logs: no link followed, and nothing but a regular file read (a FIFO
    // would hold the open, a device would never end).
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        fprintf(stderr, "templog-export: open(%s) failed: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        fprintf(stderr, "templog-export: %s is not a regular file: not read\n", path.c_str());
        return false;
    }
    gzFile f = gzdopen(fd, "rb");
    if (!f) {
        close(fd);
        fprintf(stderr, "templog-export: can't read %s: out of memory\n", path.c_str());
        return false;
    }
    gzbuffer(f, chunk_bytes);
    // Damage shows only as the stream is decoded (a bad CRC at its very end): the file is read
    // through once before any of it is handed on, so that a damaged file gives no reading at
    // all rather than a wrong one.
    std::string reason = read_through(f, nullptr);
    if (reason.empty()) reason = gzrewind(f) == 0 ? read_through(f, &chunk) : "can't rewind";
    gzclose_r(f);
    if (reason.empty()) return true;
    fprintf(stderr, "templog-export: can't read %s: %s\n", path.c_str(), reason.c_str());
    return false;
}

}  // namespace tx
