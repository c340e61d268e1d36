// The run configuration and the one exit path of the program.
#include "term.h"

#include <cstdlib>
#include <unistd.h>

run_params G;
const run_params Gdefault = {"/dev/ttyUSB0", 115200, 5.0, nullptr, 0, 0, nullptr};
int fd = -1;

// What every end does: close the log (descriptor 0 included, as when standard input was closed
// at start) and put the port's settings back. Only close and ioctl: safe in a signal handler.
static void release_devices() {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    restore_tty();
}

void signals(int status) {
    release_devices();
    exit(status);  // writes out what standard output still holds
}

void on_signal(int sig) {
    // exit() is not async-signal-safe (it flushes stdio, which the signal may have interrupted);
    // standard output is line-buffered, so every complete line has been written already.
    release_devices();
    _exit(sig);
}
