// The history of a device as the page's chart needs it: the readings of its per-run files in
// a window of time, reduced to a few thousand points per sensor the way templog-plot reduces
// (per bucket of time the first, lowest, highest and last reading), with the gaps marked.
// The files are templog's own logs, read here on each request and never kept: a month of 5 s
// readings is about 14 MB, more than the exporter should hold for a chart.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "export.h"

namespace tx {

namespace {

// The time stamp of the line that starts at `p` (before `end`); false for a line that does
// not start with one.
bool line_time(const char *p, const char *end, int64_t &t) {
    auto res = std::from_chars(p, end, t);
    return res.ec == std::errc() && res.ptr < end && *res.ptr == '\t';
}

// Where the readings of `since` and later begin: a bisection over the lines of the file, whose
// time stamps grow (a clock set back within a run only makes it start a little early or late;
// the readings are filtered by time after it anyway). Each step narrows [lo, hi), whatever
// the bytes: a stretch without any '\n' (NUL bytes a power cut left, a line never finished)
// only moves `hi` down. `end` is just past the last '\n' of the run: what follows it holds
// no whole line and is not looked at.
const char *first_line_from(const char *begin, const char *end, int64_t since) {
    const char *lo = begin, *hi = end;
    while (hi - lo > 4096) {
        const char *half = lo + (hi - lo) / 2;
        // The first line that starts at or after `half`, and the first with a time stamp.
        const char *p = half;
        if (p[-1] != '\n') {
            const char *nl = static_cast<const char *>(memchr(p, '\n', hi - p));
            p = nl ? nl + 1 : hi;
        }
        int64_t t = 0;
        while (p < hi && !line_time(p, end, t)) {
            const char *nl = static_cast<const char *>(memchr(p, '\n', hi - p));
            p = nl ? nl + 1 : hi;
        }
        if (p >= hi)
            hi = half;  // no reading starts in [half, hi)
        else if (t < since)
            lo = p;  // p > half > lo
        else
            hi = p;  // p < hi
    }
    return lo;
}

// Just past the last '\n' of [begin, end): where the run's whole lines end.
const char *whole_lines_end(const char *begin, const char *end) {
    const char *p = end;
    while (p > begin && p[-1] != '\n') --p;
    return p;
}

// A reading of the history, from a parsed data line.
history_point point_of(const reading &r) {
    history_point h;
    h.time = r.time;
    h.present = r.present;
    for (int s = 0; s < sensors; ++s) {
        // Beyond +-214748 degrees (which the line's format allows, and no sensor reports) a
        // value is no temperature: drawn as a gap.
        double v = std::round(r.celsius[s] * 10000);
        h.present[s] = h.present[s] && std::fabs(v) <= 2147483647.0;
        h.value[s] = h.present[s] ? static_cast<int32_t>(v) : 0;
    }
    return h;
}

// How often a long read looks at its stop flag: every this many lines.
constexpr unsigned stop_check_lines = 1 << 16;

bool stopped(const std::atomic<bool> *stop) {
    return stop && stop->load(std::memory_order_relaxed);
}

// The readings of the lines in [begin, end) with time stamps in [since, until]; `mapped`: the
// bytes are a mapping of the file whose pages may be let go as they are read.
history_run read_lines(const char *begin, const char *end, int64_t since, int64_t until,
                       bool mapped, const std::atomic<bool> *stop) {
    history_run run;
    end = whole_lines_end(begin, end);
    const char *from = first_line_from(begin, end, since);
    // Room for every line up to the window's end at once: no reallocation, which would hold
    // two copies of a month's readings. A data line is at least 25 bytes.
    const char *to = std::min(end, first_line_from(begin, end, until + 1) + 4096);
    run.reserve(static_cast<size_t>(to - from) / 25 + 1);
    // The pages already read are let go as the reading goes on, so that the file never stands
    // whole in the exporter's memory.
    constexpr size_t release_bytes = 1 << 20;
    const char *released = begin;
    unsigned lines = 0;
    for (const char *p = from; p < end;) {
        if (mapped && static_cast<size_t>(p - released) >= 2 * release_bytes) {
            madvise(const_cast<char *>(released), release_bytes, MADV_DONTNEED);
            released += release_bytes;
        }
        if (++lines % stop_check_lines == 0 && stopped(stop)) return {};
        const char *nl = static_cast<const char *>(memchr(p, '\n', end - p));
        if (!nl) break;
        reading r;
        if (parse_line(std::string_view(p, nl - p), r) == line_kind::data) {
            // Past the window: the rest of the run is later still (as the bisection assumes).
            if (r.time > until) break;
            if (r.time >= since) run.push_back(point_of(r));
        }
        p = nl + 1;
    }
    return run;
}

// A compressed run read as it is decompressed: its lines split as the chunks come (a line
// longer than any data line is dropped up to its '\n', and so is a last one without it), the
// readings of the window kept, the times of its first and last reading noted.
struct stream_reader {
    int64_t since, until;
    const std::atomic<bool> *stop;
    history_run run;
    std::pair<int64_t, int64_t> range{0, -1};
    bool any = false;
    line_splitter lines;

