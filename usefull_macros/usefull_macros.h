// Console output, diagnostics and the serial port: the utilities every module of templog uses.
//
// Principles of operation
// - Messages: `initial_setup` decides once, by whether each stream is a terminal, how messages
//   look. `green` writes progress messages to standard output (coloured on a terminal),
//   `_WARN` writes warnings to standard error (coloured on a terminal, framed by lines of
//   asterisks otherwise). Whoever calls `_WARN` sets `globErr` immediately before: 0 for a
//   plain warning, `errno` for a warning that carries the system's error text. The printers
//   read `globErr` and never clear it. The macros WARNX/WARN/ERRX/ERR below are the three
//   reporting forms: plain warning, warning with the system error, fatal error.
// - Trace lines (`TRACE`) always go to standard error, each in one write, whatever the streams.
// - Neither console stream can hold the run up. Everything for standard output (progress
//   messages, data lines through `console_out`) and for standard error (warnings, trace
//   lines) goes out as one whole piece when the stream has room; what it cannot take at once
//   waits in a bounded backlog (64 KiB a stream) and goes out first at the next write, or as
//   soon as the stream takes bytes again while the program waits in `sleep_until`; a piece
//   that no longer fits is dropped, and the first drop on standard output is warned about on
//   standard error. No shared descriptor is ever made non-blocking, and only a terminal's
//   slave side is opened again (for a non-blocking description of its own).
// - Clocks: `dtime` is the wall clock (for time stamps); `mono_time` is the monotonic clock,
//   the one every interval of the program is measured on, so that a step of the wall clock
//   cannot stretch or cut a wait.
// - Serial port: one port at a time. `tty_init` opens it for exclusive use in raw 8-bit mode and
//   keeps the settings the device had; `restore_tty` puts them back and closes it. Nothing else
//   changes the device. Failures while opening or configuring end the run through `signals`;
//   read and write failures are returned to the caller.
//
// The program supplies `signals(status)`, the one exit path; every fatal error here ends in it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// The exit path of the program: puts everything back and ends with `status`. Never returns.
[[noreturn]] void signals(int status);

