// Follows log files with inotify: new lines as they are appended, a file truncated or
// replaced under it (read again from its start), and in a folder of per-run files the newest
// file of each device, moving on when a newer one appears. Only folders are watched: a watch
// on a folder reports writes to the files in it as well as files created, renamed or removed,
// and it survives the replacement of a file, which a watch on the file itself would not.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>

#include "export.h"

namespace tx {

namespace {

// One followed file.
struct source {
    size_t input = 0;  // index into `inputs`
    std::string device;
    std::string path;  // the file followed now
    int fd = -1;
    ino_t ino = 0;
    dev_t dev = 0;
    off_t offset = 0;
    std::string partial;    // the start of a line whose '\n' has not come yet
    bool overlong = false;  // inside a line that is already too long: dropped up to its '\n'
};

struct watched_input {
    input in;
    std::string dir;   // the folder watched: the input itself, or a file's folder
    std::string name;  // a file input's name in `dir`
    int wd = -1;
    bool listing_changed = true;  // a folder whose file list must be read again
    bool warned_empty = false;
    bool warned_missing = false;
};

std::vector<watched_input> inputs;
std::vector<source> sources;
std::string device_override;
int inotify_fd = -1;

void warn(const char *fmt, const std::string &a, const char *b = nullptr) {
    fprintf(stderr, "templog-export: ");
    fprintf(stderr, fmt, a.c_str(), b);
    fputc('\n', stderr);
}

std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void split_lines(source &s, const char *data, size_t n, line_handler &h) {
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        if (data[i] != '\n') continue;
        if (s.overlong) {
            s.overlong = false;
            h.skipped(s.device);
        } else if (s.partial.empty()) {
            h.line(s.device, std::string_view(data + start, i - start));
        } else {
            s.partial.append(data + start, i - start);
            h.line(s.device, s.partial);
            s.partial.clear();
        }
        start = i + 1;
    }
    if (start < n && !s.overlong) {
        s.partial.append(data + start, n - start);
        if (s.partial.size() > max_line_bytes) {
            s.partial.clear();
            s.overlong = true;
        }
    }
}

// Everything appended since the last read; a file now shorter than what was read has been
// truncated, and is read again from its start.
void read_new(source &s, line_handler &h) {
    if (s.fd < 0) return;
    struct stat st;
    if (fstat(s.fd, &st) == 0 && st.st_size < s.offset) {
        s.offset = 0;
        s.partial.clear();
        s.overlong = false;
        lseek(s.fd, 0, SEEK_SET);
        h.new_run(s.device, s.path);
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(s.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            warn("read(%s) failed: %s", s.path, strerror(errno));
            return;
        }
        if (n == 0) return;
        s.offset += n;
        split_lines(s, buf, static_cast<size_t>(n), h);
        h.burst_end();
    }
}

void close_source(source &s) {
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
    s.partial.clear();
    s.overlong = false;
}

// Starts `s` on `path` from its beginning; false when it cannot be opened.
bool open_source(source &s, const std::string &path, line_handler &h) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        warn("open(%s) failed: %s", path, strerror(errno));
        return false;
    }
    struct stat st;
    fstat(fd, &st);
    s.path = path;
    s.fd = fd;
    s.ino = st.st_ino;
    s.dev = st.st_dev;
    s.offset = 0;
    h.new_run(s.device, path);
    return true;
}

// Moves `s` to `path`, after reading what is left of the file it followed.
void switch_source(source &s, const std::string &path, line_handler &h) {
    read_new(s, h);
    close_source(s);
    open_source(s, path, h);
}

source &source_for(size_t input, const std::string &device) {
    for (auto &s : sources)
        if (s.input == input && s.device == device) return s;
    source s;
    s.input = input;
    s.device = device;
    sources.push_back(std::move(s));
    return sources.back();
}

std::string device_for(const std::string &file_name) {
    return device_override.empty() ? device_of_file(file_name) : device_override;
}

// The per-run files of a folder, sorted by device and then by their time stamp.
// The per-run files of `dir`; `readable` (when given) says whether the folder could be read.
// `compressed`: the compressed ones (NAME.log.gz) too, for --once.
std::vector<std::pair<std::string, std::string>> run_files(const std::string &dir,
                                                           bool *readable = nullptr,
                                                           bool compressed = false) {
    std::vector<std::pair<std::string, std::string>> files;  // device, name
    DIR *d = opendir(dir.c_str());
    if (readable) *readable = d != nullptr;
    if (!d) {
        warn("cannot read the folder %s: %s", dir, strerror(errno));
        return files;
    }
    // With a device named on the command line, only that device's files count: one exporter
    // (one service instance) per device, over the folder that all the loggers share.
    while (dirent *e = readdir(d))
        if ((is_run_file(e->d_name) || (compressed && is_compressed_run_file(e->d_name))) &&
            (device_override.empty() || device_of_file(without_gz(e->d_name)) == device_override))
            files.emplace_back(device_of_file(without_gz(e->d_name)), e->d_name);
    closedir(d);
    // The stamp is the last 19 characters before ".log": later stamps sort later.
    auto stamp = [](const std::string &n) {
        std::string plain = without_gz(n);
        return plain.substr(plain.size() - 19);
    };
    std::sort(files.begin(), files.end(), [&](const auto &a, const auto &b) {
        if (a.first != b.first) return a.first < b.first;
        return stamp(a.second) < stamp(b.second);
    });
    return files;
}

