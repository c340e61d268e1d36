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
// the "pos" lines to keep the runs a cursor has not passed yet. A file that cannot be used is
// renamed aside (NAME.bad-STAMP) and every device starts from its oldest run; one exporter at a
// time holds the positions, through an flock on NAME.lock.
//
// A device's runs are taken in the order they were written (order_runs, by the time of their
// first data line), not by the stamps in their names, which local time can make go back.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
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
constexpr char from_oldest[] =
    ": InfluxDB gets each device's runs still on disk from the oldest (a point sent twice is "
    "stored once)";
// The work of one batch on the loop (reading, decompressing, formatting), looked at every
// `look_every` lines and after each decompressed piece: a back-fill never holds up the loop for
// longer, whatever the size of a batch or of a compressed run.
constexpr double batch_budget_s = 0.004;
// A save of the positions not done after this long is said (the disk may be stuck), and the
// batches no longer wait for it.
constexpr double slow_save_s = 10;
// The bound on the last save at a stop.
constexpr double final_save_s = 5;

// A compressed run being read: the stream stays open between batches, with its last piece, so
// that the next batch goes on from where the last one stopped.
struct gz_read {
    std::string path;
    struct stat st {};  // the file when opened: one replaced since is opened again
    gz_stream z;
    std::unique_ptr<gz_stream> check;  // the pass that reads the file through before any use
    bool skipped = false;              // the stream has reached the cursor's offset
    std::string head, before;          // its first bytes, the bytes before the offset
    std::string piece;                 // the last piece decompressed, from `piece_at` on
    uint64_t piece_at = 0;
};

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
    std::unique_ptr<gz_read> gz;
    std::map<std::string, int64_t> first_times;  // of its runs that have a data line
    // The time of the last data line read, and the offset after it: two readings in one second.
    int64_t last_time = INT64_MIN;
    uint64_t last_time_end = 0;
    std::string same_second_said;  // the run it was said for
};


backlog_conf conf;
std::string state_path;
std::deque<cursor> cursors;  // a deque: the batch's pointer stays valid as cursors are added
size_t next_cursor = 0;      // round robin over the devices
bool dirty = false;
size_t unsaved_lines = 0;  // acknowledged since the last save
bool saving = false;       // a save on its way (in the saver thread)
double last_save = 0;      // when the last save began
bool slow_said = false;    // the save on its way takes longer than slow_save_s, and it was said
bool more_soon = false;    // a reading cut short by the time bound goes on in the next pass
int lock_fd = -1;          // the lock on the positions, held for the whole run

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
    return percent_decoded(text, out) && !out.empty();
}

// The runs of a device in a folder, in the order they were written (order_runs), names
// without ".gz"; `also` (the cursor's run, which may be gone) among them. The times of the
// first data lines are kept in `times`, so that a run's start is read once.
std::vector<std::string> runs_in_order(const std::string &folder, const std::string &device,
                                       std::map<std::string, int64_t> &times,
                                       const std::string &also = "") {
    std::vector<run_entry> runs;
    std::map<std::string, int64_t> kept;
    for (const auto &r : list_runs(folder, device, true)) {
        std::string plain = without_gz(r.name);
        // Plain and compressed both there (the retention caught half-way): the plain one.
        if (!runs.empty() && runs.back().name == plain) continue;
        run_entry e{plain};
        auto t = times.find(plain);
        if (t != times.end()) {
            e.has_time = true;
            e.first_time = t->second;
        } else {
            e.has_time = first_data_time(folder + "/" + r.name, e.first_time);
        }
        if (e.has_time) kept[plain] = e.first_time;
        runs.push_back(std::move(e));
    }
    if (!also.empty() && std::none_of(runs.begin(), runs.end(),
                                      [&](const run_entry &e) { return e.name == also; })) {
        run_entry e{also};
        auto t = times.find(also);
        if (t != times.end()) {
            e.has_time = true;
            e.first_time = t->second;
            kept[also] = t->second;
        }
        runs.push_back(std::move(e));
    }
    times = std::move(kept);
    order_runs(runs);
    std::vector<std::string> names;
    for (auto &e : runs) names.push_back(std::move(e.name));
    return names;
}

// The run of the cursor's device in its folder that comes after its file in the order they
// were written, "" when there is none (or the input is a file).
std::string next_run(cursor &c) {
    if (!conf.inputs[c.input].folder) return "";
    auto order = runs_in_order(folder_of(c), c.file_device, c.first_times, c.file);
    auto at = std::find(order.begin(), order.end(), c.file);
    return at == order.end() || at + 1 == order.end() ? "" : *(at + 1);
}

