// Run files on disk, in one place for the follower, the history and the compressed-run reader:
// what their names look like, the listing of a folder's runs (compressed ones included), the
// one way to open one, and the base name of a path.
//
// A run file is "<device>-YYYYmmdd-HHMMSS.log", or "NAME.log.gz" once the retention has
// compressed it. A folder may hold anything under such a name: a FIFO (whose open would wait
// for a writer), a device (which never ends), a link to a file elsewhere. Every reader opens
// runs through run_open, which refuses all three without waiting.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "export.h"

namespace tx {

namespace {

constexpr std::string_view gz_suffix = ".gz";
constexpr std::string_view log_suffix = ".log";
constexpr std::string_view log_gz_suffix = ".log.gz";
// "-YYYYmmdd-HHMMSS.log": what follows the device name in a run file's name.
constexpr std::string_view run_shape = "-dddddddd-dddddd.log";

}  // namespace

bool is_run_file(std::string_view n) {
    if (n.size() <= run_shape.size()) return false;
    std::string_view tail = n.substr(n.size() - run_shape.size());
    for (size_t i = 0; i < run_shape.size(); ++i) {
        bool digit = tail[i] >= '0' && tail[i] <= '9';
        if (run_shape[i] == 'd' ? !digit : tail[i] != run_shape[i]) return false;
    }
    return true;
}

bool is_log_name(std::string_view n) {
    return n.size() > log_suffix.size() && n.ends_with(log_suffix);
}

std::string device_of_file(std::string_view n) {
    if (is_run_file(n)) return std::string(n.substr(0, n.size() - run_shape.size()));
    if (is_log_name(n)) return std::string(n.substr(0, n.size() - log_suffix.size()));
    return std::string(n);
}

std::string_view run_stamp(std::string_view n) {
    if (is_compressed_log(n)) n.remove_suffix(gz_suffix.size());
    if (!is_run_file(n)) return n;
    return n.substr(n.size() - run_shape.size() + 1, run_shape.size() - 1 - log_suffix.size());
}

int64_t run_stamp_s(std::string_view name) {
    std::string_view d = run_stamp(name);  // YYYYmmdd-HHMMSS
    if (d.size() != 15) return 0;
    auto number = [&](size_t at, size_t n) {
        int v = 0;
        for (char c : d.substr(at, n)) v = v * 10 + (c - '0');
        return v;
    };
    tm t{};
    t.tm_year = number(0, 4) - 1900;
    t.tm_mon = number(4, 2) - 1;
    t.tm_mday = number(6, 2);
    t.tm_hour = number(9, 2);
    t.tm_min = number(11, 2);
    t.tm_sec = number(13, 2);
    return static_cast<int64_t>(timegm(&t));
}

run_naming run_naming::given(const std::string &device, const std::string &run_files) {
    if (run_files.empty()) return {device, ""};
    return {run_files, device};
}

std::string run_naming::device_of(std::string_view file_name) const {
    return picked.empty() ? device_of_file(file_name) : picked;
}

bool run_naming::wanted(std::string_view file_name) const {
    return is_run_file(file_name) && (picked.empty() || device_of_file(file_name) == picked);
}

std::string run_naming::name_of(const std::string &file_device) const {
    return shown_as.empty() ? file_device : shown_as;
}

std::string run_naming::files_of(const std::string &name) const {
    return shown_as.empty() ? name : picked;
}

std::string run_naming::shape() const {
    return (picked.empty() ? std::string("DEVICE") : shown(picked)) + "-YYYYmmdd-HHMMSS.log";
}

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

std::string base_name(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dir_name(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return std::string(slash == 0 ? "/" : path.substr(0, slash));
}

std::vector<run_file> list_runs(const std::string &dir, const std::string &device, bool compressed,
                                int *error) {
    std::vector<run_file> runs;
    if (error) *error = 0;
    DIR *d = opendir(dir.c_str());
    if (!d) {
        if (error) *error = errno;
        return runs;
    }
    while (dirent *e = readdir(d)) {
        std::string_view name = e->d_name;
        bool gz = is_compressed_log(name);
        if (gz ? !compressed || !is_compressed_run_file(name) : !is_run_file(name)) continue;
        if (!run_naming{device, ""}.wanted(without_gz(name))) continue;
        runs.push_back({device_of_file(without_gz(name)), e->d_name});
    }
    closedir(d);
    // Later stamps sort later. A run both plain and compressed (the retention caught half-way)
    // sorts plain first.
    std::sort(runs.begin(), runs.end(), [&](const run_file &a, const run_file &b) {
        if (a.device != b.device) return a.device < b.device;
        std::string_view sa = run_stamp(a.name), sb = run_stamp(b.name);
        return sa != sb ? sa < sb : a.name < b.name;
    });
    return runs;
}

void order_runs(std::vector<run_entry> &runs) {
    auto stamp = [](const run_entry &r) { return std::string(run_stamp(r.name)); };
    std::sort(runs.begin(), runs.end(), [&](const run_entry &a, const run_entry &b) {
        std::string_view sa = run_stamp(a.name), sb = run_stamp(b.name);
        return sa != sb ? sa < sb : a.name < b.name;
    });
    // From the newest stamp back: a run without a data line takes its later neighbour's time.
    struct keyed {
        bool last;  // no later run has a time: after every run that has one
        int64_t time;
        std::string stamp;
        size_t at;
    };
    std::vector<keyed> keys(runs.size());
    bool have = false;
    int64_t carry = 0;
    for (size_t i = runs.size(); i-- > 0;) {
        if (runs[i].has_time) {
            have = true;
            carry = runs[i].first_time;
        }
        keys[i] = {!have, carry, stamp(runs[i]), i};
    }
    std::stable_sort(keys.begin(), keys.end(), [](const keyed &a, const keyed &b) {
        if (a.last != b.last) return b.last;
        if (a.time != b.time) return a.time < b.time;
        return a.stamp != b.stamp ? a.stamp < b.stamp : a.at < b.at;
    });
    std::vector<run_entry> ordered;
    ordered.reserve(runs.size());
    for (const auto &k : keys) ordered.push_back(std::move(runs[k.at]));
    runs = std::move(ordered);
}

bool first_data_time(const std::string &path, int64_t &t) {
    constexpr uint64_t look_bytes = 1 << 20;
    line_splitter lines;
    bool found = false;
    // Lines as the pieces bring them; true once a data line was seen or the bound passed.
    auto take = [&](const char *p, size_t n, uint64_t seen) {
        lines.feed(
            std::string_view(p, n),
            [&](std::string_view line) {
                reading r;
                if (parse_line(line, r) != line_kind::data) return true;
                t = r.time;
                found = true;
                return false;
            },
            [] {});
        return found || seen >= look_bytes;
    };
    if (is_compressed_log(base_name(path))) {
        gz_stream z;
        if (!z.open(path)) return false;
        const char *p;
        size_t n;
        while (z.next(p, n))
            if (take(p, n, z.position())) break;
        return found;
    }
    int fd;
    struct stat st;
    if (run_open(path, fd, st) != run_opened::ok) return false;
    char buf[16384];
    uint64_t seen = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        seen += static_cast<uint64_t>(n);
        if (take(buf, static_cast<size_t>(n), seen)) break;
    }
    close(fd);
    return found;
}

run_opened run_open(const std::string &path, int &fd, struct stat &st) {
    // O_NONBLOCK: the open of a FIFO would wait for a writer. It stays set: a regular file
    // reads the same with it.
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT) return run_opened::gone;
        if (e == ELOOP) return run_opened::link;
        return run_opened::failed;  // errno kept for the caller's message
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        fd = -1;
        return run_opened::not_regular;
    }
    return run_opened::ok;
}

}  // namespace tx
