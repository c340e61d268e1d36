// Small helpers the sinks share: the monotonic clock, poll time-outs and a write loop.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "export.h"

namespace tx {

double monotonic_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int ms_until(double when) {
    double left = when - monotonic_s();
    return left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
}

int earliest(int a, int b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return std::min(a, b);
}

bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace tx
