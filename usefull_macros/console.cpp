// Message printers, trace lines, the console streams, clocks and the allocation wrapper.
#include "usefull_macros.h"

#include <clocale>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

printer_fn green = nullptr;
printer_fn _WARN = nullptr;
int globErr = 0;

namespace {

// Standard output and standard error never hold the run up: a terminal stopped with Ctrl-S, a
// pipe nobody reads or a hung terminal must not stop the polling and the log. What a stream
// cannot take at once waits in its backlog and goes out before anything newer; a whole
// message that does not fit there any more is dropped. Nothing here sets O_NONBLOCK on a
// shared descriptor (that would change the shell's open file too): a terminal gets a
// non-blocking description of its own; a pipe, a socket or a file is written only after poll
// has reported room, and then at most PIPE_BUF bytes at a time, which a pipe takes whole.
constexpr size_t backlog_capacity = 64 * 1024;  // bytes a stalled stream may hold back

struct console_stream {
    int fd;          // STDOUT_FILENO or STDERR_FILENO
    int own;         // our non-blocking description of the terminal on fd, or -1
    dev_t own_rdev;  // which terminal that is
    size_t pending;  // bytes waiting in backlog
    bool dropping;   // a message was dropped since the backlog was last empty
    char backlog[backlog_capacity];
};

console_stream out_stream = {STDOUT_FILENO, -1, 0, 0, false, {}};
console_stream err_stream = {STDERR_FILENO, -1, 0, 0, false, {}};
bool err_terminal = false;     // standard error is a terminal: controller bytes escaped
char safe_text[4 * 1024 + 1];  // terminal_safe's result

void open_own(console_stream &s) {
    if (s.own >= 0) close(s.own);
    s.own = -1;
    s.pending = 0;
    s.dropping = false;
    struct stat st;
    if (!isatty(s.fd) || fstat(s.fd, &st) != 0) return;
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", s.fd);
    s.own = open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    s.own_rdev = st.st_rdev;
}

// Bytes written at once, 0 when the stream has no room now, -1 on an error.
ssize_t write_some(console_stream &s, const char *data, size_t len) {
    struct stat st;
    bool own =
        s.own >= 0 && fstat(s.fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == s.own_rdev;
    for (;;) {
        ssize_t n;
        if (own) {
            n = write(s.own, data, len);
        } else {
            pollfd p = {s.fd, POLLOUT, 0};
            int ready = poll(&p, 1, 0);
            if (ready < 0 && errno == EINTR) continue;
            // An error or a hang-up is left for the write to report (a pipe without a reader
            // raises SIGPIPE there, which ends the run).
            if (ready <= 0 || !(p.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL))) return 0;
            n = write(s.fd, data, len < PIPE_BUF ? len : PIPE_BUF);
        }
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return errno == EAGAIN ? 0 : -1;
    }
}

// Writes what the backlog holds, as far as the stream takes it now.
void drain(console_stream &s) {
    while (s.pending > 0) {
        ssize_t n = write_some(s, s.backlog, s.pending);
        if (n < 0) s.pending = 0;  // the stream is broken: what waited is lost
        if (n <= 0) break;
        s.pending -= static_cast<size_t>(n);
        memmove(s.backlog, s.backlog + n, s.pending);
    }
    if (s.pending == 0) s.dropping = false;
}

// One whole message: out at once if the stream takes it, else into the backlog behind what
// waits there, else dropped.
void put(console_stream &s, const char *data, size_t len) {
    drain(s);
    size_t done = 0;
    while (s.pending == 0 && done < len) {
        ssize_t n = write_some(s, data + done, len - done);
        if (n < 0) return;  // a failed write is ignored, as the printers always did
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    if (done == len) return;
    size_t rest = len - done;
    if (s.pending + rest <= backlog_capacity) {
        memcpy(s.backlog + s.pending, data + done, rest);
        s.pending += rest;
        return;
    }
    if (s.dropping) return;
    s.dropping = true;
    if (&s == &out_stream)
        WARNX("Standard output is not being read: lines are dropped there until it is");
}

// Formats head, the message and tail into one piece and puts it on the stream. Returns the
// message's own printf length.
int emit(console_stream &s, const char *head, const char *fmt, va_list ap, const char *tail) {
    char local[4096];
    va_list ap2;
    va_copy(ap2, ap);
    int body = vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (body < 0) return body;
    size_t h = strlen(head), t = strlen(tail);
    size_t total = h + static_cast<size_t>(body) + t;
    char *out = total < sizeof local ? local : static_cast<char *>(malloc(total + 1));
    if (!out) return -1;
    memcpy(out, head, h);
    vsnprintf(out + h, static_cast<size_t>(body) + 1, fmt, ap);
    memcpy(out + h + body, tail, t);
    put(s, out, total);
    if (out != local) free(out);
    return body;
}

}  // namespace

void initial_setup() {
    // A descriptor 0, 1 or 2 closed at start would be handed to the next open: the log would
    // receive progress messages or trace lines, the port the data lines. /dev/null takes it.
    for (int d = 0; d <= 2; ++d) {
        if (fcntl(d, F_GETFD) >= 0 || errno != EBADF) continue;
        int null = open("/dev/null", O_RDWR | O_NOCTTY);
        if (null >= 0 && null != d) {
            dup2(null, d);
            close(null);
        }
    }
    green = isatty(STDOUT_FILENO) ? g_pr_ : p_pr_;
    _WARN = isatty(STDERR_FILENO) ? r_WARN : s_WARN;
    err_terminal = isatty(STDERR_FILENO);
    open_own(out_stream);
    open_own(err_stream);
    // The help screen still goes through stdio: line-buffered, so that a pipe or a file
    // receives it line by line.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    setlocale(LC_ALL, "");
    setlocale(LC_NUMERIC, "C");  // "." in the log and in -t, whatever the user's locale
}

void console_out(const char *data, size_t len) { put(out_stream, data, len); }

void console_flush() {
    drain(out_stream);
    drain(err_stream);
}

const char *terminal_safe(const char *text) {
    if (!err_terminal) return text;
    // Control bytes (C0 but line feed and tab, DEL, C1) would reach the operator's terminal as
    // commands (clear the screen, set the title, hide text): shown as \xHH instead.
    size_t o = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
         *p && o + 5 < sizeof safe_text; ++p) {
        bool control = (*p < 0x20 && *p != '\n' && *p != '\t') || (*p >= 0x7f && *p <= 0x9f);
        if (control) {
            o += static_cast<size_t>(snprintf(safe_text + o, 5, "\\x%02x", *p));
        } else {
            safe_text[o++] = static_cast<char>(*p);
        }
    }
    safe_text[o] = '\0';
    return safe_text;
}

