// A preloaded shim that starts the wall clock at FAKETIME ("@YYYY-MM-DD HH:MM:SS", UTC, as
// libfaketime reads it) and lets it run on from there, for 32-bit programs built with a 64-bit
// time_t. Debian 12's libfaketime replaces only the 32-bit entry points (time,
// clock_gettime), and such a program calls __time64, __clock_gettime64 and __gettimeofday64
// instead, so its clock would stay where it is. The monotonic clock is left alone, as
// libfaketime's DONT_FAKE_MONOTONIC=1 does.
#include <dlfcn.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>

namespace {

using clock_gettime_fn = int (*)(clockid_t, timespec *);

// Seconds to add to the real wall clock: FAKETIME's moment less the real time at load.
time_t offset_s;
clock_gettime_fn real_clock_gettime;

__attribute__((constructor)) void start_clock() {
    real_clock_gettime = reinterpret_cast<clock_gettime_fn>(dlsym(RTLD_NEXT, "__clock_gettime64"));
    const char *at = getenv("FAKETIME");
    if (!real_clock_gettime || !at || at[0] != '@') return;
    tm start{};
    if (!strptime(at + 1, "%Y-%m-%d %H:%M:%S", &start)) return;
    timespec now{};
    real_clock_gettime(CLOCK_REALTIME, &now);
    offset_s = timegm(&start) - now.tv_sec;
}

}  // namespace

extern "C" {

int __clock_gettime64(clockid_t id, timespec *ts) {
    int r = real_clock_gettime(id, ts);
    if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += offset_s;
    return r;
}

time_t __time64(time_t *out) {
    timespec ts{};
    __clock_gettime64(CLOCK_REALTIME, &ts);
    if (out) *out = ts.tv_sec;
    return ts.tv_sec;
}

int __gettimeofday64(timeval *tv, void *) {
    timespec ts{};
    int r = __clock_gettime64(CLOCK_REALTIME, &ts);
    if (tv) *tv = {ts.tv_sec, static_cast<suseconds_t>(ts.tv_nsec / 1000)};
    return r;
}
}
