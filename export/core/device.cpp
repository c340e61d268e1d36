// What a device's run is doing, as every sink and the page says it: the one rule (waiting,
// running, stale, stopped, ended) on one clock, the wall clock against the readings' own Unix
// times, and the watching of the loggers' locks that tells a stopped logger from a stalled one.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "export.h"

namespace tx {

namespace {

// A reading older than this many poll periods is stale.
constexpr int64_t stale_periods = 3;
// How often the loggers' locks are looked at, at most.
constexpr double lock_check_s = 2;
// A log found without its lock this many looks in a row counts as let go: templog makes its
// file and takes the lock just after, and a look between the two must not call it stopped.
constexpr int free_looks_stopped = 2;

// The inodes of the files someone holds an exclusive flock on, from /proc/locks ("1: FLOCK
// ADVISORY WRITE 1234 fe:00:10953191 0 EOF"). Reading it takes no lock of ours, so that a
// logger starting on the file at that moment is never refused. False when it cannot be read.
bool flocked_inodes(std::set<uint64_t> &inodes) {
    FILE *f = fopen("/proc/locks", "re");
    if (!f) return false;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        char kind[16], mode[16];
        unsigned major = 0, minor = 0;
        unsigned long long ino = 0;
        if (sscanf(line, "%*d: %15s %*s %15s %*d %x:%x:%llu", kind, mode, &major, &minor, &ino) ==
                5 &&
            strcmp(kind, "FLOCK") == 0 && strcmp(mode, "WRITE") == 0)
            inodes.insert(ino);
    }
    fclose(f);
    return true;
}

// Whether the device's logger is to be looked at: a run is followed and has not ended.
bool watched(const device_state &d) { return !d.run_path.empty() && !d.run_ended; }

}  // namespace

const char *run_state_name(run_state s) {
    switch (s) {
        case run_state::waiting:
            return "waiting";
        case run_state::running:
            return "running";
        case run_state::stale:
            return "stale";
        case run_state::stopped:
            return "stopped";
        case run_state::ended:
            return "ended";
    }
    return "running";
}

int64_t stale_at(const device_state &d) {
    int64_t period = d.period.seconds();
    if (!d.have_reading || d.run_ended || period <= 0) return 0;
    return d.last.time + stale_periods * period + 1;
}

run_state run_state_of(const device_state &d, int64_t now) {
    if (!d.have_reading) return run_state::waiting;
    if (d.run_ended) return run_state::ended;
    if (d.free_looks >= free_looks_stopped) return run_state::stopped;
    int64_t at = stale_at(d);
    if (at > 0 && now >= at) return run_state::stale;
    return run_state::running;
}

bool update_state(device_state &d, int64_t now) {
    run_state s = run_state_of(d, now);
    if (s == d.state) return false;
    d.state = s;
    return true;
}

void lock_watch::check(std::map<std::string, device_state> &devices, double now) {
    if (now < next_check) return;
    next_check = now + lock_check_s;
    std::set<uint64_t> held;
    bool known = false;
    for (auto &[name, d] : devices) {
        if (!watched(d)) continue;
        // Without /proc/locks nothing is known of any logger: none is called stopped.
        if (!known && !flocked_inodes(held)) return;
        known = true;
        // The inode alone is compared: a file system that shows /proc/locks another device
        // number than stat (overlayfs) still matches, and a stray match only keeps a device
        // from showing as stopped. A log gone from its path is not judged.
        struct stat st;
        if (stat(d.run_path.c_str(), &st) != 0) continue;
        if (held.count(static_cast<uint64_t>(st.st_ino)) > 0)
            d.free_looks = 0;
        else if (d.free_looks < free_looks_stopped)
            ++d.free_looks;
    }
}

int lock_watch::timeout_ms(const std::map<std::string, device_state> &devices) const {
    for (const auto &[name, d] : devices)
        if (watched(d)) return ms_until(next_check);
    return -1;
}

int next_stale_ms(const std::map<std::string, device_state> &devices) {
    int64_t first = 0;
    for (const auto &[name, d] : devices) {
        if (d.state != run_state::running) continue;
        int64_t at = stale_at(d);
        if (at > 0 && (first == 0 || at < first)) first = at;
    }
    if (first == 0) return -1;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    double left = static_cast<double>(first) -
                  (static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9);
    return left <= 0 ? 0 : static_cast<int>(std::min(left, 3600.0) * 1000) + 1;
}

}  // namespace tx
