// templog's logs as the exporter reads them: the line parser (a data line, the end notice, or
// a line passed over), the one line splitter and file cursor that every reader of a log uses,
// the run files of a folder with the one rule of their names and their order, the one estimate
// of the poll period, the follower that hands on what is appended, the compressed runs, and
// the history read from the files. Nothing here knows a sink.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/core.h"

namespace tx {

inline constexpr int sensors = 2;
// The value templog writes for a sensor without a converted value.
inline constexpr std::string_view no_value = "-300.0000";
// The notice templog writes into the log when the run ends on a communication failure.
inline constexpr std::string_view end_notice = "Exit on communication error";
// A data line is at most about 40 bytes; anything much longer is not one.
inline constexpr size_t max_line_bytes = 256;

struct reading {
    int64_t time = 0;  // Unix seconds
    std::array<bool, sensors> present{};
    std::array<double, sensors> celsius{};
    // The values as the log wrote them (four decimals), handed on unchanged so that no
    // conversion to binary and back can alter a digit.
    std::array<std::string, sensors> text;
};

enum class line_kind { data, notice, blank, skipped };

// Classifies one line (without its '\n'). Fills `r` for a data line: the Unix time, a tab,
// and two numbers with exactly four decimals, nothing more, each written as printf writes it
// (no leading zero, no '+'); a time beyond +-9223372036 (whose nanoseconds would not fit in
// 64 bits) is no data line. Empty lines are `blank`: the notice is preceded by one, and they
// are not counted as skipped.
line_kind parse_line(std::string_view line, reading &r);

// ---- Lines and the cursor (lines.cpp) ----

// Bytes into lines, as they come in pieces (a read, a decompressed chunk): the start of a line
// is kept until its '\n' comes; a line that grows beyond max_line_bytes is no data line, and
// is dropped up to its '\n'. The one splitter of the follower, the history and the backlog.
class line_splitter {
public:
    // Hands each line that `data` completes to `line(std::string_view)` (without its '\n'), and
    // each over-long one, at its '\n', to `skipped()`. Either may return false to stop after
    // that line; the bytes after it are not taken. Returns the bytes taken: all of `data`
    // unless stopped. While a callback runs, taken() counts the bytes up to the line's '\n'.
    template <class Line, class Skipped>
    size_t feed(std::string_view data, Line &&line, Skipped &&skipped);
    // Something without its '\n' is held: at the end of a file, a line cut off.
    bool pending() const { return !partial_.empty() || overlong_; }
    // Forgets what is held (a file read again from its start).
    void clear() {
        partial_.clear();
        overlong_ = false;
    }
    // Every byte taken since the splitter was made.
    uint64_t taken() const { return taken_; }

private:
    template <class F, class... A>
    static bool go_on(F &f, A &&...a) {
        if constexpr (std::is_same_v<decltype(f(std::forward<A>(a)...)), bool>)
            return f(std::forward<A>(a)...);
        else
            return f(std::forward<A>(a)...), true;
    }
    std::string partial_;
    bool overlong_ = false;
    uint64_t taken_ = 0;
};

// How much of a file a cursor keeps to tell whether it still holds what was read: its first
// bytes and the bytes just before the offset. Two data lines and more.
inline constexpr size_t cursor_check_bytes = 64;

// Where a reader of a growing file stands (the offset) and what it read there (the file's
// first bytes and those just before the offset), so that an append can be told from a file
// truncated, rewritten or replaced under its name. The one cursor of the follower and the
// backlog.
struct file_cursor {
    uint64_t offset = 0;
    std::string head;  // the file's first bytes, as read (at most cursor_check_bytes)
    std::string tail;  // the bytes just before `offset`, as read (at most cursor_check_bytes)

    // Back to the start of the file, with nothing read.
    void reset() {
        offset = 0;
        head.clear();
        tail.clear();
    }
    // Takes the `n` bytes at `p`, read at `offset` on: the offset moves past them.
    void advance(const char *p, size_t n);
    // Whether `first` (the file's first bytes now) and `before` (the bytes now just before
    // `offset`) are what was read there: a file read with pread, or decompressed.
    bool matches(std::string_view first, std::string_view before) const;
    // Whether the open file `fd` of `size` bytes still starts with `head` and reaches `offset`
    // (one pread of the head); false when it cannot be read.
    bool holds_head(int fd, uint64_t size) const;