void check_folder(size_t i, line_handler &h) {
    watched_input &w = inputs[i];
    if (!w.listing_changed) return;
    w.listing_changed = false;
    auto files = run_files(w.dir);
    if (files.empty() && !w.warned_empty) {
        warn("no log in %s yet; waiting for one", w.dir);
        w.warned_empty = true;
    }
    for (size_t k = 0; k < files.size(); ++k) {
        if (k + 1 < files.size() && files[k + 1].first == files[k].first) continue;
        std::string path = w.dir + "/" + files[k].second;
        source &s = source_for(i, files[k].first);
        if (s.path != path) switch_source(s, path, h);
    }
}

void check_file(size_t i, line_handler &h) {
    watched_input &w = inputs[i];
    source &s = source_for(i, device_for(w.name));
    struct stat st;
    if (stat(w.in.path.c_str(), &st) != 0) {
        if (s.fd < 0 && !w.warned_missing) {
            warn("%s does not exist yet; waiting for it", w.in.path);
            w.warned_missing = true;
        }
        return;  // removed: what was written before is still read through the open descriptor
    }
    if (s.fd >= 0 && st.st_ino == s.ino && st.st_dev == s.dev) return;
    switch_source(s, w.in.path, h);  // new, or replaced by another file of the same name
}

}  // namespace

bool follow_init(const std::vector<input> &in, const std::string &device, bool once) {
    device_override = device;
    inputs.clear();
    sources.clear();
    for (const auto &i : in) {
        // A compressed log is a finished run: nothing to follow.
        if (!once && !i.folder && is_compressed_log(base_of(i.path))) {
            warn("%s is compressed: it is read with --once only", i.path);
            return false;
        }
        watched_input w;
        w.in = i;
        w.dir = i.folder ? i.path : dir_of(i.path);
        w.name = i.folder ? "" : base_of(i.path);
        inputs.push_back(w);
    }
    if (once) return true;
    inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0) {
        warn("inotify_init1 failed: %s", strerror(errno));
        return false;
    }
    constexpr uint32_t mask = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                              IN_CLOSE_WRITE | IN_ONLYDIR;
    for (auto &w : inputs) {
        w.wd = inotify_add_watch(inotify_fd, w.dir.c_str(), mask);
        if (w.wd < 0) {
            warn("cannot watch the folder %s: %s", w.dir, strerror(errno));
            return false;
        }
    }
    return true;
}

int follow_fd() { return inotify_fd; }

void follow_drain(line_handler &h) {
    alignas(inotify_event) char buf[16384];
    for (;;) {
        ssize_t n = read(inotify_fd, buf, sizeof buf);
        if (n <= 0) break;
        for (char *p = buf; p < buf + n;) {
            auto *e = reinterpret_cast<inotify_event *>(p);
            if (e->mask & (IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_Q_OVERFLOW))
                for (auto &w : inputs)
                    if (w.wd == e->wd || (e->mask & IN_Q_OVERFLOW)) w.listing_changed = true;
            p += sizeof(inotify_event) + e->len;
        }
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].in.folder)
            check_folder(i, h);
        else
            check_file(i, h);
    }
    for (auto &s : sources) read_new(s, h);
}

bool follow_once(line_handler &h) {
    bool ok = true;
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::vector<std::string> paths;
        if (inputs[i].in.folder) {
            bool readable = false;
            auto files = run_files(inputs[i].dir, &readable, true);
            if (!readable) {
                ok = false;
                continue;
            }
            if (files.empty()) warn("no log in %s", inputs[i].dir);
            for (const auto &f : files) paths.push_back(inputs[i].dir + "/" + f.second);
        } else {
            paths.push_back(inputs[i].in.path);
        }
        for (const auto &p : paths) {
            source s;
            std::string name = without_gz(base_of(p));
            s.device = inputs[i].in.folder ? device_of_file(name) : device_for(name);
            if (is_compressed_log(base_of(p))) {
                h.new_run(s.device, p);
                auto lines = [&](const char *data, size_t n) {
                    split_lines(s, data, n, h);
                    h.burst_end();
                };
                if (!read_compressed(p, lines)) ok = false;
                if (!s.partial.empty() || s.overlong) h.skipped(s.device);
                continue;
            }
            if (!open_source(s, p, h)) {
                ok = false;
                continue;
            }
            read_new(s, h);
            // A last line without its '\n' is not a complete data line.
            if (!s.partial.empty() || s.overlong) h.skipped(s.device);
            close_source(s);
        }
    }
    return ok;
}

}  // namespace tx
