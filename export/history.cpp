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

#include "export.h"

namespace tx {

namespace {

// The time stamp of the line that starts at `p` (before `end`); false for a line that does
// not start with one.
bool line_time(const char *p, const char *end, int64_t &t) {
    auto res = std::from_chars(p, end, t);
    return res.ec == std::errc() && res.ptr < end && *res.ptr == '\t';
}

const char *line_start_after(const char *p, const char *begin, const char *end) {
    while (p > begin && p < end && p[-1] != '\n') ++p;
    return p;
}

// Where the readings of `since` and later begin: a bisection over the lines of the file, whose
// time stamps grow (a clock set back within a run only makes it start a little early or late;
// the readings are filtered by time after it anyway).
const char *first_line_from(const char *begin, const char *end, int64_t since) {
    const char *lo = begin, *hi = end;
    while (hi - lo > 4096) {
        const char *mid = line_start_after(lo + (hi - lo) / 2, begin, end);
        // The first line with a time stamp from `mid` on.
        const char *p = mid;
        int64_t t = 0;
        while (p < hi && !line_time(p, end, t)) {
            const char *nl = static_cast<const char *>(memchr(p, '\n', end - p));
            p = nl ? nl + 1 : end;
        }
        if (p >= hi) {
            hi = mid;
            continue;
        }
        if (t < since)
            lo = p;
        else
            hi = mid;
    }
    return lo;
}

std::string base_name(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The times of the first and the last reading of a decompressed run, {0, -1} without any.
std::pair<int64_t, int64_t> time_range(const char *begin, const char *end) {
    std::pair<int64_t, int64_t> range{0, -1};
    reading r;
    for (const char *p = begin; p < end;) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', end - p));
        if (!nl) break;
        if (parse_line(std::string_view(p, nl - p), r) == line_kind::data) {
            range.first = r.time;
            break;
        }
        p = nl + 1;
    }
    for (const char *q = end; q > begin;) {
        const char *nl = q - 1;  // the '\n' that ends the line before q, or a last unfinished one
        const char *start = nl;
        while (start > begin && start[-1] != '\n') --start;
        if (*nl == '\n' && parse_line(std::string_view(start, nl - start), r) == line_kind::data) {
            range.second = r.time;
            break;
        }
        q = start;
    }
    return range;
}

// What a compressed run holds, by its file: a compressed run is never appended to, so once
// decompressed its times are known, and a request for another window need not decompress it
// again.
struct compressed_run {
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime = 0;
    std::pair<int64_t, int64_t> range;
};
std::map<std::string, compressed_run> compressed_runs;

// The readings of the lines in [begin, end) with time stamps in [since, until]; `mapped`: the
// bytes are a mapping of the file whose pages may be let go as they are read.
history_run read_lines(const char *begin, const char *end, int64_t since, int64_t until,
                       bool mapped) {
    history_run run;
    const char *from = first_line_from(begin, end, since);
    // Room for every line up to the window's end at once: no reallocation, which would hold
    // two copies of a month's readings. A data line is at least 25 bytes.
    const char *to = std::min(end, first_line_from(begin, end, until + 1) + 4096);
    run.reserve(static_cast<size_t>(to - from) / 25 + 1);
    // The pages already read are let go as the reading goes on, so that the file never stands
    // whole in the exporter's memory.
    constexpr size_t release_bytes = 1 << 20;
    const char *released = begin;
    for (const char *p = from; p < end;) {
        if (mapped && static_cast<size_t>(p - released) >= 2 * release_bytes) {
            madvise(const_cast<char *>(released), release_bytes, MADV_DONTNEED);
            released += release_bytes;
        }
        const char *nl = static_cast<const char *>(memchr(p, '\n', end - p));
        if (!nl) break;  // a line still being written is not a reading yet
        reading r;
        if (parse_line(std::string_view(p, nl - p), r) == line_kind::data) {
            // Past the window: the rest of the run is later still (as the bisection assumes).
            if (r.time > until) break;
            if (r.time >= since) {
                history_point h;
                h.time = r.time;
                h.present = r.present;
                for (int s = 0; s < sensors; ++s) {
                    // Beyond +-214748 degrees (which the line's format allows, and no sensor
                    // reports) a value is no temperature: drawn as a gap.
                    double v = std::round(r.celsius[s] * 10000);
                    h.present[s] = h.present[s] && std::fabs(v) <= 2147483647.0;
                    h.value[s] = h.present[s] ? static_cast<int32_t>(v) : 0;
                }
                run.push_back(h);
            }
        }
        p = nl + 1;
    }
    return run;
}

}  // namespace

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
    for (const auto &in : inputs) {
        if (!in.folder) {
            size_t slash = in.path.rfind('/');
            std::string name = slash == std::string::npos ? in.path : in.path.substr(slash + 1);
            std::string d = device_override.empty() ? device_of_file(name) : device_override;
            if (d == device) files.push_back(in.path);
            continue;
        }
        // Plain and compressed runs alike, by the name of the log before compression: the
        // retention compresses a run a day after its last line.
        std::vector<std::pair<std::string, std::string>> names;  // log name, file name
        if (DIR *dir = opendir(in.path.c_str())) {
            while (dirent *e = readdir(dir)) {
                std::string log = without_gz(e->d_name);
                bool run = is_compressed_log(e->d_name) ? is_compressed_run_file(e->d_name)
                                                        : is_run_file(e->d_name);
                if (run && device_of_file(log) == device &&
                    (device_override.empty() || device_override == device))
                    names.emplace_back(log, e->d_name);
            }
            closedir(dir);
        }
        // Same device, same length of name before the stamp: the names sort by their stamp.
        std::sort(names.begin(), names.end());
        for (const auto &n : names) files.push_back(in.path + "/" + n.second);
    }
    return files;
}