// Reads the lines from an offset into a batch, up to its size, and notes where it ended.
struct filler {
    cursor &c;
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

    double began;

    filler(cursor &cur, std::string &batch, size_t max, double start)
        : c(cur), out(batch), max_lines(max), began(start) {}

    // Whether the batch has had its time on the loop.
    bool spent() const { return monotonic_s() - began >= batch_budget_s; }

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
            // InfluxDB keeps one point per series and second: the second reading overwrites
            // the first. Said once per run; the times stay the log's own.
            if (r.time == c.last_time && c.last_time_end == at - text.size() - 1 &&
                c.same_second_said != c.file) {
                warn("two readings share the second " + std::to_string(r.time) +
                     ": InfluxDB keeps one of them; poll at 1 s or more");
                c.same_second_said = c.file;
            }
            c.last_time = r.time;
            c.last_time_end = at;
            size_t was = out.size();
            out += influx_lines(conf.host, c.device, r, conf.precision);
            lines += static_cast<size_t>(std::count(out.begin() + static_cast<long>(was), out.end(), '\n'));
        }
        line.clear();
        overlong = false;
        if (track) before = recent;
        end = at;
        if (lines + sensors > max_lines) full = true;
        // Every few hundred lines: live lines waiting, or the batch's time spent, end it here.
        if (++since_look >= look_every) {
            since_look = 0;
            pollfd p{conf.live_fd, POLLIN, 0};
            if (spent() || (conf.live_fd >= 0 && poll(&p, 1, 0) == 1)) full = true;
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

enum class read_result { taken, at_end, gone, passed, failed, later };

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

// Whether `g` was opened on the file now at `path` (not replaced since).
bool same_file(const gz_read &g, const std::string &path) {
    struct stat st;
    return g.path == path && lstat(path.c_str(), &st) == 0 && st.st_ino == g.st.st_ino &&
           st.st_size == g.st.st_size && st.st_mtim.tv_sec == g.st.st_mtim.tv_sec &&
           st.st_mtim.tv_nsec == g.st.st_mtim.tv_nsec;
}

// A compressed run: read on from the stream the last batch left open, or (a first batch, a
// file replaced since, a batch sent again) from the start of the file: read through once to
// check it, then decompressed up to the cursor's offset, its bytes checked on the way. Each
// step stops when the batch's time is spent (`later`: the next pass goes on).
read_result read_gz(cursor &c, const std::string &path, filler &f, batch_end &b) {
    f.track = true;
    f.at = f.end = c.offset;
    f.before = f.recent = c.tail;
    gz_read *g = c.gz.get();
    if (!g || !same_file(*g, path) ||
        (g->skipped && (c.offset < g->piece_at || c.offset > g->piece_at + g->piece.size()))) {
        c.gz = std::make_unique<gz_read>();
        g = c.gz.get();
        g->path = path;
        g->check = std::make_unique<gz_stream>();
        if (!g->check->open(path)) {
            c.gz.reset();
            return read_result::passed;
        }
        g->st = g->check->file();
    }
    const char *p;
    size_t n;
    if (g->check) {
        while (g->check->next(p, n))
            if (f.spent()) return read_result::later;
        bool damaged = g->check->failed();
        g->check.reset();
        if (damaged || !g->z.open(path)) {
            c.gz.reset();
            return read_result::passed;
        }
    }
    while (!g->skipped) {
        uint64_t from = c.offset, check_from = c.offset - c.tail.size();
        if (g->z.position() >= from) {
            bool valid = c.offset == 0 || same_bytes(c, g->head, g->before);
            if (!valid) {
                reset(c, c.from_state ? "the saved position is no longer valid (the run file "
                                        "was replaced or rewritten)"
                                      : "the run file was replaced or rewritten");
                c.gz.reset();
                return read_gz(c, path, f, b);
            }
            g->skipped = true;
            break;
        }
        if (!g->z.next(p, n)) {
            if (g->z.failed()) {
                c.gz.reset();
                return read_result::passed;
            }
            // It ends before the offset: not the file the position was taken in.
            reset(c, c.from_state ? "the saved position is no longer valid (the run file "
                                    "was replaced or rewritten)"
                                  : "the run file was replaced or rewritten");
            c.gz.reset();
            return read_gz(c, path, f, b);
        }
        uint64_t total = g->z.position(), here = total - n;
        if (here < check_bytes) g->head.append(p, std::min<uint64_t>(n, check_bytes - here));
        if (total > check_from && here < from) {
            uint64_t a = std::max(here, check_from), z = std::min(total, from);
            g->before.append(p + (a - here), z - a);
        }
        g->piece.assign(p, n);
        g->piece_at = here;
        if (f.spent() && g->z.position() < from) return read_result::later;
    }
    c.from_state = false;
    // The rest of the last piece, then the pieces after it.
    uint64_t at = c.offset;
    if (at < g->piece_at + g->piece.size())
        f.feed(g->piece.data() + (at - g->piece_at), g->piece.size() - (at - g->piece_at));
    bool ended = false;
    while (!f.full) {
        if (!g->z.next(p, n)) {
            ended = true;
            break;
        }
        uint64_t here = g->z.position() - n;
        if (here < check_bytes) g->head.append(p, std::min<uint64_t>(n, check_bytes - here));
        g->piece.assign(p, n);
        g->piece_at = here;
        f.feed(p, n);
        if (!f.full && f.spent()) {
            // Time is up before a whole line: the next pass goes on.
            if (f.end == c.offset) return read_result::later;
            f.full = true;
        }
    }
    if (ended && g->z.failed()) {
        // Damaged after all (the check read another file than this one?): passed over.
        c.gz.reset();
        return read_result::passed;
    }
    uint64_t total = g->z.position();
    // A compressed run is finished: a last line without its '\n' is passed over.
    if (ended && f.end < total) f.end = total;
    b = {0, 0, f.end, g->head, f.before};
    if (ended && f.end == total) b.tail = f.recent;
    return f.end > c.offset ? read_result::taken : read_result::at_end;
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
    c.gz.reset();
    c.inode = 0;
    c.offset = 0;
    c.head.clear();
    c.tail.clear();
    c.from_state = false;
    dirty = true;
}

// Fills the batch from `c`: true when lines were put in it.
bool fill_from(cursor &c, std::string &out, size_t max_lines) {
    double began = monotonic_s();
    for (int step = 0; step < 10000; ++step) {
        bool compressed = false;
        std::string path = current_path(c, compressed);
        filler f(c, out, max_lines, began);
        batch_end b;
        read_result r = compressed ? read_gz(c, path, f, b) : read_plain(c, path, f, b);
        if (r == read_result::later) {
            more_soon = true;
            return false;
        }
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
            if (f.spent()) {
                more_soon = true;
                return false;
            }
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
        // A batch waits until the positions before it are saved; a save that takes too long
        // (a stuck disk) no longer holds InfluxDB up: it goes on from the positions in memory.
        if (saving && !slow_said) return 0;
        if (!saving && !state_path.empty() && unsaved_lines >= save_after_lines) {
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

// A sink URL without the query parameters that change only how points are written, not where
// they go (precision=, consistency=), the others sorted: two URLs of one target compare equal.
std::string target_of(std::string_view url) {
    size_t q = url.find('?');
    if (q == std::string_view::npos) return std::string(url);
    std::vector<std::string_view> kept;
    std::string_view rest = url.substr(q + 1);
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view param = rest.substr(0, amp);
        std::string_view key = param.substr(0, param.find('='));
        if (!param.empty() && key != "precision" && key != "consistency") kept.push_back(param);
        rest = amp == std::string_view::npos ? "" : rest.substr(amp + 1);
    }
    std::sort(kept.begin(), kept.end());
    std::string out(url.substr(0, q));
    for (size_t i = 0; i < kept.size(); ++i) out += (i ? "&" : "?") + std::string(kept[i]);
    return out;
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
            if (target_of(sink) != target_of(conf.sink))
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

// A positions file that cannot be used is kept aside (for a look at what went wrong) under
// NAME.bad-YYYYmmdd-HHMMSS, so that it is said once and the next save writes a new one.
void put_aside(const std::string &why) {
    char stamp[32];
    time_t now = time(nullptr);
    tm u{};
    gmtime_r(&now, &u);
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &u);
    std::string aside = state_path + ".bad-" + stamp;
    struct stat st;
    for (int k = 1; lstat(aside.c_str(), &st) == 0 && k < 100; ++k)
        aside = state_path + ".bad-" + stamp + "-" + std::to_string(k);
    std::string what = "the positions file " + shown(state_path) + " " + why;
    if (rename(state_path.c_str(), aside.c_str()) != 0)
        warn(what + "; it cannot be renamed aside (" + strerror(errno) + ")" + from_oldest);
    else
        warn(what + "; renamed to " + shown(aside) + from_oldest);
}

void load_state() {
    int fd = open(state_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            warn("no positions saved in " + shown(state_path) +
                 " yet: InfluxDB gets the runs as without them");
        else if (errno == ELOOP)
            put_aside("is a symbolic link");
        else
            warn("cannot read the positions in " + shown(state_path) + ": " + strerror(errno) +
                 "; starting without them");
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        put_aside("is not a regular file");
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
        put_aside(why);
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

// Writes the state file `path` whole: the temporary file `tmp` in the same folder, fsync,
// rename, fsync of the folder. False (errno in `e`) when it could not.
bool write_state(const std::string &path, const std::string &tmp, const std::string &text, int &e) {
    std::string dir = dir_of(path);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write_all(fd, text) && fsync(fd) == 0;
    e = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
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

// The temporary file of this process's saves: a name of its own (its PID), so that no two
// writers ever share one.
std::string temp_path() {
    return dir_of(state_path) + "/." + base_of(state_path) + "." + std::to_string(getpid()) +
           ".tmp";
}

// The saves are written by a thread of their own, so that an fsync (milliseconds, more on a
// slow card, for ever on a stuck disk) never holds up the loop; the main thread builds the
// text, and the next batch waits until the save before it is done. The thread tells the end
// of a save through an eventfd in the loop's poll set. What it shares is held by both, so
// that a thread still stuck in a save at the exporter's end outlives nothing it uses.
struct saver_state {
    std::mutex mu;
    std::condition_variable cv;
    std::string path, tmp, text;
    bool has_work = false, busy = false, quit = false;
    bool finished = false, ok = true;  // the last write's result, not yet collected
    int error = 0;
    int done_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);  // written when a save ends
    ~saver_state() {
        if (done_fd >= 0) close(done_fd);
    }
};
std::shared_ptr<saver_state> saver;
std::thread saver_thread;

void saver_main(std::shared_ptr<saver_state> sv) {
    std::unique_lock l(sv->mu);
    for (;;) {
        sv->cv.wait(l, [&] { return sv->has_work || sv->quit; });
        if (!sv->has_work) return;
        std::string text = std::move(sv->text);
        sv->has_work = false;
        sv->busy = true;
        l.unlock();
        int e = 0;
        bool ok = write_state(sv->path, sv->tmp, text, e);
        l.lock();
        sv->busy = false;
        sv->finished = true;
        sv->ok = ok;
        sv->error = e;
        sv->cv.notify_all();
        uint64_t one = 1;
        if (sv->done_fd >= 0 && write(sv->done_fd, &one, sizeof one) < 0) {
            // Only a counter at its maximum refuses, which no number of saves reaches.
        }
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
    if (!saver) return true;
    uint64_t n;
    if (saver->done_fd >= 0 && read(saver->done_fd, &n, sizeof n) < 0) {
        // EAGAIN: no save ended since the last look.
    }
    std::lock_guard l(saver->mu);
    if (saver->finished) {
        saver->finished = false;
        saved(saver->ok, saver->error);
    }
    return !saver->busy && !saver->has_work;
}

void start_save() {
    last_save = monotonic_s();
    std::string text = file_text();
    dirty = false;
    unsaved_lines = 0;
    saving = true;
    slow_said = false;
    {
        std::lock_guard l(saver->mu);
        saver->text = std::move(text);
        saver->has_work = true;
    }
    if (!saver_thread.joinable()) saver_thread = std::thread(saver_main, saver);
    saver->cv.notify_all();
}

// The positions file of a state folder (one per device with --run-files or --device).
std::string positions_path(const std::string &state_dir, const std::string &device_override) {
    std::string path = state_dir + "/influx-positions";
    if (!device_override.empty()) path += "-" + position_escape(device_override);
    return path;
}

// Temporary files that an exporter killed in a save left (this name's only, with a PID).
void remove_stale_temps() {
    std::string dir = dir_of(state_path), prefix = "." + base_of(state_path) + ".";
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        std::string_view n = e->d_name;
        // The name before the temporary files had a PID in them, too.
        bool old = n == "." + base_of(state_path) + ".tmp";
        if (!old &&
            (!n.starts_with(prefix) || !n.ends_with(".tmp") || n.size() <= prefix.size() + 4))
            continue;
        std::string_view mid = old ? "0" : n.substr(prefix.size(), n.size() - prefix.size() - 4);
        if (std::all_of(mid.begin(), mid.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

}  // namespace

std::string position_escape(std::string_view name) {
    return percent_escaped(name, percent_keep::ascii_word);
}

bool backlog_lock(const std::string &state_dir, const std::string &device_override) {
    if (state_dir.empty()) return true;
    std::string positions = positions_path(state_dir, device_override), path = positions + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        // A folder it cannot write: the saves will say so; nothing to guard.
        warn("cannot open the lock " + shown(path) + ": " + strerror(errno));
        return true;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        std::string pid;
        char buf[32];
        ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
        for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) pid += buf[i];
        close(fd);
        warn("another templog-export" + (pid.empty() ? "" : " (PID " + pid + ")") +
             " keeps its InfluxDB positions in " + shown(positions) + ": this one ends");
        return false;
    }
    // The holder's PID, for the message of the next one that tries.
    std::string text = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || !write_all(fd, text)) {
        // The lock holds all the same; only the message of another would lack the PID.
    }
    if (lock_fd >= 0) close(lock_fd);
    lock_fd = fd;
    return true;
}

influx_source &backlog_init(const backlog_conf &c) {
    conf = c;
    cursors.clear();
    last_save = monotonic_s();
    if (!conf.state_dir.empty()) {
        state_path = positions_path(conf.state_dir, conf.device_override);
        saver = std::make_shared<saver_state>();
        saver->path = state_path;
        saver->tmp = temp_path();
        remove_stale_temps();
        load_state();
    }
    return logs;
}

std::string backlog_state_file() { return state_path; }

bool backlog_saving() { return saving; }

void backlog_add_fds(std::vector<pollfd> &fds) {
    if (saver && saver->done_fd >= 0 && saving) fds.push_back({saver->done_fd, POLLIN, 0});
}

double backlog_save_age_s() { return saving ? monotonic_s() - last_save : 0; }

std::string backlog_status() {
    return saving && slow_said ? "saving the InfluxDB positions takes longer than 10 s" : "";
}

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
    // With positions kept, a device that has none (new, or its position lost) starts from its
    // oldest run still on disk: runs written while the exporter was down are sent too.
    if (!state_path.empty() && conf.inputs[c.input].folder) {
        auto order = runs_in_order(dir, c.file_device, c.first_times, c.file);
        if (!order.empty()) c.file = order.front();
    }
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
    // The save on its way, then this last one, within the bound: a stuck disk does not hold
    // up the end. The thread is left to it then (it holds what it uses).
    auto by = std::chrono::steady_clock::now() + std::chrono::duration<double>(final_save_s);
    bool done;
    {
        std::unique_lock l(saver->mu);
        done = saver->cv.wait_until(l, by, [] { return !saver->busy && !saver->has_work; });
    }
    if (done) {
        collect_save();
        last_save = monotonic_s();
        {
            std::lock_guard l(saver->mu);
            saver->text = file_text();
            saver->has_work = true;
        }
        if (!saver_thread.joinable()) saver_thread = std::thread(saver_main, saver);
        saver->cv.notify_all();
        std::unique_lock l(saver->mu);
        done = saver->cv.wait_until(l, by, [] { return !saver->busy && !saver->has_work; });
        saver->quit = done;
    }
    if (!done) {
        warn("the InfluxDB positions could not be saved in " + shown(state_path) + " within " +
             std::to_string(static_cast<int>(final_save_s)) +
             " s (is the disk stuck?): the next start sends again what came after the "
             "positions saved last");
        if (saver_thread.joinable()) saver_thread.detach();
        saving = false;
        return false;
    }
    saver->cv.notify_all();
    if (saver_thread.joinable()) saver_thread.join();
    bool ok;
    {
        std::lock_guard l(saver->mu);
        ok = saver->ok;
    }
    collect_save();
    saving = false;
    return ok;
}

void backlog_service() {
    if (more_soon) {
        more_soon = false;
        influx_wake();  // a reading cut short by its time bound goes on
    }
    if (state_path.empty()) return;
    if (saving && collect_save()) {
        saving = false;
        slow_said = false;
        influx_wake();  // a batch waited for the save
    }
    if (saving && !slow_said && monotonic_s() - last_save >= slow_save_s) {
        slow_said = true;
        warn_once(state_path, "slow",
                  "saving the InfluxDB positions takes longer than 10 s: is the disk stuck?");
        influx_wake();  // InfluxDB goes on from the positions in memory
    }
    if (dirty && !saving && monotonic_s() - last_save >= save_interval_s) start_save();
}

int backlog_timeout_ms() {
    if (more_soon) return 0;
    if (state_path.empty()) return -1;
    // The end of a save comes through its eventfd; its time-out is the slow bound's.
    if (saving) return slow_said ? -1 : ms_until(last_save + slow_save_s);
    if (!dirty) return -1;
    return ms_until(last_save + save_interval_s);
}

}  // namespace tx
