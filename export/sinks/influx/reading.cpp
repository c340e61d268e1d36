// The backlog's reading of the runs: a batch read from a cursor's run file, plain or
// compressed, its identity checked against the cursor's bytes on the way, and the cursor moved
// on through the later runs of its device in the order they were written (order_runs, by the
// time of their first data line), not by the stamps in their names, which local time can make
// go back.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "export.h"
#include "sinks/influx/backlog.h"

namespace tx {

namespace {

constexpr size_t read_bytes = 65536;
// Lines read for a batch between two looks for live lines waiting (about 0.1 ms of work).
constexpr size_t look_every = 200;
// The work of one batch on the loop (reading, decompressing, formatting), looked at every
// `look_every` lines and after each decompressed piece: a back-fill never holds up the loop for
// longer, whatever the size of a batch or of a compressed run.
constexpr double batch_budget_s = 0.004;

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

// Whether `g` was opened on the file now at `path` (not replaced since).
bool same_file(const gz_read &g, const std::string &path) {
    struct stat st;
    return g.path == path && lstat(path.c_str(), &st) == 0 && st.st_ino == g.st.st_ino &&
           st.st_size == g.st.st_size && st.st_mtim.tv_sec == g.st.st_mtim.tv_sec &&
           st.st_mtim.tv_nsec == g.st.st_mtim.tv_nsec;
}

}  // namespace

// The runs of a device in a folder, in the order they were written (order_runs), names
// without ".gz"; `also` (the cursor's run, which may be gone) among them. The times of the
// first data lines are kept in `times`, so that a run's start is read once.
std::vector<std::string> runs_in_order(const std::string &folder, const std::string &device,
                                       std::map<std::string, int64_t> &times,
                                       const std::string &also) {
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

std::string backlog::folder_of(const backlog_cursor &c) const {
    const input &in = conf.inputs[c.input];
    return in.folder ? in.path : dir_name(in.path);
}

// The run of the cursor's device in its folder that comes after its file in the order they
// were written, "" when there is none (or the input is a file).
std::string backlog::next_run(backlog_cursor &c) const {
    if (!conf.inputs[c.input].folder) return "";
    auto order = runs_in_order(folder_of(c), c.file_device, c.first_times, c.file);
    auto at = std::find(order.begin(), order.end(), c.file);
    return at == order.end() || at + 1 == order.end() ? "" : *(at + 1);
}

// Reads the lines from an offset into a batch, up to its size, and notes where it ended. The
// lines come from the one line splitter, which stops at the line that fills the batch.
struct backlog::filler {
    const backlog_conf &conf;
    backlog_cursor &c;
    std::string &out;
    size_t max_lines;
    size_t lines = 0;   // lines of line protocol added
    uint64_t from = 0;  // the offset of the first byte handed in
    uint64_t end = 0;   // just after the last complete line taken
    bool full = false;
    // Whether `before` is kept as the bytes go by (a compressed file, which cannot be read
    // back at an offset); a plain file's is read after the fill.
    bool track = false;
    size_t since_look = 0;
    line_splitter split;  // a new one for each fill, which starts at a line's start
    std::string before;   // the bytes just before `end` (at most check_bytes)
    file_cursor seen;     // at at(), while tracked: its tail is the bytes just before it

    double began;

    filler(const backlog_conf &bc, backlog_cursor &cur, std::string &batch, size_t max,
           double start)
        : conf(bc), c(cur), out(batch), max_lines(max), began(start) {}

    // Starts at the cursor's offset, with nothing taken yet.
    void start(bool tracked) {
        track = tracked;
        from = end = c.cur.offset;
        before = c.cur.tail;
        seen = c.cur;
        split = line_splitter{};
    }
    // The offset of the next byte handed in; while a line is taken, just after its '\n'.
    uint64_t at() const { return from + split.taken(); }

    // Whether the batch has had its time on the loop.
    bool spent() const { return monotonic_s() - began >= batch_budget_s; }

    // A line that ends at at(); `text` is parsed unless it was too long to be a data line.
    void take(std::string_view text, bool overlong) {
        reading r;
        if (!overlong && parse_line(text, r) == line_kind::data) {
            // InfluxDB keeps one point per series and second: the second reading overwrites
            // the first. Said once per run; the times stay the log's own.
            if (r.time == c.last_time && c.last_time_end == at() - text.size() - 1 &&
                c.same_second_said != c.file) {
                warn("two readings share the second " + std::to_string(r.time) +
                     ": InfluxDB keeps one of them; poll at 1 s or more");
                c.same_second_said = c.file;
            }
            c.last_time = r.time;
            c.last_time_end = at();
            size_t was = out.size();
            out += influx_lines(conf.host, c.device, r, conf.precision);
            lines += static_cast<size_t>(
                std::count(out.begin() + static_cast<long>(was), out.end(), '\n'));
        }
        end = at();
        if (lines + sensors > max_lines) full = true;
        // Every few hundred lines: live lines waiting, or the batch's time spent, end it here.
        if (++since_look >= look_every) {
            since_look = 0;
            pollfd p{conf.live_fd, POLLIN, 0};
            if (spent() || (conf.live_fd >= 0 && poll(&p, 1, 0) == 1)) full = true;
        }
    }

    // Bytes from at() on, up to the line that fills the batch.
    void feed(const char *p, size_t n) {
        if (full) return;
        const uint64_t chunk_at = at();
        size_t used = split.feed(
            std::string_view(p, n),
            [this](std::string_view text) {
                take(text, false);
                return !full;
            },
            [this] {
                take({}, true);
                return !full;
            });
        if (!track) return;
        if (end > chunk_at) {
            // The bytes before the last line's end: what was seen before this piece, and the
            // piece up to there.
            file_cursor upto = seen;
            upto.advance(p, end - chunk_at);
            before = std::move(upto.tail);
        }
        seen.advance(p, used);
    }
};

void backlog::reset(backlog_cursor &c, const std::string &why) {
    warn(shown(c.device) + ": " + why + ": sending " + shown(c.file) + " from its start");
    c.cur.reset();
    dirty = true;
}

backlog::read_result backlog::read_plain(backlog_cursor &c, const std::string &path, filler &f,
                                         batch_end &b) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT  ? read_result::gone
               : errno == ELOOP ? read_result::passed
                                : read_result::failed;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return read_result::passed;
    }
    auto size = static_cast<uint64_t>(st.st_size);
    std::string head, before;
    pread_all(fd, 0, std::min<uint64_t>(check_bytes, size), head);
    if (c.cur.offset > 0 || !c.cur.head.empty()) {
        bool same = (c.inode == 0 || c.inode == st.st_ino) && size >= c.cur.offset;
        if (same) pread_all(fd, c.cur.offset - c.cur.tail.size(), c.cur.tail.size(), before);
        if (!same || !c.cur.matches(head, before))
            reset(c, c.from_state ? "the saved position is no longer valid (the file was "
                                    "replaced or rewritten)"
                                  : "the file was replaced or rewritten");
    }
    c.from_state = false;
    c.inode = st.st_ino;
    f.start(false);
    std::string buf;
    while (!f.full && f.at() < size) {
        if (!pread_all(fd, f.at(), std::min<uint64_t>(read_bytes, size - f.at()), buf) &&
            buf.empty())
            break;
        f.feed(buf.data(), buf.size());
    }
    if (f.end > c.cur.offset)
        pread_all(fd, f.end - std::min<uint64_t>(f.end, check_bytes),
                  std::min<uint64_t>(f.end, check_bytes), f.before);
    close(fd);
    b = {0, st.st_ino, {f.end, head, f.before}};
    return f.end > c.cur.offset ? read_result::taken : read_result::at_end;
}