    enum class step { read, rewritten, failed };
    // One read(2) that starts at the bytes just before `offset` (the file's position is left
    // where the read got to), into `buf` (larger than cursor_check_bytes): `rewritten` when they
    // are not `tail` any more, or the file is shorter; `failed` with errno; `read` with what
    // follows them in `fresh` (empty at the end of the file) and `at_end` when the read came
    // short of `buf`. Nothing happens between the check and the read. The cursor stays as it
    // was: advance() takes what the caller used.
    step read_on(int fd, std::span<char> buf, std::string_view &fresh, bool &at_end) const;
};

template <class Line, class Skipped>
size_t line_splitter::feed(std::string_view data, Line &&line, Skipped &&skipped) {
    size_t start = 0;
    const size_t n = data.size();
    const uint64_t base = taken_;
    while (start < n) {
        const void *found = memchr(data.data() + start, '\n', n - start);
        if (!found) break;
        size_t at = static_cast<size_t>(static_cast<const char *>(found) - data.data());
        taken_ = base + at + 1;
        bool more;
        if (overlong_) {
            overlong_ = false;
            more = go_on(skipped);
        } else if (partial_.empty()) {
            more = go_on(line, data.substr(start, at - start));
        } else {
            partial_.append(data.data() + start, at - start);
            more = go_on(line, std::string_view(partial_));
            partial_.clear();
        }
        start = at + 1;
        if (!more) return start;
    }
    taken_ = base + n;
    if (start < n && !overlong_) {
        partial_.append(data.data() + start, n - start);
        if (partial_.size() > max_line_bytes) {
            partial_.clear();
            overlong_ = true;
        }
    }
    return n;
}

// ---- The poll period (period.cpp) ----

// The poll period as the data shows it (as templog-plot takes it): the median of the newest
// intervals between consecutive data lines of one run, at least 1 s. The one estimate: the
// device state feeds it line by line (/metrics, MQTT's expire_after, the stale rule), and the
// history runs each run of a window through it (the gap marks, the period the API answers).
struct period_estimate {
    uint64_t readings = 0;  // data lines seen, in every run
    int64_t last_time = 0;
    bool have_last = false;  // a data line of this run was seen
    std::array<int64_t, 15> recent{};
    size_t count = 0, next = 0;
    void add(int64_t time);
    // A new run: the intervals start afresh (one across two runs says nothing of the period).
    void reset();
    int64_t seconds() const;  // 0 before the first interval
};

// ---- Run files on disk (runs.cpp) ----

// The device a log file belongs to, from its name: "ttyUSB0-20261220-101500.log" is
// "ttyUSB0"; another "NAME.log" is "NAME"; any other name is itself.
std::string device_of_file(std::string_view file_name);
// Whether `file_name` is a per-run file "<device>-YYYYmmdd-HHMMSS.log".
bool is_run_file(std::string_view file_name);
// Whether `file_name` is a log "NAME.log" (NAME not empty), a run's or one named by hand.
bool is_log_name(std::string_view file_name);
// The stamp of a run file's name, by which a device's runs sort: "ttyUSB0-20261220-101500.log"
// (or ".log.gz") is "20261220-101500"; a name that is no run file's is its own stamp.
std::string_view run_stamp(std::string_view file_name);
// A run file's stamp as seconds, read as if UTC (only differences between stamps count).
int64_t run_stamp_s(std::string_view run_file_name);

// Which device's runs are followed, and under which name they are shown: --run-files picks
// the files and --device names them; --device alone does both, and names a file input's
// device. The one place of that rule, for the follower, the history and the device state.
struct run_naming {
    std::string picked;    // whose per-run files are followed; "" for every device's
    std::string shown_as;  // the name they are shown under; "" for the device their names give
    // From the command line's --device and --run-files.
    static run_naming given(const std::string &device, const std::string &run_files);
    // The device of a followed log named `file_name`: the picked one, else its name's.
    std::string device_of(std::string_view file_name) const;
    // Whether `file_name` is a per-run file followed in a folder: a run of the picked device.
    bool wanted(std::string_view file_name) const;
    // The name under which the runs of `file_device` are shown.
    std::string name_of(const std::string &file_device) const;
    // The device whose runs hold what is shown as `name` (name_of's inverse).
    std::string files_of(const std::string &name) const;
    // The run files followed, as the messages name them: "DEVICE-YYYYmmdd-HHMMSS.log".
    std::string shape() const;
};
// Whether `file_name` is a compressed log "NAME.log.gz" (as the retention leaves old runs).
bool is_compressed_log(std::string_view file_name);
// The name of the log before compression: "NAME.log.gz" is "NAME.log"; any other name is itself.
std::string without_gz(std::string_view file_name);
// Whether `file_name` is a compressed per-run file "<device>-YYYYmmdd-HHMMSS.log.gz".
bool is_compressed_run_file(std::string_view file_name);
// What follows the last '/' of a path (the whole path without one).
std::string base_name(std::string_view path);
// The folder of a path: what comes before its last '/' ("/" for one at the start, "." for a
// path without one).
std::string dir_name(std::string_view path);

struct run_file {
    std::string device;
    std::string name;  // in its folder
};
// The per-run files of the folder `dir` (of `device` only, when not empty; the compressed
// ones too with `compressed`), sorted by device and then by the stamp in their names. Any
// kind of file under a run's name is listed: run_open tells what it is. `error` (when given)
// is errno when the folder could not be read, 0 when it could.
std::vector<run_file> list_runs(const std::string &dir, const std::string &device, bool compressed,
                                int *error = nullptr);

// A run of one device as the order of its runs sees it: its name (without ".gz"), the stamp
// in that name, and the Unix time of its first data line (none: no data line yet, or the file
// is not there).
struct run_entry {
    std::string name;
    bool has_time = false;
    int64_t first_time = 0;
};
// Sorts one device's runs in the order they were written: by the time of their first data
// line, the stamp breaking ties (local time repeats an hour in autumn, so a later run may bear
// an earlier stamp). A run without a data line takes the time of the nearest later-stamped run
// that has one (after every run when none), so that it stays beside its stamp's neighbours.
// templog-retention orders the runs by the same rule.
void order_runs(std::vector<run_entry> &runs);
// The time of the first data line of the run file `path` (compressed or not) in `t`; false
// when it has none yet or cannot be read. Reads no more than its first MiB.
bool first_data_time(const std::string &path, int64_t &t);

enum class run_opened { ok, gone, link, not_regular, failed };
// Opens a run file to read: without following a link, without waiting (a FIFO), and only a
// regular file (a device would never end), so that nothing named like a run can block or
// flood a reader. `ok`: `fd` (non-blocking, close-on-exec) and `st` are the file's; `failed`:
// errno says why.
run_opened run_open(const std::string &path, int &fd, struct stat &st);

// ---- The follower (follow.cpp) ----

struct input {
    std::string path;
    bool folder = false;
};

// What the follower hands on: each complete line of a device's log, and the start of a new
// run (a file followed from its beginning: a newer per-run file, a truncated or replaced one).
struct line_handler {
    virtual void line(const std::string &device, std::string_view text) = 0;
    // A line that is too long, or cut off at the end of a file read with --once.
    virtual void skipped(const std::string &device) = 0;
    virtual void new_run(const std::string &device, const std::string &path) = 0;
    // The end of one read (at most 64 KiB): a point to hand the lines on, so that a long
    // backlog is handed on piece by piece and never held whole.
    virtual void burst_end() = 0;
    virtual ~line_handler() = default;
};

// The follower: the inputs, the files followed in them and its inotify descriptor, all its
// own (two followers in one process follow apart).
class follower {
public:
    follower();
    ~follower();
    follower(const follower &) = delete;
    follower &operator=(const follower &) = delete;
    // Checks the inputs and sets up the inotify watches; false (with a message) when an input
    // cannot be followed at all. `device`, when not empty, names the device of a file input,
    // and picks that device's per-run files from a folder input.
    bool init(const std::vector<input> &inputs, const std::string &device, bool once);
    // The inotify descriptor to poll (readable when something changed).
    int fd() const;
    // Milliseconds until drain should run even without an event (a watched folder that is
    // gone from its path is looked for again once a second); -1 for none.
    int timeout_ms() const;
    // Reads the pending inotify events, looks for new, replaced and truncated files, and hands
    // on every complete line that was appended since the last call.
    void drain(line_handler &h);
    // --once: reads each input once to its end (a folder: all its per-run files, oldest
    // first); returns false when an input could not be read.
    bool once(line_handler &h);

private:
    struct impl;
    std::unique_ptr<impl> p;
};

// ---- Compressed run files (gz.cpp) ----

// Hands the decompressed bytes of `path` to `chunk`, 64 KiB at most at a time; false (with a
// warning naming the file) when it cannot be opened, is damaged (truncated or corrupt, told
// apart), or expands far more than a log could. A damaged file is warned about once, and
// again only when it changed (inode, size, time). With `check_first` nothing is handed on
// from a damaged file; without it, what came before the damage was handed on.
bool read_compressed(const std::string &path,
                     const std::function<void(const char *, size_t)> &chunk,
                     bool check_first = true);
// `text` compressed as a gzip member (an HTTP answer's Content-Encoding: gzip); "" when zlib
// cannot.
std::string gzip_text(std::string_view text);

// A compressed run read piece by piece, kept open between reads (a back-fill reads a batch, waits
// for InfluxDB, and goes on where it stopped): each byte is decompressed once. The same checks
// as read_compressed: a regular file only, the bound on expansion, damage told apart.
class gz_stream {
public:
    gz_stream();
    ~gz_stream();
    gz_stream(const gz_stream &) = delete;
    gz_stream &operator=(const gz_stream &) = delete;
    // Opens `path` from its start; false (with read_compressed's warning) when it cannot.
    bool open(const std::string &path);
    // The next piece (at most 64 KiB) in `p` and `n`, valid until the next call: true while
    // there is one; false at the end (failed() tells a damaged file, warned once).
    bool next(const char *&p, size_t &n);
    bool failed() const { return !reason_.empty(); }
    // The decompressed bytes handed out so far.
    uint64_t position() const { return produced_; }
    // The file it reads (inode, size and times, to tell a file replaced since).
    const struct stat &file() const { return st_; }

private:
    void close_all();
    std::string path_, reason_;
    struct stat st_ {};
    int fd_ = -1;
    bool live_ = false, member_done_ = false, ended_ = false;
    uint64_t produced_ = 0, limit_ = 0;
    struct zbuf;
    std::unique_ptr<zbuf> z_;
};

// One reading of the history: its time, and each sensor's value (absent: -300.0000) in
// ten-thousandths of a degree, which holds the log's four decimals exactly in 24 bytes a
// reading (a month of 5 s readings: 12 MB while a request is answered).
struct history_point {
    int64_t time = 0;
    std::array<bool, sensors> present{};
    std::array<int32_t, sensors> value{};
};
// A value in ten-thousandths as the log writes it: "21.5085", "-0.5000".
std::string celsius_text(int32_t ten_thousandths);
// One run file's readings, in the order of the file.
using history_run = std::vector<history_point>;

// The per-run files of `device` in the followed inputs, compressed ones included, oldest first
// (a file input: the file itself when it is the device's).
std::vector<std::string> history_files(const std::vector<input> &inputs,
                                       const std::string &device_override,
                                       const std::string &device);
// Every device's files as history_files gives them without --device, from one listing of
// each folder (not one per device): by device.
std::map<std::string, std::vector<std::string>> history_files_by_device(
    const std::vector<input> &inputs);
// What the compressed runs hold, by file: a compressed run is never appended to, so once
// decompressed its range of times is known (or that it is damaged), and a request for another
// window need not decompress it again. Its holder (the HTTP sink) keeps it for its life: a few
// dozen bytes a run. Safe to share between threads (the history worker reads with it).
class history_ranges {
public:
    // With a `state_dir`, the ranges are kept in STATE_DIR/history-ranges as well (one line a
    // run, "inode size mtime mtime_ns damaged first last path", tab-separated) and those
    // already there are taken, so that after a restart a run is not decompressed again for a
    // window it misses; without one, they live in memory only.
    explicit history_ranges(const std::string &state_dir = "");
    history_ranges(const history_ranges &) = delete;
    history_ranges &operator=(const history_ranges &) = delete;

