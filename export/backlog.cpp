// The history sink's lines, read from the logs rather than held in memory: per device a
// cursor (the run file, its identity and the offset just after the last line InfluxDB
// acknowledged), from which each batch is read when InfluxDB is ready for it (the devices in
// turn, one batch of a device handed out at a time, while the others' go on). While InfluxDB
// is away nothing accumulates here: the log is the buffer. When it comes back, the cursor
// reads on through the rest of its run and every later run of the device (compressed ones
// through read_compressed, as --once reads them), then follows the live run again.
//
// The cursors are kept in a state file, written whole through a temporary file, fsync and a
// rename (and an fsync of the folder), so that a crash at any moment leaves the old file or
// the new one. Its lines:
//   templog-export positions 1
//   sink <the InfluxDB URL as messages show it>
//   pos <device> <run file> <inode> <offset> <first bytes> <bytes before the offset>
//   end <FNV-1a 64 of everything before this line, hex>
// Names are written with position_escape; bytes as hex ("-" for none). templog-retention reads
// the "pos" lines to keep the runs a cursor has not passed yet.
#include <poll.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "export.h"

namespace tx {

namespace {

// How many bytes of a file's start and of the bytes just before the offset are kept to tell
// the same file from one replaced or rewritten under its name: two data lines and more.
constexpr size_t check_bytes = 64;
constexpr size_t read_bytes = 65536;
constexpr double save_interval_s = 1.0;
// Lines read for a batch between two looks for live lines waiting (about 0.1 ms of work).
constexpr size_t look_every = 200;
// Acknowledged lines beyond which the positions are saved before the next batch is read
// rather than at the next second: a back-fill (batches of thousands) saves after each batch,
// so that a crash sends again no more than the batch on its way; following live lines, the
// file is written about once a second.
constexpr size_t save_after_lines = 100;
constexpr std::string_view magic = "templog-export positions 1";

// What a batch moves a cursor to once InfluxDB has answered it.
struct batch_end {
    size_t lines = 0;
    uint64_t inode = 0, offset = 0;
    std::string head, tail;
};

struct cursor {
    std::string device;       // as the lines name it
    size_t input = 0;         // index into conf.inputs
    std::string file_device;  // whose run files, in a folder input
    std::string file;         // the run file's name (a folder's: without ".gz")
    uint64_t inode = 0;       // of the plain file; 0 when not known (compressed)
    uint64_t offset = 0;      // just after the last line acknowledged
    std::string head, tail;   // the file's first bytes, the bytes just before `offset`
    bool from_state = false;  // not checked against the file yet
    bool idle = false;        // at the end of the newest run when last read
    // The batch handed out and not answered for good yet: the device gets no other meanwhile,
    // while the other devices' batches go on.
    bool out = false;
    batch_end pending;
};


backlog_conf conf;
std::string state_path;
std::deque<cursor> cursors;  // a deque: the batch's pointer stays valid as cursors are added
size_t next_cursor = 0;      // round robin over the devices
bool dirty = false;
size_t unsaved_lines = 0;  // acknowledged since the last save
bool saving = false;       // a save on its way (in the saver thread)
double last_save = 0;

std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_of(const cursor &c) {
    const input &in = conf.inputs[c.input];
    return in.folder ? in.path : dir_of(in.path);
}

// The exporter's name for the device of a file name (as main.cpp's exporter names it).
std::string device_name(const std::string &file_device) {
    return conf.run_files.empty() || conf.device.empty() ? file_device : conf.device;
}

uint64_t fnv1a(std::string_view text) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

std::string hex(std::string_view bytes) {
    if (bytes.empty()) return "-";
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool unhex(std::string_view text, std::string &out) {
    out.clear();
    if (text == "-") return true;
    if (text.empty() || text.size() % 2 || text.size() > 2 * check_bytes) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned v = 0;
        auto r = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
        if (r.ec != std::errc() || r.ptr != text.data() + i + 2) return false;
        out += static_cast<char>(v);
    }
    return true;
}

bool unescape(std::string_view text, std::string &out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        unsigned v = 0;
        if (i + 2 >= text.size()) return false;
        auto r = std::from_chars(text.data() + i + 1, text.data() + i + 3, v, 16);
        if (r.ec != std::errc() || r.ptr != text.data() + i + 3) return false;
        out += static_cast<char>(v);
        i += 2;
    }
    return !out.empty();
}

// The stamp of a run file's name ("YYYYmmdd-HHMMSS"), which sorts as the runs began.
std::string stamp_of(const std::string &run_file) {
    return run_file.substr(run_file.size() - 19, 15);
}

// The run of the cursor's device in its folder that comes after its file (by the stamps in
// the names), "" when there is none (or the input is a file).
std::string next_run(const cursor &c) {
    if (!conf.inputs[c.input].folder) return "";
    std::string after = is_run_file(c.file) ? stamp_of(c.file) : "";
    // Listed in the order of their stamps, compressed runs among them.
    for (const auto &r : list_runs(folder_of(c), c.file_device, true)) {
        std::string plain = without_gz(r.name);
        if (stamp_of(plain) > after) return plain;
    }
    return "";
}

// Reads the lines from an offset into a batch, up to its size, and notes where it ended.
struct filler {
    const cursor &c;
    std::string &out;
    size_t max_lines;
    size_t lines = 0;    // lines of line protocol added
    uint64_t at = 0;     // the offset of the next byte handed in
    uint64_t end = 0;    // just after the last complete line taken
    bool full = false;
    // Whether `before` is kept as the bytes go by (a compressed file, which cannot be read
    // back at an offset); a plain file's is read after the fill.
    bool track = false;
    size_t since_look = 0;
    std::string line;    // the line being gathered (without its '\n')
    bool overlong = false;
    std::string before;  // the bytes just before `end` (at most check_bytes)
    std::string recent;  // the bytes just before `at` (at most check_bytes)

