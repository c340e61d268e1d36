// The log file, the connection with its handshake and calibration tries, and the polling loop.
#include "term.h"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int calibration_tries = 10;
constexpr char exit_notice[] = "\nExit on communication error\n";
constexpr double no_value = -300.0;  // a sensor without a converted value

bool log_failing = false;  // a log write failed and no write has succeeded since
bool log_unlinked = false;  // the log file's last name was found gone (warned once)

// Wakes the controller: "I\n", then "R\n", each echoed. "R\n" is sent only after "I\n" worked.
bool handshake() { return send_command("I\n", 1) && send_command("R\n", 1); }

// The controller cannot be revived: notice in the log, then status 9.
[[noreturn]] void communication_failure(int logfd) {
    if (logfd >= 0) write_log(logfd, exit_notice);
    ERRX(9, "Communications problem!");
}

// Converts the reply in buf and prints and logs one line, if it holds a reading.
void log_reading(int logfd) {
    double value[2];
    if (!convert_reading(buf, value)) return;
    format_data_line(buf, reply_capacity, time(nullptr), value);
    if (logfd >= 0) write_log(logfd, buf);  // the log first, then standard output
    console_out(buf, strlen(buf));  // never waits for standard output
}

}  // namespace

void parse_readings(char *text, int32_t raw[2]) {
    raw[0] = raw[1] = 0;
    for_each_line(text, [raw](std::string_view line) {
        char sensor;
        int32_t value;
        if (scan_fields(line, "T%c=%d", &sensor, &value) == 2 && (sensor == '0' || sensor == '1'))
            raw[sensor - '0'] = value;  // a later line for the same sensor wins
    });
}

bool convert_reading(char *text, double value[2]) {
    int32_t raw[2];
    parse_readings(text, raw);
    if (raw[0] == 0 && raw[1] == 0) return false;
    for (int sensor = 0; sensor < 2; ++sensor) {
        value[sensor] = no_value;
        // A fresh fetch reads into buf, which holds nothing needed any more.
        if (raw[sensor] != 0 && (row_complete(sensor) || get_coefficients()))
            value[sensor] = gettemp(raw[sensor], sensor);
    }
    return true;
}

int format_data_line(char *out, size_t size, time_t stamp, const double value[2]) {
    // long long, not ssize_t: on 32-bit ARM ssize_t has 32 bits, time_t 64.
    return snprintf(out, size, "%lld\t%.4f\t%.4f\n", static_cast<long long>(stamp), value[0],
                    value[1]);
}

namespace {

// 0 when `rewrite` may open the path: a name that does not exist yet, or a regular file.
// Otherwise the error that refuses it. A symbolic link is never followed (it could point
// anywhere), and a FIFO, a device or a directory is never opened (a FIFO without a reader
// would hang the open).
int unfit_for_rewrite(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : errno;
    if (S_ISREG(st.st_mode)) return 0;
    if (S_ISLNK(st.st_mode)) return ELOOP;  // what O_NOFOLLOW reports
    if (S_ISDIR(st.st_mode)) return EISDIR;
    return EINVAL;
}

}  // namespace

int create_log(const char *path, int rewrite) {
    // Never O_TRUNC: the file is emptied only once this process holds its lock, so that a
    // second logger pointed at a running one's log leaves it untouched. O_APPEND, so that a
    // log emptied under the logger (": > log", logrotate's copytruncate) goes on at its new
    // end instead of the old offset, which would leave a hole of NUL bytes. O_NONBLOCK only
    // so that a FIFO put in place after the check cannot hang the open.
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK |
                (rewrite ? 0 : O_EXCL);
    int d = -1;
    int refused = rewrite ? unfit_for_rewrite(path) : 0;
    if (!refused) {
        do {
            d = open(path, flags, 0644);
        } while (d < 0 && errno == EINTR);
        if (d < 0) refused = errno;
    }
    struct stat st;
    if (!refused && (fstat(d, &st) != 0 || !S_ISREG(st.st_mode))) refused = EINVAL;
    if (!refused && flock(d, LOCK_EX | LOCK_NB) != 0) refused = errno;  // another logger's
    if (!refused) {
        fcntl(d, F_SETFL, O_APPEND);
        if (rewrite && ftruncate(d, 0) != 0) refused = errno;
    }
    if (refused) {
        if (d >= 0) close(d);
        errno = refused;
        ERR(9, "open(%s) failed", path);
    }
    TRACE("%s opened", path);
    return d;
}

ssize_t write_log(int logfd, const char *s) {
    // A line is all or nothing: after a failed or short write (a full disk, the file-size
    // limit) the file is cut back to where the line began, so that the next line starts clean.
    // The exit signals wait meanwhile, so that no end of the run falls between the two.
    sigset_t saved;
    block_exit_signals(&saved);
    struct stat st;
    bool known = fstat(logfd, &st) == 0;
    off_t start = known ? st.st_size : -1;
    if (known && st.st_nlink == 0 && !log_unlinked) {
        // Deleted under the logger (an rm, a cleaner): the lines still go to the open file,
        // which nobody can find any more and which vanishes when the run ends.
        log_unlinked = true;
        WARNX("The log file was deleted: its lines are lost when templog ends");
    }
    ssize_t n = write_all(logfd, s, strlen(s));
    if (n < 0) {
        int error = errno;
        if (start >= 0 && fstat(logfd, &st) == 0 && st.st_size > start &&
            ftruncate(logfd, start) != 0) {
            // An append-only file cannot be cut; the part stays, nothing more can be done.
        }
        errno = error;
        // One warning per run of failures, not one per poll.
        if (!log_failing) WARN("Can't write to the log file");
        log_failing = true;
    } else {
        log_failing = false;
    }
    restore_signal_mask(&saved);
    return n;
}

void try_connect(const char *device, uint32_t speed_code) {
    if (!device) return;
    tty_init(device, speed_code);
    green("Connected to %s, try to get coefficients\n", device);
    if (!handshake()) ERRX(9, "Can't do communications!");
    for (int i = 0; i < calibration_tries; ++i) {
        green("Try %d\n", i);
        if (get_coefficients()) return;
        sleep_until(mono_time() + 1);  // what a stopped console held back goes out meanwhile
    }
    ERRX(9, "No sensors found!");
}

void begin_logging(int logfd, double poll_time) {
    double cycle_start = mono_time();
    for (;;) {
        bool answered = send_command("T\n", 0) && read_string() > 0;
        if (answered) {
            log_reading(logfd);
        } else {
            WARNX("No answer, reinit");
            if (!handshake()) communication_failure(logfd);
        }
        // Sleep until the period has passed since the cycle began. The next cycle starts at the
        // deadline itself, not when the sleep returned, so the schedule does not drift; only a
        // cycle that overran starts the schedule afresh.
        double deadline = cycle_start + poll_time;
        double now = mono_time();
        if (now < deadline) {
            sleep_until(deadline);
            cycle_start = deadline;
        } else {
            cycle_start = now;
        }
    }
}