    void line(std::string_view text) {
        reading r;
        if (parse_line(text, r) != line_kind::data) return;
        if (!any) range.first = r.time;
        any = true;
        range.second = r.time;
        if (r.time >= since && r.time <= until) run.push_back(point_of(r));
    }
    void chunk(const char *data, size_t n) {
        if (stopped(stop)) return;
        lines.feed(
            std::string_view(data, n), [this](std::string_view text) { line(text); }, [] {});
    }
};

history_run read_compressed_run(const std::string &path, int64_t since, int64_t until,
                                const std::atomic<bool> *stop, history_ranges *ranges) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    if (ranges && ranges->misses(path, st, since, until)) return {};
    stream_reader reader{since, until, stop, {}, {}, false, {}};
    // Read in one pass: the readings are kept only once the whole stream proved sound.
    bool ok = read_compressed(
        path, [&](const char *p, size_t n) { reader.chunk(p, n); }, false);
    if (stopped(stop)) return {};
    if (ranges) ranges->learn(path, st, !ok, reader.range);
    if (!ok) return {};
    return std::move(reader.run);
}

}  // namespace

history_ranges::history_ranges(const std::string &state_dir) {
    if (state_dir.empty()) return;
    path_ = state_dir + "/history-ranges";
    FILE *f = fopen(path_.c_str(), "re");
    if (!f) return;
    char line[8192];
    while (fgets(line, sizeof line, f)) {
        std::string_view v = line;
        // Cut short, or a path beyond the buffer: what is left is learnt again.
        if (!v.ends_with('\n')) break;
        v.remove_suffix(1);
        std::array<std::string_view, 7> fields;
        bool whole = true;
        for (auto &field : fields) {
            size_t tab = v.find('\t');
            if (tab == std::string_view::npos) {
                whole = false;
                break;
            }
            field = v.substr(0, tab);
            v.remove_prefix(tab + 1);
        }
        run k;
        long long n[7];
        for (size_t i = 0; whole && i < fields.size(); ++i) {
            auto res = std::from_chars(fields[i].data(), fields[i].data() + fields[i].size(), n[i]);
            whole = res.ec == std::errc() && res.ptr == fields[i].data() + fields[i].size();
        }
        if (!whole || v.empty()) continue;
        k.ino = static_cast<ino_t>(n[0]);
        k.size = static_cast<off_t>(n[1]);
        k.mtime = n[2];
        k.mtime_ns = static_cast<long>(n[3]);
        k.damaged = n[4] != 0;
        k.range = {n[5], n[6]};
        runs_[std::string(v)] = k;
    }
    fclose(f);
}

bool history_ranges::misses(const std::string &path, const struct stat &st, int64_t since,
                            int64_t until) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto known = runs_.find(path);
    if (known == runs_.end()) return false;
    const run &k = known->second;
    if (k.ino != st.st_ino || k.size != st.st_size || k.mtime != st.st_mtim.tv_sec ||
        k.mtime_ns != st.st_mtim.tv_nsec)
        return false;
    // Damaged, without a reading, or none in the window: nothing to decompress.
    return k.damaged || k.range.second < k.range.first || k.range.second < since ||
           k.range.first > until;
}