    filler(const cursor &cur, std::string &batch, size_t max) : c(cur), out(batch), max_lines(max) {}

    void keep_recent(const char *p, size_t n) {
        if (n >= check_bytes) {
            recent.assign(p + n - check_bytes, check_bytes);
            return;
        }
        recent.append(p, n);
        if (recent.size() > check_bytes) recent.erase(0, recent.size() - check_bytes);
    }

    void take(std::string_view text) {
        reading r;
        if (!overlong && parse_line(text, r) == line_kind::data) {
            size_t was = out.size();
            out += influx_lines(conf.host, c.device, r, conf.precision);
            lines += static_cast<size_t>(std::count(out.begin() + static_cast<long>(was), out.end(), '\n'));
        }
        line.clear();
        overlong = false;
        if (track) before = recent;
        end = at;
        if (lines + sensors > max_lines) full = true;
        // Every few hundred lines: live lines waiting end the batch here.
        if (conf.live_fd >= 0 && ++since_look >= look_every) {
            since_look = 0;
            pollfd p{conf.live_fd, POLLIN, 0};
            if (poll(&p, 1, 0) == 1) full = true;
        }
    }

    // Bytes from `at` on.
    void feed(const char *p, size_t n) {
        const char *q = p, *e = p + n;
        while (q < e && !full) {
            const auto *nl = static_cast<const char *>(memchr(q, '\n', static_cast<size_t>(e - q)));
            size_t k = static_cast<size_t>((nl ? nl + 1 : e) - q);
            if (track) keep_recent(q, k);
            at += k;
            if (!nl) {
                if (!overlong) line.append(q, k);
                if (line.size() > max_line_bytes) {
                    line.clear();
                    overlong = true;
                }
                return;
            }
            if (line.empty()) {
                take(std::string_view(q, k - 1));
            } else {
                if (!overlong) line.append(q, k - 1);
                take(line);
            }
            q = nl + 1;
        }
    }
};

enum class read_result { taken, at_end, gone, passed, failed };

bool pread_all(int fd, uint64_t at, size_t n, std::string &out) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, out.data() + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return got == n;
}

void reset(cursor &c, const std::string &why) {
    warn(shown(c.device) + ": " + why + ": sending " + shown(c.file) + " from its start");
    c.offset = 0;
    c.head.clear();
    c.tail.clear();
    dirty = true;
}

// Whether bytes [0, head) and [offset - tail, offset) of what is read are the cursor's.
bool same_bytes(const cursor &c, const std::string &head, const std::string &before) {
    return head.compare(0, c.head.size(), c.head) == 0 && head.size() >= c.head.size() &&
           before == c.tail;
}

