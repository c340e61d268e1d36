// templog, the temperature logger: run configuration, exit path, the controller's command link,
// calibration and conversion, the polling loop and the log.
//
// Principles of operation
// - `main` runs one straight sequence: console set-up, signal dispositions, `parse_args`,
//   `create_log` (only with an output file), `conv_spd`, `try_connect`, `begin_logging`.
//   It never returns.
// - Every fatal error is reported where it happens and ends in `signals(status)`, which closes
//   the log, puts the port's settings back and exits. Every signal whose default action would
//   end the process ends the run the same way through `on_signal`, with the signal's number as
//   the status; the handler uses only async-signal-safe calls, and the handled signals are
//   blocked on the way out, so that a second one cannot change the status. Every message is
//   written out whole when it is made, so nothing complete waits in a buffer when it runs.
// - The log holds whole lines only (a failed line is cut back out), is appended to and locked
//   for as long as the run lasts; standard output never holds up polling or the log.
// - The controller speaks one-letter commands ("I\n", "R\n", "C\n", "T\n"); a reply is all that
//   arrives until the line has been quiet for 0.5 s, at most 1024 bytes, kept in `buf`.
// - `K` holds each sensor's five calibration coefficients; a row is complete when all five are
//   nonzero. Nothing ever clears it.
// - Every interval (reply silence, poll period) is measured on the monotonic clock; the data
//   line's time stamp is Unix time.
// - A data line is written to the log first, then to standard output: a signal that ends the
//   run between the two writes can leave a line in the log that standard output lacks, never a
//   line on standard output that the log lacks.
// - A "T\n" that cannot be written (the adapter was pulled out) is handled like a silent
//   controller: the handshake that follows fails too and the run ends through the exit path,
//   instead of retrying for ever.
// - The declarations under "Internal to the logger" exist for the tests and the fuzz targets;
//   the program itself uses them only inside its own modules.
#pragma once

#include "usefull_macros.h"

#include <cstddef>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <string_view>
#include <sys/types.h>

// ---- Run configuration and exit ----

struct run_params {
    const char *device;   // serial device path
    int speed;            // baud rate, e.g. 115200
    double poll_time;     // seconds from the start of one poll to the start of the next
    const char *logfile;  // log file path, or null for none
    int rewrite;          // nonzero: an existing log file is emptied; zero: refused
    int nfree;            // number of free command-line arguments
    char **free_args;     // heap copies of the free arguments, in order, or null
};

extern run_params G;               // filled once by parse_args
extern const run_params Gdefault;  // /dev/ttyUSB0, 115200, 5 s, no log file
// The log file descriptor, -1 while none is open; read by the signal handler.
extern volatile sig_atomic_t fd;

// Step 2 of main. Every signal whose default action ends the process (SIGTERM, SIGINT,
// SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, the real-time signals and the rest) is handled
// by `on_signal`; SIGHUP, SIGTSTP, SIGTTOU and SIGXFSZ are ignored.
void set_signal_dispositions();

// The exit path (declared in usefull_macros.h): blocks the handled signals, closes the log,
// restores the port, exit(status).
// The handler of the ending signals: the same, with async-signal-safe calls only, and the
// signal's number as exit status; the other handled signals wait while it runs.
void on_signal(int sig);

// Holds the handled signals back (the old mask into `saved`), and lets them through again.
void block_exit_signals(sigset_t *saved);
void restore_signal_mask(const sigset_t *saved);

// Reads the command line into G. Ends the process with status 255 for -h/--help and for every
// error of the user (after help on standard output).
run_params *parse_args(int argc, char **argv);

// ---- Command link ----

inline constexpr size_t reply_capacity = 1024;   // bytes of a reply that are kept
inline constexpr double reply_silence_s = 0.5;   // quiet time that ends a reply

extern char buf[reply_capacity + 1];  // the last reply, NUL-terminated; also the output line

// Collects one reply into buf; its length, 0 when nothing came or the line was lost while it came
// (a cut-off reply is no reply). Lasts at least 0.5 s.
size_t read_string();