// printf-like printer; the result is the printf result and nobody uses it.
typedef int (*printer_fn)(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

extern printer_fn green;  // positive messages, standard output; null until initial_setup
extern printer_fn _WARN;  // warnings, standard error; null until initial_setup
extern int globErr;       // errno to report with the next warning, 0 for none

// ECMA-48 sequences of the printers.
inline constexpr char seq_warning[] = "\033[1;31;40m";   // bold red on black
inline constexpr char seq_positive[] = "\033[1;32;40m";  // bold green on black
inline constexpr char seq_reset[] = "\033[0;0;0m";
inline constexpr char separator_line[] = "****************************************";

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (before anything else is
// opened, so that neither the log nor the port can take their place), chooses the printers,
// sets up the console streams (see above; stdio's standard output, left to the help screen, is
// line-buffered) and sets the locale: everything from the environment, but numbers always
// with the "C" rules. Must run before any printer is used; may run again to reclassify the
// streams.
void initial_setup();

int g_pr_(const char *fmt, ...) __attribute__((format(printf, 1, 2)));   // green on a terminal
int p_pr_(const char *fmt, ...) __attribute__((format(printf, 1, 2)));   // plain otherwise
int r_WARN(const char *fmt, ...) __attribute__((format(printf, 1, 2)));  // red on a terminal
int s_WARN(const char *fmt, ...) __attribute__((format(printf, 1, 2)));  // framed by asterisks

// The three reporting forms.
#define WARNX(...)          \
    do {                    \
        globErr = 0;        \
        _WARN(__VA_ARGS__); \
    } while (0)
#define WARN(...)           \
    do {                    \
        globErr = errno;    \
        _WARN(__VA_ARGS__); \
    } while (0)
#define ERRX(status, ...)   \
    do {                    \
        WARNX(__VA_ARGS__); \
        signals(status);    \
    } while (0)
#define ERR(status, ...)   \
    do {                   \
        WARN(__VA_ARGS__); \
        signals(status);   \
    } while (0)

// Puts `len` bytes on standard output as one piece, never waiting for the stream (see above).
void console_out(const char *data, size_t len);

// Writes out what the console backlogs hold, as far as the streams take it now.
void console_flush();

// `text` as it may be shown on standard error: unchanged when standard error is not a
// terminal; on a terminal, C0 controls other than line feed and tab, DEL, C1 controls and every
// byte that is not part of well-formed UTF-8 as \xHH, so that a device cannot send commands to
// the operator's terminal; well-formed UTF-8 text stays as it is. Holds 1,024 bytes of any
// kind whole. The result lives until the next call.
const char *terminal_safe(const char *text);

// A source file's name with its module, the folder that holds it ("term/calib.cpp"), from its
// path, computed at compile time: a filter on a module's trace lines keeps working whichever
// file of the module a function lives in.
constexpr const char *source_name(const char *path) {
    const char *name = path, *module = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/') {
            module = name;
            name = p + 1;
        }
    return module;
}

// Writes "\033[0;0;0m<func> (<module>/<file>, line <line>): <message>\n" to standard error in one
// write.
void trace_line(const char *func, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define TRACE(...) trace_line(__func__, source_name(__FILE__), __LINE__, __VA_ARGS__)
// The same, naming the operation `func` (for a helper or a lambda, whose own name would be
// meaningless to the reader of the trace).
#define TRACE_AS(func, ...) trace_line(func, source_name(__FILE__), __LINE__, __VA_ARGS__)

// Writes all `len` bytes of `data` to `fd`, resuming after short writes and signals. Returns
// `len`, or -1 with errno set (EIO when the descriptor takes nothing).
ssize_t write_all(int fd, const char *data, size_t len);

double dtime();      // wall clock, seconds since the Unix epoch, microsecond resolution
double mono_time();  // monotonic clock, seconds; for measuring intervals only

// Sleeps until the monotonic clock reads `deadline` (seconds, as mono_time gives it). Meanwhile a
// console stream that holds a backlog is watched, and what waited goes out once it takes bytes.
void sleep_until(double deadline);

// Zeroed memory for `count` elements of `size` bytes; never null (fatal "malloc", status 9).
void *my_alloc(size_t count, size_t size);

// ---- Serial port ----

inline constexpr double read_wait_s = 0.05;  // longest wait of one read_tty call

// The termios speed code of a baud rate such as 115200; fatal "Wrong speed value: %d!"
// (status 9) for a rate that is not in the table.
uint32_t conv_spd(int baud);

// Opens `comdev` if no port is open yet (exclusive: TIOCEXCL against later opens, and an
// flock that other serial tools honour; raw 8-bit), then applies raw settings at
// `speed_code`, built from the settings saved at the first open: the legacy termio record,
// then, through the full termios record, hardware flow control (CRTSCTS), mark/space parity
// (CMSPAR) and a separate input speed off, should the device have had them. Input that waited
// on the line before the open is dropped (once, at the open). Returns only with the port
// ready; every failure is fatal: "comdev == NULL" (11), "Can't open port %s" (2),
// "Can't get settings" (2), "Can't do exclusive open" (2), "Can't set settings" (2).
void tty_init(const char *comdev, uint32_t speed_code);

// Waits up to 50 ms for input and reads at most `size` bytes. Returns the count, or 0 when
// nothing was read (time-out, closed port, end of file, error). A call that reads nothing
// always lasts the full 50 ms, so that a caller looping on it never spins.
size_t read_tty(char *buffer, size_t size);

// Whether the last read_tty found the line gone: end of file or a read error other than "no
// data yet" (a hang-up, an unplugged adapter). A reply cut off that way is not a whole reply.
bool tty_lost();

// Writes all `length` bytes at once: 0 on success, 1 otherwise ("Write error!" with the system
// error, except when no port is open, which fails silently).
int write_tty(const char *data, size_t length);

// Puts the saved settings back (the high flag bits too) and closes the port, if one is open;
// otherwise nothing.
// Uses only ioctl and close, so the exit path may call it from a signal handler.
void restore_tty();