read_result read_plain(cursor &c, const std::string &path, filler &f, batch_end &b) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? read_result::gone
                               : errno == ELOOP ? read_result::passed : read_result::failed;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return read_result::passed;
    }
    auto size = static_cast<uint64_t>(st.st_size);
    std::string head, before;
    pread_all(fd, 0, std::min<uint64_t>(check_bytes, size), head);
    if (c.offset > 0 || !c.head.empty()) {
        bool same = (c.inode == 0 || c.inode == st.st_ino) && size >= c.offset;
        if (same)
            pread_all(fd, c.offset - c.tail.size(), c.tail.size(), before);
        if (!same || !same_bytes(c, head, before))
            reset(c, c.from_state ? "the saved position is no longer valid (the file was "
                                    "replaced or rewritten)"
                                  : "the file was replaced or rewritten");
    }
    c.from_state = false;
    c.inode = st.st_ino;
    f.at = f.end = c.offset;
    f.before = f.recent = c.tail;
    std::string buf;
    while (!f.full && f.at < size) {
        if (!pread_all(fd, f.at, std::min<uint64_t>(read_bytes, size - f.at), buf) && buf.empty())
            break;
        f.feed(buf.data(), buf.size());
    }
    if (f.end > c.offset) pread_all(fd, f.end - std::min<uint64_t>(f.end, check_bytes),
                                    std::min<uint64_t>(f.end, check_bytes), f.before);
    close(fd);
    b = {0, st.st_ino, f.end, head, f.before};
    return f.end > c.offset ? read_result::taken : read_result::at_end;
}

read_result read_gz(cursor &c, const std::string &path, filler &f, batch_end &b) {
    for (int pass = 0; pass < 2; ++pass) {
        size_t mark = f.out.size();
        std::string head, before;
        uint64_t total = 0;
        f.at = f.end = c.offset;
        f.before = f.recent = c.tail;
        f.lines = 0;
        f.full = false;
        f.line.clear();
        f.overlong = false;
        f.track = true;
        uint64_t from = c.offset, check_from = c.offset - c.tail.size();
        auto chunk = [&](const char *p, size_t n) {
            uint64_t here = total;
            total += n;
            if (here < check_bytes) head.append(p, std::min<uint64_t>(n, check_bytes - here));
            if (total > check_from && here < from) {
                uint64_t a = std::max(here, check_from), z = std::min(total, from);
                before.append(p + (a - here), z - a);
            }
            if (total > from && !f.full) {
                uint64_t a = std::max(here, from);
                f.feed(p + (a - here), n - (a - here));
            }
        };
        if (!read_compressed(path, chunk)) return read_result::passed;
        bool valid = total >= c.offset && (c.offset == 0 || same_bytes(c, head, before));
        if (!valid && pass == 0) {
            f.out.resize(mark);
            reset(c, c.from_state ? "the saved position is no longer valid (the run file "
                                    "was replaced or rewritten)"
                                  : "the run file was replaced or rewritten");
            continue;
        }
        c.from_state = false;
        // A compressed run is finished: a last line without its '\n' is passed over.
        if (!f.full && f.end < total) f.end = total;
        b = {0, 0, f.end, head, f.before};
        if (!f.full && f.end == total) b.tail = f.recent;
        return f.end > c.offset ? read_result::taken : read_result::at_end;
    }
    return read_result::passed;
}

// The path a cursor reads now: its file, or the compressed one the retention left of it.
std::string current_path(const cursor &c, bool &compressed) {
    const input &in = conf.inputs[c.input];
    std::string path = in.folder ? in.path + "/" + c.file : in.path;
    compressed = is_compressed_log(base_of(path));
    if (compressed || !in.folder) return path;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT &&
        lstat((path + ".gz").c_str(), &st) == 0) {
        compressed = true;
        return path + ".gz";
    }
    return path;
}

void move_to(cursor &c, const std::string &file) {
    c.file = file;
    c.inode = 0;
    c.offset = 0;
    c.head.clear();
    c.tail.clear();
    c.from_state = false;
    dirty = true;
}