int g_pr_(const char *fmt, ...) {
    // One piece, the reset sequence included: nothing of a message waits in a buffer that an
    // end by a signal would throw away (the terminal would stay bold green).
    va_list ap;
    va_start(ap, fmt);
    int n = emit(out_stream, seq_positive, fmt, ap, seq_reset);
    va_end(ap);
    return n;
}

int p_pr_(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = emit(out_stream, "", fmt, ap, "");
    va_end(ap);
    return n;
}

// A warning in one piece: `before`, the message (with globErr set, as vwarn writes it:
// "progname: message: system text\n"), `after`. errno is left 0 after a system error.
static int warning(const char *before, const char *fmt, va_list ap, const char *after) {
    char head[128], tail[512];
    if (globErr == 0) {
        snprintf(head, sizeof head, "%s", before);
        snprintf(tail, sizeof tail, "%s", after);
    } else {
        snprintf(head, sizeof head, "%s%s: ", before, program_invocation_short_name);
        snprintf(tail, sizeof tail, ": %s\n%s", strerror(globErr), after);
    }
    int n = emit(err_stream, head, fmt, ap, tail);
    if (globErr != 0) {
        errno = 0;
        return 0;
    }
    return n;
}

int r_WARN(const char *fmt, ...) {
    char after[32];
    snprintf(after, sizeof after, "%s\n", seq_reset);
    va_list ap;
    va_start(ap, fmt);
    int n = warning(seq_warning, fmt, ap, after);
    va_end(ap);
    return n;
}

int s_WARN(const char *fmt, ...) {
    char before[64], after[64];
    snprintf(before, sizeof before, "\n%s\n", separator_line);
    snprintf(after, sizeof after, "\n%s\n\n", separator_line);
    va_list ap;
    va_start(ap, fmt);
    int n = warning(before, fmt, ap, after);
    va_end(ap);
    return n;
}

ssize_t write_all(int fd, const char *data, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

void trace_line(const char *func, const char *file, int line, const char *fmt, ...) {
    // The whole line goes out in one piece, so that another process writing to the same stream
    // cannot cut into it.
    int saved_errno = errno;
    char head[512];
    snprintf(head, sizeof head, "%s%s (%s, line %d): ", seq_reset, func, file, line);
    va_list ap;
    va_start(ap, fmt);
    emit(err_stream, head, fmt, ap, "\n");
    va_end(ap);
    errno = saved_errno;
}

double dtime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_usec) / 1000000.0 + static_cast<double>(tv.tv_sec);
}

double mono_time() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_until(double deadline) {
    // NaN, or a deadline that has passed: no wait. A deadline beyond what time_t holds (an
    // infinite or enormous poll period) is never reached: sleep until a signal ends the run.
    // Converting such a double to time_t would be undefined.
    if (!(deadline > 0)) return;
    struct timespec ts;
    if (deadline >= 0x1p62) {
        ts.tv_sec = std::numeric_limits<time_t>::max();
        ts.tv_nsec = 0;
    } else {
        ts.tv_sec = static_cast<time_t>(deadline);
        ts.tv_nsec = static_cast<long>((deadline - static_cast<double>(ts.tv_sec)) * 1e9);
        if (ts.tv_nsec >= 1000000000L) {
            ts.tv_sec += 1;
            ts.tv_nsec -= 1000000000L;
        }
        if (ts.tv_nsec < 0) ts.tv_nsec = 0;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void *my_alloc(size_t count, size_t size) {
    void *p = calloc(count, size);
    if (!p) ERR(9, "malloc");
    return p;
}