void history_ranges::learn(const std::string &path, const struct stat &st, bool damaged,
                           std::pair<int64_t, int64_t> range) {
    std::lock_guard<std::mutex> hold(lock_);
    runs_[path] = {st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, damaged, range};
    save();
}

// Every known range, written through a temporary file and a rename. A path with a line feed
// is not kept: it is read again after a restart.
void history_ranges::save() const {
    if (path_.empty()) return;
    std::string text;
    for (const auto &[path, k] : runs_) {
        if (path.find('\n') != std::string::npos) continue;
        text += std::to_string(k.ino) + '\t' + std::to_string(k.size) + '\t' +
                std::to_string(k.mtime) + '\t' + std::to_string(k.mtime_ns) + '\t' +
                (k.damaged ? "1" : "0") + '\t' + std::to_string(k.range.first) + '\t' +
                std::to_string(k.range.second) + '\t' + path + '\n';
    }
    std::string tmp = path_ + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    bool ok = write_all(fd, text);
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path_.c_str()) != 0) unlink(tmp.c_str());
}

std::string celsius_text(int32_t v) {
    char buf[24];
    int64_t a = v < 0 ? -int64_t{v} : v;
    snprintf(buf, sizeof buf, "%s%lld.%04lld", v < 0 ? "-" : "", static_cast<long long>(a / 10000),
             static_cast<long long>(a % 10000));
    return buf;
}

std::vector<std::string> history_files(const std::vector<input> &inputs,
                                       const std::string &device_override,
                                       const std::string &device) {
    std::vector<std::string> files;
    const run_naming naming{device_override, ""};
    for (const auto &in : inputs) {
        if (!in.folder) {
            if (naming.device_of(base_name(in.path)) == device) files.push_back(in.path);
            continue;
        }
        // Plain and compressed runs alike: the retention compresses a run a day after its
        // last line.
        if (!naming.picked.empty() && naming.picked != device) continue;
        for (const auto &r : list_runs(in.path, device, true))
            files.push_back(in.path + "/" + r.name);
    }
    return files;
}

std::map<std::string, std::vector<std::string>> history_files_by_device(
    const std::vector<input> &inputs) {
    std::map<std::string, std::vector<std::string>> files;
    for (const auto &in : inputs) {
        if (!in.folder) {
            files[device_of_file(base_name(in.path))].push_back(in.path);
            continue;
        }
        // list_runs sorts by device, then oldest first: each device's files in order.
        for (const auto &r : list_runs(in.path, "", true))
            files[r.device].push_back(in.path + "/" + r.name);
    }
    return files;
}

history_run history_read(const std::string &path, int64_t since, int64_t until,
                         const std::atomic<bool> *stop, history_ranges *ranges) {
    if (is_compressed_log(base_name(path)))
        return read_compressed_run(path, since, until, stop, ranges);
    int fd;
    struct stat st;
    if (run_open(path, fd, st) != run_opened::ok) return {};
    if (st.st_size == 0) {
        close(fd);
        return {};
    }
    size_t size = static_cast<size_t>(st.st_size);
    void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return {};
    const char *begin = static_cast<const char *>(map);
    history_run run = read_lines(begin, begin + size, since, until, true, stop);
    munmap(map, size);
    return run;
}