// Fills the batch from `c`: true when lines were put in it.
bool fill_from(cursor &c, std::string &out, size_t max_lines) {
    for (int step = 0; step < 10000; ++step) {
        bool compressed = false;
        std::string path = current_path(c, compressed);
        filler f(c, out, max_lines);
        batch_end b;
        read_result r = compressed ? read_gz(c, path, f, b) : read_plain(c, path, f, b);
        if (r == read_result::taken && f.lines > 0) {
            c.pending = b;
            c.pending.lines = f.lines;
            c.out = true;
            return true;
        }
        if (r == read_result::taken) {  // lines without a reading: passed at once
            c.inode = b.inode;
            c.offset = b.offset;
            c.head = b.head;
            c.tail = b.tail;
            dirty = true;
            continue;
        }
        if (r == read_result::failed) {
            warn(shown(c.device) + ": cannot read " + shown(path) +
                 " for InfluxDB: " + strerror(errno) + " (tried again with the next lines)");
            c.idle = true;
            return false;
        }
        if (r == read_result::gone && !compressed) {
            // Compressed between the look and the open: read on in the compressed file.
            current_path(c, compressed);
            if (compressed) continue;
        }
        std::string next = next_run(c);
        if (next.empty()) {
            c.idle = true;
            return false;
        }
        if (r == read_result::gone)
            warn(shown(c.device) + ": " + shown(path) + " is gone: InfluxDB gets " + shown(next) +
                 " next");
        else if (r == read_result::passed)
            warn(shown(c.device) + ": " + shown(path) + " cannot be read: InfluxDB gets " +
                 shown(next) + " next");
        move_to(c, next);
    }
    return false;
}

void start_save();

struct source_of_logs : influx_source {
    size_t next_batch(std::string &batch, size_t max_lines, std::string &device) override {
        // A batch waits until the positions before it are saved.
        if (saving) return 0;
        if (!state_path.empty() && unsaved_lines >= save_after_lines) {
            start_save();
            return 0;
        }
        for (size_t k = 0; k < cursors.size(); ++k) {
            cursor &c = cursors[(next_cursor + k) % cursors.size()];
            if (c.idle || c.out) continue;
            if (fill_from(c, batch, max_lines)) {
                next_cursor = (next_cursor + k + 1) % cursors.size();
                device = c.device;
                return static_cast<size_t>(std::count(batch.begin(), batch.end(), '\n'));
            }
        }
        return 0;
    }
    void batch_done(const std::string &device) override {
        for (auto &c : cursors) {
            if (c.device != device || !c.out) continue;
            c.inode = c.pending.inode;
            c.offset = c.pending.offset;
            c.head = c.pending.head;
            c.tail = c.pending.tail;
            unsaved_lines += c.pending.lines;
            c.pending = {};
            c.out = false;
            dirty = true;
        }
    }
} logs;

// The input a file of the state belongs to, and the device of its runs; false for none.
bool input_of(const std::string &file, size_t &input, std::string &file_device) {
    for (size_t i = 0; i < conf.inputs.size(); ++i) {
        const tx::input &in = conf.inputs[i];
        if (in.folder) {
            if (!is_run_file(file)) continue;
            std::string dev = device_of_file(file);
            if (!conf.device_override.empty() && dev != conf.device_override) continue;
            input = i;
            file_device = dev;
            return true;
        }
        if (base_of(in.path) == file) {
            input = i;
            file_device = device_of_file(without_gz(file));
            return true;
        }
    }
    return false;
}

std::string file_text() {
    std::string t = std::string(magic) + "\nsink " + position_escape(conf.sink) + "\n";
    for (const auto &c : cursors)
        t += "pos " + position_escape(c.device) + " " + position_escape(c.file) + " " +
             std::to_string(c.inode) + " " + std::to_string(c.offset) + " " + hex(c.head) + " " +
             hex(c.tail) + "\n";
    char end[32];
    snprintf(end, sizeof end, "end %016llx\n", static_cast<unsigned long long>(fnv1a(t)));
    return t + end;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> w;
    while (!line.empty()) {
        size_t sp = line.find(' ');
        w.push_back(line.substr(0, sp));
        if (sp == std::string_view::npos) break;
        line.remove_prefix(sp + 1);
    }
    return w;
}

bool number(std::string_view text, uint64_t &v) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && !text.empty();
}