// Sends the two bytes of `command` (a letter and "\n"). With `check_answer`, reads the reply
// and checks the echo: exactly two bytes, the first the command's letter. 1 on success, 0 on
// failure (a failed write, or a wrong or missing echo).
int send_command(const char *command, int check_answer);

// Scans `line` as sscanf would with a format of literal characters, "%c" (the very next
// character, blanks included) and "%d" (optional white space and sign, decimal digits,
// anything after ignored). Returns the number of fields stored, or -1 when the line ends before
// the first field. Unlike sscanf, a number outside the 32-bit range does not convert (the count
// stops before it). `chars` receives the %c fields in order, `number` the %d field.
int scan_fields(std::string_view line, std::string_view format, char *chars, int32_t *number);

// Calls visit(line) for each line of the NUL-terminated `text`, in place: each '\n' that ends
// a line becomes a NUL, so every line seen is NUL-terminated. The last line needs no '\n'; a
// text ending in '\n' yields no further empty line.
template <class Visit>
void for_each_line(char *text, Visit &&visit) {
    char *line = text;
    for (;;) {
        char *nl = strchr(line, '\n');
        if (nl) *nl = '\0';
        visit(std::string_view(line, nl ? static_cast<size_t>(nl - line) : strlen(line)));
        if (!nl || nl[1] == '\0') return;
        line = nl + 1;
    }
}

// ---- Calibration and conversion ----

extern uint16_t K[2][5];  // K[sensor][coefficient]; all zero at start

// True when all five coefficients of the sensor's row are nonzero.
bool row_complete(int sensor);

// Sends "C\n" and applies the reply to K. Returns how many rows are complete afterwards, or 0
// when nothing came (K untouched). Announces each complete row with "Found sensor number %d".
int get_coefficients();

// Degrees from a raw reading of sensor 0 or 1, with that sensor's row of K as it stands.
double gettemp(int32_t raw, int sensor);

// ---- Connection, polling loop and log ----

// Opens the log file (0644): created anew, or with `rewrite` emptied if it exists. Fatal
// "open(%s) failed" (status 9) otherwise.
int create_log(const char *path, int rewrite);

// Opens the port, runs the I/R handshake and up to ten calibration tries one second apart.
// Returns once a sensor is calibrated (or at once for a null device); otherwise fatal.
void try_connect(const char *device, uint32_t speed_code);

// Polls every `poll_time` seconds for ever, printing and logging one line per poll that has a
// reading. Ends only through signals: status 9 when the controller cannot be revived.
[[noreturn]] void begin_logging(int logfd, double poll_time);

// ---- Internal to the logger, public for its tests and fuzz targets ----

// Applies a calibration reply (NUL-terminated, split in place) to K, line by line, with a trace
// line for each; lines that are not "K<sensor 0|1><index 0..4>=<number>" change nothing.
void apply_calibration_reply(char *text);

// The raw readings of a reply to "T\n" (NUL-terminated, split in place): raw[s] is the last
// "T<s>=<number>" line of sensor s, 0 when there is none.
void parse_readings(char *text, int32_t raw[2]);

// The values of a reply to "T\n" (split in place): false when neither sensor has a reading.
// Otherwise value[s] is sensor s's reading in degrees, converted with its row of K (fetched
// afresh with get_coefficients, which overwrites buf, while the row is incomplete), or -300
// when the sensor has no reading or no calibration could be had.
bool convert_reading(char *text, double value[2]);

// The data line "<stamp>\t<value 0>\t<value 1>\n", values with four decimals, into `out`;
// the snprintf result.
int format_data_line(char *out, size_t size, time_t stamp, const double value[2]);

// Writes all of `s` to `logfd`, resuming short writes and retrying after signals. Returns the
// bytes written or -1. A failure is warned about once, until a write succeeds again; a log file
// deleted under the run (no name left) is warned about once.
ssize_t write_log(int logfd, const char *s);