history_run history_read(const std::string &path, int64_t since, int64_t until) {
    if (is_compressed_log(base_name(path))) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return {};
        auto known = compressed_runs.find(path);
        if (known != compressed_runs.end() && known->second.ino == st.st_ino &&
            known->second.size == st.st_size && known->second.mtime == st.st_mtime &&
            (known->second.range.second < since || known->second.range.first > until))
            return {};
        std::string text;
        if (!read_compressed(path, [&](const char *p, size_t n) { text.append(p, n); }))
            return {};
        const char *begin = text.data(), *end = begin + text.size();
        compressed_runs[path] = {st.st_ino, st.st_size, st.st_mtime, time_range(begin, end)};
        return read_lines(begin, end, since, until, false);
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size == 0) {
        close(fd);
        return {};
    }
    size_t size = static_cast<size_t>(st.st_size);
    void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return {};
    const char *begin = static_cast<const char *>(map);
    history_run run = read_lines(begin, begin + size, since, until, true);
    munmap(map, size);
    return run;
}

double history_period(const std::vector<history_run> &runs) {
    std::vector<int64_t> intervals;
    for (const auto &run : runs)
        for (size_t i = 1; i < run.size() && i <= 2000; ++i)
            if (run[i].time >= run[i - 1].time) intervals.push_back(run[i].time - run[i - 1].time);
    if (intervals.empty()) return 0;
    auto mid = intervals.begin() + static_cast<long>((intervals.size() - 1) / 2);
    std::nth_element(intervals.begin(), mid, intervals.end());
    return std::max<double>(1, static_cast<double>(*mid));
}

std::vector<chart_point> reduce_series(const std::vector<history_run> &runs, int sensor,
                                       double period_s, int64_t since, int64_t bucket_s) {
    std::vector<chart_point> out;
    const double gap_s = 1.5 * (period_s > 0 ? period_s : 1);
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
    for (const auto &r : runs) {
        if (r.empty()) continue;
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
