// Message printers, trace lines, the console streams, clocks and the allocation wrapper.
#include "usefull_macros.h"

#include <algorithm>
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
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// Whether `fd` is the slave side of a terminal, the only kind of terminal that may be opened
// again through /proc/self/fd: the master side of a pseudo-terminal reopened that way is
// /dev/ptmx, which makes a new pseudo-terminal (with the same device number 5:2, so no later
// check would notice), and everything written to it would be lost.
bool terminal_slave(int fd, const struct stat &st) {
    if (!isatty(fd) || !S_ISCHR(st.st_mode)) return false;
    unsigned int pty_number;
    if (ioctl(fd, TIOCGPTN, &pty_number) == 0) return false;  // a Unix 98 pseudo-terminal master
    unsigned int ma = major(st.st_rdev), mi = minor(st.st_rdev);
    if (ma == 5 && mi == 2) return false;  // /dev/ptmx itself
    if (ma == 2) return false;             // a BSD pseudo-terminal master
    return true;
}

void open_own(console_stream &s) {
    if (s.own >= 0) close(s.own);
    s.own = -1;
    s.pending = 0;
    s.dropping = false;
    struct stat st;
    if (fstat(s.fd, &st) != 0 || !terminal_slave(s.fd, st)) return;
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

namespace {

// The length of the well-formed UTF-8 sequence at `p` (1 to 4 bytes), or 0 when the bytes
// there are none: a stray continuation byte, an overlong form, a surrogate, a code point past
// U+10FFFF, a sequence cut short (by the NUL at the end too).
size_t utf8_length(const unsigned char *p) {
    auto in = [](unsigned char c, unsigned char lo, unsigned char hi) {
        return c >= lo && c <= hi;
    };
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    // The range of the second byte depends on the first; every later byte is 80..BF.
    unsigned char lo = 0x80, hi = 0xbf;
    size_t n;
    if (in(c, 0xc2, 0xdf)) {
        n = 2;
    } else if (in(c, 0xe0, 0xef)) {
        n = 3;
        if (c == 0xe0) lo = 0xa0;  // shorter forms are overlong
        if (c == 0xed) hi = 0x9f;  // ED A0..BF would be surrogates
    } else if (in(c, 0xf0, 0xf4)) {
        n = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;  // beyond U+10FFFF
    } else {
        return 0;
    }
    if (!in(p[1], lo, hi)) return 0;
    for (size_t i = 2; i < n; ++i)
        if (!in(p[i], 0x80, 0xbf)) return 0;
    return n;
}

// `text` with every line that is exactly the separator line (a reply cannot pass for a
// warning's frame) changed to begin with \x2a; `text` itself when there is none.
const char *without_separator_lines(const char *text) {
    constexpr size_t stars = sizeof separator_line - 1;
    auto separator_at = [](const char *p) {
        return strncmp(p, separator_line, stars) == 0 && (p[stars] == '\n' || p[stars] == '\0');
    };
    bool any = false;
    for (const char *line = text; !any; ++line) {  // ++line: past the line feed
        any = separator_at(line);
        line = strchr(line, '\n');
        if (!line) break;
    }
    if (!any) return text;
    size_t o = 0;
    for (const char *p = text; *p && o + 4 < sizeof safe_text;) {
        bool line_start = p == text || p[-1] == '\n';
        if (line_start && separator_at(p)) {
            memcpy(safe_text + o, "\\x2a", 4);
            o += 4;
            ++p;
        } else {
            safe_text[o++] = *p++;
        }
    }
    safe_text[o] = '\0';
    return safe_text;
}

}  // namespace

const char *terminal_safe(const char *text) {
    // Not a terminal: the bytes as they came, but for the separator lines. Whatever reads the
    // stream (the service's journal filter) can then tell a warning's frame, which only the
    // warning printer writes, from the text of a reply inside a trace line.
    if (!err_terminal) return without_separator_lines(text);
    // Controller bytes would reach the operator's terminal as commands (clear the screen, set
    // the title, hide text): C0 controls but line feed and tab, DEL, the C1 controls U+0080 to
    // U+009F, and every byte that is not part of well-formed UTF-8 (a lone 0x9b is CSI to an
    // 8-bit terminal) are shown as \xHH. Well-formed UTF-8 text ("Kühlraum", "€")
    // stays as it is. A unit that does not fit whole any more ends the text.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    size_t o = 0;
    while (*p) {
        size_t n = utf8_length(p);
        bool c1 = n == 2 && p[0] == 0xc2 && p[1] <= 0x9f;
        bool control = n == 1 && ((*p < 0x20 && *p != '\n' && *p != '\t') || *p == 0x7f);
        if (n == 0 || c1 || control) {
            size_t count = c1 ? 2 : 1;
            if (o + 4 * count >= sizeof safe_text) break;
            for (size_t i = 0; i < count; ++i, ++p)
                o += static_cast<size_t>(snprintf(safe_text + o, 5, "\\x%02x", *p));
        } else {
            if (o + n >= sizeof safe_text) break;
            memcpy(safe_text + o, p, n);
            o += n;
            p += n;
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

namespace {

// The monotonic clock's reading `t` as a time for clock_nanosleep. A time beyond what time_t
// holds (an infinite or enormous poll period) becomes the largest one, which is never reached:
// converting such a double to time_t would be undefined.
struct timespec clock_time(double t) {
    struct timespec ts;
    if (t >= 0x1p62) {
        ts.tv_sec = std::numeric_limits<time_t>::max();
        ts.tv_nsec = 0;
        return ts;
    }
    ts.tv_sec = static_cast<time_t>(t);
    ts.tv_nsec = static_cast<long>((t - static_cast<double>(ts.tv_sec)) * 1e9);
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    if (ts.tv_nsec < 0) ts.tv_nsec = 0;
    return ts;
}

void nap_until(double t) {
    struct timespec ts = clock_time(t);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

constexpr double no_progress_pause_s = 0.05;  // after a stream reported room but took nothing

}  // namespace

void sleep_until(double deadline) {
    // NaN, or a deadline that has passed: no wait.
    if (!(deadline > 0)) return;
    // While a console stream holds a backlog, the wait watches that stream: the moment it
    // takes bytes again (a terminal started with Ctrl-Q, a pipe read again) what waited goes
    // out, not only with the next message, which may be a whole poll period away.
    for (;;) {
        console_stream *waiting[2];
        pollfd p[2];
        nfds_t n = 0;
        for (console_stream *s : {&out_stream, &err_stream}) {
            if (s->pending == 0) continue;
            waiting[n] = s;
            p[n] = {s->fd, POLLOUT, 0};
            ++n;
        }
        double left = deadline - mono_time();
        if (n == 0 || !(left > 0)) break;
        int wait_ms = left >= INT_MAX / 1000.0 ? INT_MAX : static_cast<int>(left * 1000) + 1;
        int ready = poll(p, n, wait_ms);
        if (ready < 0 && errno != EINTR)
            nap_until(std::min(deadline, mono_time() + no_progress_pause_s));
        if (ready <= 0) continue;  // time-out (the deadline is checked again), or a signal
        bool progress = false;
        for (nfds_t i = 0; i < n; ++i) {
            if (!p[i].revents) continue;
            size_t before = waiting[i]->pending;
            drain(*waiting[i]);  // a stream that fails loses its backlog and is not watched again
            progress |= waiting[i]->pending != before;
        }
        // Room reported but nothing taken (a terminal with too little room for a piece): no
        // spinning, a short pause before the next look.
        if (!progress) nap_until(std::min(deadline, mono_time() + no_progress_pause_s));
    }
    nap_until(deadline);
}

void *my_alloc(size_t count, size_t size) {
    void *p = calloc(count, size);
    if (!p) ERR(9, "malloc");
    return p;
}