// Parses the state file; "" when it is good, else why it is not used.
std::string parse_state(const std::string &text, std::vector<cursor> &out) {
    if (text.empty()) return "is empty";
    if (text.compare(0, magic.size() + 1, std::string(magic) + "\n") != 0)
        return "is not a templog-export positions file";
    size_t end_at = text.rfind("\nend ");
    if (end_at == std::string::npos) return "is damaged (it ends early)";
    std::string body = text.substr(0, end_at + 1);
    char want[32];
    snprintf(want, sizeof want, "end %016llx\n", static_cast<unsigned long long>(fnv1a(body)));
    if (text.substr(end_at + 1) != want) return "is damaged (its check does not match)";
    std::string_view rest(body);
    rest.remove_prefix(magic.size() + 1);
    bool sink_seen = false;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        auto w = words(line);
        if (w.size() == 2 && w[0] == "sink") {
            std::string sink;
            if (!unescape(w[1], sink)) return "is damaged (a bad sink line)";
            if (sink != conf.sink)
                return "holds the positions for another InfluxDB (" + shown(sink) + ")";
            sink_seen = true;
            continue;
        }
        cursor c;
        std::string head, tail;
        if (w.size() != 7 || w[0] != "pos" || !unescape(w[1], c.device) ||
            !unescape(w[2], c.file) || !number(w[3], c.inode) || !number(w[4], c.offset) ||
            !unhex(w[5], c.head) || !unhex(w[6], c.tail) || c.tail.size() > c.offset ||
            c.file.find('/') != std::string::npos)
            return "is damaged (a bad line: " + shown(std::string(line.substr(0, 80))) + ")";
        c.from_state = true;
        out.push_back(std::move(c));
    }
    if (!sink_seen) return "is damaged (it names no InfluxDB)";
    return "";
}

void load_state() {
    int fd = open(state_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            warn("no positions saved in " + shown(state_path) +
                 " yet: InfluxDB gets the runs as without them");
        else
            warn("cannot read the positions in " + shown(state_path) + ": " + strerror(errno) +
                 "; starting without them");
        return;
    }
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (64u << 20))
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    std::vector<cursor> saved;
    std::string why = parse_state(text, saved);
    if (!why.empty()) {
        warn("the positions file " + shown(state_path) + " " + why + "; starting without it");
        return;
    }
    for (auto &c : saved) {
        if (!input_of(c.file, c.input, c.file_device) ||
            device_name(c.file_device) != c.device)
            continue;  // a device this exporter does not follow (now): its position is dropped
        bool known = false;
        for (const auto &k : cursors) known = known || k.device == c.device;
        if (!known) cursors.push_back(std::move(c));
    }
}

// Writes the state file whole: a temporary file in the same folder, fsync, rename, fsync of
// the folder. False (errno in `e`) when it could not.
bool write_state(const std::string &text, int &e) {
    std::string dir = dir_of(state_path), tmp = dir + "/." + base_of(state_path) + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write_all(fd, text) && fsync(fd) == 0;
    e = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && rename(tmp.c_str(), state_path.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (ok) {
        int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0 || fsync(dfd) != 0) {
            ok = false;
            e = errno;
        }
        if (dfd >= 0) close(dfd);
    }
    if (!ok && fd >= 0) unlink(tmp.c_str());
    return ok;
}

// The saves while the exporter runs are written by a thread of their own, so that an fsync
// (milliseconds, more on a slow card) never holds up the live sinks; the main thread builds
// the text, and the next batch waits until the save before it is done.
struct saver_state {
    std::mutex mu;
    std::condition_variable cv;
    std::string text;
    bool has_work = false, busy = false, quit = false;
    bool finished = false, ok = true;  // the last write's result, not yet collected
    int error = 0;
} saver;
std::thread saver_thread;

void saver_main() {
    std::unique_lock l(saver.mu);
    for (;;) {
        saver.cv.wait(l, [] { return saver.has_work || saver.quit; });
        if (!saver.has_work) return;
        std::string text = std::move(saver.text);
        saver.has_work = false;
        saver.busy = true;
        l.unlock();
        int e = 0;
        bool ok = write_state(text, e);
        l.lock();
        saver.busy = false;
        saver.finished = true;
        saver.ok = ok;
        saver.error = e;
        saver.cv.notify_all();
    }
}

