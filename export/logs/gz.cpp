// Compressed run files: what the service's retention leaves of an old run (NAME.log.gz, made by
// gzip). A compressed file is finished: --once reads it whole, the history reads the runs in
// its window; the follower never follows one. Decompressed through zlib in chunks of 64 KiB,
// never held whole, and never beyond a bound on how much it may expand: a small file that
// unpacks to gigabytes (a run of nothing but empty lines, or one made to do so) is refused
// when it passes the bound, not read to its end.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "export.h"

namespace tx {

namespace {

constexpr size_t chunk_bytes = 65536;  // as much as one read of a plain file
// A log compresses by 5 to 20 times (a line of a time stamp and two values); a hundred times,
// plus a MiB for the smallest files, is far beyond any run and still bounds the work a file
// can make to a few hundred MB of decompression per MB on disk.
constexpr uint64_t max_expansion = 100;
constexpr uint64_t expansion_slack_bytes = 1 << 20;

// What a file was when it was found damaged (inode, size, time): the cause of its warning, so
// that it is said once, and again only once the file has changed.
std::string version_of(const struct stat &st) {
    return std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace

struct gz_stream::zbuf {
    z_stream z{};
    unsigned char in[chunk_bytes / 4], out[chunk_bytes];
};

gz_stream::gz_stream() = default;

gz_stream::~gz_stream() { close_all(); }

void gz_stream::close_all() {
    if (live_) inflateEnd(&z_->z);
    live_ = false;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool gz_stream::open(const std::string &path) {
    close_all();
    path_ = path;
    reason_.clear();
    produced_ = 0;
    member_done_ = ended_ = false;
    run_opened o = run_open(path, fd_, st_);
    if (o == run_opened::link || o == run_opened::not_regular) {
        warn(shown(path) + " is not a regular file: not read");
        reason_ = "not a regular file";
        return false;
    }
    if (o != run_opened::ok) {
        warn("open(" + shown(path) + ") failed: " + strerror(errno));
        reason_ = "cannot be opened";
        return false;
    }
    if (!z_) z_ = std::make_unique<zbuf>();
    z_->z = z_stream{};
    if (inflateInit2(&z_->z, 15 + 16) != Z_OK) {
        reason_ = "out of memory";
        close_all();
        return false;
    }
    live_ = true;
    limit_ = static_cast<uint64_t>(st_.st_size) * max_expansion + expansion_slack_bytes;
    return true;
}

// From the file's start, a piece at a time. Members one after another (as `cat a.gz b.gz`
// makes) are read as one stream; bytes after the last member that start no other are left
// unread, as gzip leaves them.
bool gz_stream::next(const char *&p, size_t &n) {
    if (!live_ || ended_) return false;
    z_stream &z = z_->z;
    for (;;) {
        if (z.avail_in == 0) {
            ssize_t r = read(fd_, z_->in, sizeof z_->in);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                reason_ = strerror(errno);
                break;
            }
            if (r == 0) {
                if (!member_done_)
                    reason_ = "the compressed data end too early (the file was cut short)";
                break;
            }
            z.next_in = z_->in;
            z.avail_in = static_cast<unsigned>(r);
        }
        if (member_done_) {
            if (z.next_in[0] != 0x1f || (z.avail_in > 1 && z.next_in[1] != 0x8b)) break;
            inflateReset(&z);
            member_done_ = false;
        }
        z.next_out = z_->out;
        z.avail_out = sizeof z_->out;
        int ret = inflate(&z, Z_NO_FLUSH);
        size_t got = sizeof z_->out - z.avail_out;
        if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT || ret == Z_STREAM_ERROR) {
            reason_ = std::string("the compressed data are damaged (") +
                      (z.msg ? z.msg : "not gzip data") + ")";
            break;
        }
        if (ret == Z_MEM_ERROR) {
            reason_ = "out of memory";
            break;
        }
        produced_ += got;
        if (produced_ > limit_) {
            reason_ = "it expands to more than " + std::to_string(max_expansion) +
                      " times its size, which no log does: not read";
            break;
        }
        if (ret == Z_STREAM_END) member_done_ = true;
        if (got) {
            p = reinterpret_cast<const char *>(z_->out);
            n = got;
            return true;
        }
    }
    ended_ = true;
    if (!reason_.empty())
        warn_once(path_, version_of(st_), "can't read " + shown(path_) + ": " + reason_);
    close_all();
    return false;
}

bool read_compressed(const std::string &path,
                     const std::function<void(const char *, size_t)> &chunk, bool check_first) {
    gz_stream z;
    const char *p;
    size_t n;
    // Damage shows only as the stream is decoded (a bad CRC at its very end): with
    // `check_first` the file is read through once before any of it is handed on, so that a
    // damaged file gives no reading at all rather than a wrong one.
    if (check_first) {
        if (!z.open(path)) return false;
        while (z.next(p, n)) {
        }
        if (z.failed()) return false;
    }
    if (!z.open(path)) return false;
    while (z.next(p, n)) chunk(p, n);
    return !z.failed();
}

std::string gzip_text(std::string_view text) {
    z_stream z{};
    // 15 + 16: zlib's window with a gzip header and trailer; level 6, zlib's default.
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END ? out : "";
}

}  // namespace tx
