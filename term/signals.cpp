// The run configuration, the signal dispositions and the one exit path of the program.
#include "term.h"

#include <csignal>
#include <cstdlib>
#include <unistd.h>

run_params G;
const run_params Gdefault = {"/dev/ttyUSB0", 115200, 5.0, nullptr, 0, 0, nullptr};
volatile sig_atomic_t fd = -1;

namespace {

// Signals that end the run through the exit path. Every signal whose default action ends the
// process is here (the real-time ones are added at run time), so that none of them can leave
// the port raw: SIGPIPE ends the run when standard output is gone, the log being written
// first; the hardware faults too, so that even a crash puts the port back.
constexpr int ending_signals[] = {
    SIGTERM, SIGINT,    SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGVTALRM, SIGPROF, SIGIO,
    SIGPWR,  SIGSTKFLT, SIGXCPU, SIGSYS,  SIGTRAP, SIGABRT, SIGILL,  SIGFPE,    SIGBUS,  SIGSEGV,
};

// Ignored: the terminal going away (SIGHUP), the suspend key (SIGTSTP), a write to the
// terminal from the background (SIGTTOU, which would stop the logger), and a write past the
// file-size limit (SIGXFSZ: the write fails with EFBIG instead and the log keeps whole lines).
constexpr int ignored_signals[] = {SIGHUP, SIGTSTP, SIGTTOU, SIGXFSZ};

sigset_t exit_set;  // the ending signals; blocked on the way out and while a line is logged

// What every end does: close the log (descriptor 0 included) and put the port's settings back.
// Only close and ioctl: safe in a signal handler.
void release_devices() {
    int d = fd;
    fd = -1;
    if (d >= 0) close(d);
    restore_tty();
}

}  // namespace

void set_signal_dispositions() {
    sigemptyset(&exit_set);
    for (int sig : ending_signals) sigaddset(&exit_set, sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&exit_set, sig);
    struct sigaction ending {};
    ending.sa_handler = on_signal;
    ending.sa_mask = exit_set;  // a second signal waits: it cannot change the status
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        if (sigismember(&exit_set, sig) == 1) sigaction(sig, &ending, nullptr);
    }
    for (int sig : ignored_signals) sigaction(sig, &ignore, nullptr);
}

void block_exit_signals(sigset_t *saved) { sigprocmask(SIG_BLOCK, &exit_set, saved); }

void restore_signal_mask(const sigset_t *saved) { sigprocmask(SIG_SETMASK, saved, nullptr); }

void signals(int status) {
    // From here on no signal can interrupt the end and change the status.
    sigprocmask(SIG_BLOCK, &exit_set, nullptr);
    release_devices();
    console_flush();  // what a slow console can take now; it is not waited for
    exit(status);
}

void on_signal(int sig) {
    // The handled signals are blocked while this runs (sa_mask). exit() is not
    // async-signal-safe (it flushes stdio, which the signal may have interrupted); everything
    // complete has been written already.
    release_devices();
    _exit(sig);
}