history_run history_sample(const std::string &path, int64_t since, int64_t until, int points,
                           const std::atomic<bool> *stop, history_ranges *ranges) {
    history_run out;
    if (points <= 0 || until < since) return out;
    const int64_t span = until - since + 1;
    auto step_start = [&](int k) { return since + span * k / points; };
    if (is_compressed_log(base_name(path))) {
        // Never appended to, and a day old at least: read whole, as for the chart.
        int next = 0;
        for (const auto &p : read_compressed_run(path, since, until, stop, ranges)) {
            while (next < points && p.time >= step_start(next + 1)) ++next;
            if (next >= points) break;
            if (p.time >= step_start(next)) {
                out.push_back(p);
                ++next;
            }
        }
        return out;
    }
    int fd;
    struct stat st;
    if (run_open(path, fd, st) != run_opened::ok) return out;
    if (st.st_size == 0) {
        close(fd);
        return out;
    }
    size_t size = static_cast<size_t>(st.st_size);
    void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return out;
    const char *begin = static_cast<const char *>(map);
    const char *end = whole_lines_end(begin, begin + size);
    // Each step: a bisection to its start, then the lines from there up to its first reading
    // (or the step's end), so that a day of readings costs a few pages per step.
    for (int k = 0; k < points && !stopped(stop); ++k) {
        int64_t from = step_start(k), to = step_start(k + 1);
        for (const char *p = first_line_from(begin, end, from); p < end;) {
            const char *nl = static_cast<const char *>(memchr(p, '\n', end - p));
            if (!nl) break;
            reading r;
            if (parse_line(std::string_view(p, nl - p), r) == line_kind::data) {
                if (r.time >= to) break;
                if (r.time >= from) {
                    out.push_back(point_of(r));
                    break;
                }
            }
            p = nl + 1;
        }
    }
    munmap(map, size);
    return out;
}

std::vector<chart_point> reduce_series(const std::vector<history_run> &runs, int sensor,
                                       double period_s, int64_t since, int64_t bucket_s) {
    return reduce_series(runs, sensor, std::vector<double>(runs.size(), period_s), since, bucket_s);
}

std::vector<chart_point> reduce_series(const std::vector<history_run> &runs, int sensor,
                                       std::span<const double> periods_s, int64_t since,
                                       int64_t bucket_s) {
    std::vector<chart_point> out;
    // The open bucket: the indices into `run` of its first, lowest, highest, last reading.
    const history_run *run = nullptr;
    size_t first = 0, low = 0, high = 0, last = 0;
    bool open = false;
    int64_t bucket = 0;
    auto put = [&](const history_point &p) { out.push_back({p.time, false, p.value[sensor]}); };
    auto flush = [&] {
        if (!open) return;
        open = false;
        std::array<size_t, 4> keep = {first, low, high, last};
        std::sort(keep.begin(), keep.end());
        for (size_t k = 0; k < keep.size(); ++k)
            if (k == 0 || keep[k] != keep[k - 1]) put((*run)[keep[k]]);
    };
    auto gap_at = [&](int64_t t) {
        flush();
        if (!out.empty() && !out.back().null) out.push_back({t, true, 0});
    };
    bool have_prev = false;  // a reading with a value before, in this run
    int64_t prev_t = 0;
    for (size_t k = 0; k < runs.size(); ++k) {
        const history_run &r = runs[k];
        if (r.empty()) continue;
        // Each run's gaps by its own period: a run at 10 s has no gap every 10 s.
        const double period_s = k < periods_s.size() && periods_s[k] > 0 ? periods_s[k] : 1;
        const double gap_s = 1.5 * period_s;
        // A new run: the line breaks between the last reading of the one before and this.
        if (have_prev) gap_at(prev_t + (std::max(r.front().time, prev_t) - prev_t) / 2);
        have_prev = false;
        run = &r;
        for (size_t i = 0; i < r.size(); ++i) {
            const history_point &p = r[i];
            if (!out.empty() && p.time < out.back().time) continue;  // time went backwards
            if (!p.present[sensor]) {
                if (have_prev) gap_at(p.time);
                have_prev = false;
                continue;
            }
            if (have_prev && static_cast<double>(p.time - prev_t) > gap_s)
                gap_at(prev_t + (p.time - prev_t) / 2);
            have_prev = true;
            prev_t = p.time;
            if (bucket_s <= 0) {
                put(p);
                continue;
            }
            int64_t b = (p.time - since) / bucket_s;
            if (open && b != bucket) flush();
            if (!open) {
                open = true;
                bucket = b;
                first = low = high = last = i;
                continue;
            }
            if (p.value[sensor] < r[low].value[sensor]) low = i;
            if (p.value[sensor] > r[high].value[sensor]) high = i;
            last = i;
        }
        flush();
    }
    return out;
}

}  // namespace tx
