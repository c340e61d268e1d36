// Preloaded into templog by the integrity tests: raises a signal at a chosen ioctl call, so
// that a signal lands exactly in a window that timing alone cannot hit (between the port's
// open and the reading of its settings, inside the exit path).
//
// TEMPLOG_TEST_RAISE="REQUEST:N:SIGNAL": just before the Nth ioctl with REQUEST (TCGETA or
// TCSETA) reaches the system, the process raises SIGNAL (a number).
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

unsigned long wanted_request = 0;
int wanted_nth = 0, wanted_signal = 0, seen = 0;
bool parsed = false;

void parse() {
    parsed = true;
    const char *setting = getenv("TEMPLOG_TEST_RAISE");
    if (!setting) return;
    if (strncmp(setting, "TCGETA:", 7) == 0) wanted_request = TCGETA;
    if (strncmp(setting, "TCSETA:", 7) == 0) wanted_request = TCSETA;
    const char *rest = strchr(setting, ':');
    if (!rest) return;
    char *end;
    wanted_nth = static_cast<int>(strtol(rest + 1, &end, 10));
    if (*end == ':') wanted_signal = static_cast<int>(strtol(end + 1, nullptr, 10));
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    using real_ioctl = int (*)(int, unsigned long, ...);
    static real_ioctl real = reinterpret_cast<real_ioctl>(dlsym(RTLD_NEXT, "ioctl"));
    if (!parsed) parse();
    if (wanted_request != 0 && request == wanted_request && ++seen == wanted_nth)
        raise(wanted_signal);
    return real(fd, request, arg);
}