    // Whether the file `path`, as `st` describes it, is known to hold no reading in
    // [since, until]: damaged, without a reading, or with its range outside the window. False
    // for a file not known, or changed since (inode, size or time).
    bool misses(const std::string &path, const struct stat &st, int64_t since, int64_t until) const;
    // Notes what a whole read of `path` (as `st` describes it) found: its damage, or the times
    // of its first and last reading ({0, -1}: none); and writes the file, when there is one.
    void learn(const std::string &path, const struct stat &st, bool damaged,
               std::pair<int64_t, int64_t> range);

private:
    struct run {
        ino_t ino = 0;
        off_t size = 0;
        int64_t mtime = 0;
        long mtime_ns = 0;
        bool damaged = false;                      // not read again until it changes
        std::pair<int64_t, int64_t> range{0, -1};  // first and last reading; {0, -1}: none
    };
    void save() const;  // with lock_ held
    mutable std::mutex lock_;
    std::map<std::string, run> runs_;
    std::string path_;  // STATE_DIR/history-ranges; "" for nowhere
};

// The readings of a file (plain or compressed) with time stamps in [since, until]. The file
// is opened as run_open does (nothing but a regular file, no link followed); what follows its
// last '\n' is no reading. With `ranges`, a compressed run's range of times, and its damage,
// are remembered there, so that one whose range misses the window is not decompressed again;
// without, each is decompressed whenever asked for. Safe to call from a thread of its own;
// `stop` (when given) cuts a long read short, with no readings.
history_run history_read(const std::string &path, int64_t since, int64_t until,
                         const std::atomic<bool> *stop = nullptr, history_ranges *ranges = nullptr);
// A sample of a file's readings for a small picture of the window: [since, until] cut into
// `points` equal steps, and of each step its first reading, if it has one (found by bisection
// in a plain run, so that a long run costs a few pages a step, not a read of the whole).
// `ranges` as for history_read.
history_run history_sample(const std::string &path, int64_t since, int64_t until, int points,
                           const std::atomic<bool> *stop = nullptr,
                           history_ranges *ranges = nullptr);
// A run's poll period: its readings through a period_estimate, as the device state would
// have seen them (period.cpp). 0 before two readings a second apart or more.
int64_t run_period(const history_run &run);
// Each run's own period (run_period), in the order of `runs`: what its gaps are judged by.
std::vector<double> run_periods(const std::vector<history_run> &runs);
// The period of a window's runs, as the API answers it: the newest run's that shows one (when
// the window reaches the present, the run the device state follows, once it has two
// readings); 1 s for readings that all share their second; 0 for none.
double history_period(const std::vector<history_run> &runs);

// A sensor's series as the chart draws it: [time, value] points, value null (absent) for a
// gap. `bucket_s` 0 keeps every reading; otherwise each bucket [since + k*bucket_s, ...)
// keeps its first, lowest, highest and last reading. A gap (more than 1.5 periods of the run
// without a reading, an absent value, the start of a new run) is one null point between the
// readings on either side.
struct chart_point {
    int64_t time = 0;
    bool null = false;
    int32_t value = 0;  // ten-thousandths
};
// `periods_s`: each run's own period (run_periods), one per run; 0 or missing counts as 1 s.
std::vector<chart_point> reduce_series(const std::vector<history_run> &runs, int sensor,
                                       std::span<const double> periods_s, int64_t since,
                                       int64_t bucket_s);
// The same with one period for every run.
std::vector<chart_point> reduce_series(const std::vector<history_run> &runs, int sensor,
                                       double period_s, int64_t since, int64_t bucket_s);

}  // namespace tx