// A compressed run: read on from the stream the last batch left open, or (a first batch, a
// file replaced since, a batch sent again) from the start of the file: read through once to
// check it, then decompressed up to the cursor's offset, its bytes checked on the way. Each
// step stops when the batch's time is spent (`later`: the next pass goes on).
backlog::read_result backlog::read_gz(backlog_cursor &c, const std::string &path, filler &f,
                                      batch_end &b) {
    f.start(true);
    gz_read *g = c.gz.get();
    if (!g || !same_file(*g, path) ||
        (g->skipped &&
         (c.cur.offset < g->piece_at || c.cur.offset > g->piece_at + g->piece.size()))) {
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
        uint64_t from = c.cur.offset, check_from = c.cur.offset - c.cur.tail.size();
        if (g->z.position() >= from) {
            bool valid = c.cur.offset == 0 || c.cur.matches(g->read.head, g->before);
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
        g->read.advance(p, n);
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
    uint64_t at = c.cur.offset;
    if (at < g->piece_at + g->piece.size())
        f.feed(g->piece.data() + (at - g->piece_at), g->piece.size() - (at - g->piece_at));
    bool ended = false;
    while (!f.full) {
        if (!g->z.next(p, n)) {
            ended = true;
            break;
        }
        uint64_t here = g->z.position() - n;
        g->read.advance(p, n);
        g->piece.assign(p, n);
        g->piece_at = here;
        f.feed(p, n);
        if (!f.full && f.spent()) {
            // Time is up before a whole line: the next pass goes on.
            if (f.end == c.cur.offset) return read_result::later;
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
    b = {0, 0, {f.end, g->read.head, f.before}};
    if (ended && f.end == total) b.cur.tail = f.seen.tail;
    return f.end > c.cur.offset ? read_result::taken : read_result::at_end;
}

// The path a cursor reads now: its file, or the compressed one the retention left of it.
std::string backlog::current_path(const backlog_cursor &c, bool &compressed) const {
    const input &in = conf.inputs[c.input];
    std::string path = in.folder ? in.path + "/" + c.file : in.path;
    compressed = is_compressed_log(base_name(path));
    if (compressed || !in.folder) return path;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT &&
        lstat((path + ".gz").c_str(), &st) == 0) {
        compressed = true;
        return path + ".gz";
    }
    return path;
}

void backlog::move_to(backlog_cursor &c, const std::string &file) {
    c.file = file;
    c.gz.reset();
    c.inode = 0;
    c.cur.reset();
    c.from_state = false;
    dirty = true;
}

// Fills the batch from `c`: true when lines were put in it.
bool backlog::fill_from(backlog_cursor &c, std::string &out, size_t max_lines) {
    double began = monotonic_s();
    for (int step = 0; step < 10000; ++step) {
        bool compressed = false;
        std::string path = current_path(c, compressed);
        filler f(conf, c, out, max_lines, began);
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
            c.cur = b.cur;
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

}  // namespace tx