void saved(bool ok, int e) {
    if (!ok) {
        warn_once(state_path, "save",
                  "cannot save the positions in " + shown(state_path) + ": " + strerror(e));
        dirty = true;  // tried again a second later
        return;
    }
    if (worked(state_path)) warn("the positions are saved in " + shown(state_path) + " again");
}

// Takes the result of the save on its way, if it is done; whether none is on its way.
bool collect_save() {
    std::lock_guard l(saver.mu);
    if (saver.finished) {
        saver.finished = false;
        saved(saver.ok, saver.error);
    }
    return !saver.busy && !saver.has_work;
}

void start_save() {
    last_save = monotonic_s();
    std::string text = file_text();
    dirty = false;
    unsaved_lines = 0;
    saving = true;
    {
        std::lock_guard l(saver.mu);
        saver.text = std::move(text);
        saver.has_work = true;
    }
    if (!saver_thread.joinable()) saver_thread = std::thread(saver_main);
    saver.cv.notify_all();
}

}  // namespace

std::string position_escape(std::string_view name) {
    std::string out;
    for (unsigned char c : name) {
        if (c > 0x20 && c < 0x7f && c != '%') {
            out += static_cast<char>(c);
        } else {
            char esc[4];
            snprintf(esc, sizeof esc, "%%%02X", c);
            out += esc;
        }
    }
    return out;
}

influx_source &backlog_init(const backlog_conf &c) {
    conf = c;
    cursors.clear();
    last_save = monotonic_s();
    if (!conf.state_dir.empty()) {
        state_path = conf.state_dir + "/influx-positions";
        if (!conf.device_override.empty())
            state_path += "-" + position_escape(conf.device_override);
        load_state();
    }
    return logs;
}

std::string backlog_state_file() { return state_path; }

bool backlog_saving() { return saving; }

void backlog_new_run(const std::string &device, const std::string &path) {
    for (auto &c : cursors)
        if (c.device == device) {
            bool compressed;
            struct stat st;
            // A cursor whose file is gone with no later run: the follower's new run is next.
            if (c.idle && lstat(current_path(c, compressed).c_str(), &st) != 0 &&
                next_run(c).empty()) {
                std::string file = base_of(path);
                if (conf.inputs[c.input].folder) file = without_gz(file);
                if (file != c.file) move_to(c, file);
            }
            c.idle = false;
            influx_wake();
            return;
        }
    cursor c;
    c.device = device;
    std::string dir = dir_of(path), name = base_of(path);
    bool found = false;
    for (size_t i = 0; i < conf.inputs.size() && !found; ++i) {
        const input &in = conf.inputs[i];
        if (in.folder ? in.path == dir : in.path == path) {
            c.input = i;
            found = true;
        }
    }
    if (!found) return;
    c.file = conf.inputs[c.input].folder ? without_gz(name) : name;
    c.file_device = device_of_file(without_gz(name));
    cursors.push_back(std::move(c));
    dirty = true;
    influx_wake();
}

void backlog_wake(const std::string &device) {
    for (auto &c : cursors)
        if (c.device == device && c.idle) {
            c.idle = false;
            influx_wake();
        }
}

bool backlog_save() {
    if (state_path.empty()) return true;
    {
        std::unique_lock l(saver.mu);
        saver.cv.wait(l, [] { return !saver.busy && !saver.has_work; });
        saver.quit = true;
    }
    saver.cv.notify_all();
    if (saver_thread.joinable()) saver_thread.join();
    collect_save();
    last_save = monotonic_s();
    int e = 0;
    bool ok = write_state(file_text(), e);
    saved(ok, e);
    return ok;
}

void backlog_service() {
    if (state_path.empty()) return;
    if (collect_save() && saving) {
        saving = false;
        influx_wake();  // a batch waited for the save
    }
    if (dirty && !saving && monotonic_s() - last_save >= save_interval_s) start_save();
}

int backlog_timeout_ms() {
    if (state_path.empty()) return -1;
    if (saving) return 1;  // a look at the save on its way
    if (!dirty) return -1;
    return ms_until(last_save + save_interval_s);
}

}  // namespace tx
