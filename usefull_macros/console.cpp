// Message printers, trace lines, clocks and the allocation wrapper.
#include "usefull_macros.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

printer_fn green = nullptr;
printer_fn _WARN = nullptr;
int globErr = 0;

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
    green = isatty(STDOUT_FILENO) ? g_pr_ : printf;
    _WARN = isatty(STDERR_FILENO) ? r_WARN : s_WARN;
    // A data line must reach a pipe or a file the moment it is printed, and no complete line
    // may sit in the buffer when a signal ends the process.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    setlocale(LC_ALL, "");
    setlocale(LC_NUMERIC, "C");  // "." in the log and in -t, whatever the user's locale
}

int g_pr_(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs(seq_positive, stdout);
    int n = vprintf(fmt, ap);
    fputs(seq_reset, stdout);
    va_end(ap);
    return n;
}

// The warning body: the message alone, or, with globErr set, vwarn's
// "progname: message: system text\n". errno is left 0 afterwards.
static int warning_body(const char *fmt, va_list ap) {
    if (globErr == 0) return vfprintf(stderr, fmt, ap);
    errno = globErr;
    vwarn(fmt, ap);
    errno = 0;
    return 0;
}

int r_WARN(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs(seq_warning, stderr);
    int n = warning_body(fmt, ap);
    fprintf(stderr, "%s\n", seq_reset);
    va_end(ap);
    return n;
}

int s_WARN(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "\n%s\n", separator_line);
    int n = warning_body(fmt, ap);
    fprintf(stderr, "\n%s\n", separator_line);
    fputc('\n', stderr);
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
    // The whole line is formatted first and written at once, so that another process writing
    // to the same stream cannot cut into it. Lines of the polling loop fit the local buffer.
    char local[4096];
    int saved_errno = errno;
    int head = snprintf(local, sizeof local, "%s%s (%s, line %d): ", seq_reset, func, file, line);
    if (head < 0) return;
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int body = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (body < 0) {
        va_end(ap2);
        return;
    }
    size_t total = static_cast<size_t>(head) + static_cast<size_t>(body) + 1;  // + '\n'
    char *out = local;
    if (total + 1 > sizeof local) {
        out = static_cast<char *>(malloc(total + 1));
        if (!out) {
            va_end(ap2);
            return;
        }
        snprintf(out, total + 1, "%s%s (%s, line %d): ", seq_reset, func, file, line);
    }
    vsnprintf(out + head, total + 1 - static_cast<size_t>(head), fmt, ap2);
    va_end(ap2);
    out[total - 1] = '\n';
    write_all(STDERR_FILENO, out, total);
    if (out != local) free(out);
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
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(deadline);
    ts.tv_nsec = static_cast<long>((deadline - static_cast<double>(ts.tv_sec)) * 1e9);
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    if (ts.tv_nsec < 0) ts.tv_nsec = 0;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void *my_alloc(size_t count, size_t size) {
    void *p = calloc(count, size);
    if (!p) ERR(9, "malloc");
    return p;
}
