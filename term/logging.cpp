// The log file, the connection with its handshake and calibration tries, and the polling loop.
#include "term.h"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int calibration_tries = 10;
constexpr char exit_notice[] = "\nExit on communication error\n";
constexpr double no_value = -300.0;  // a sensor without a converted value

bool log_failing = false;  // a log write failed and no write has succeeded since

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
    printf("%s", buf);  // line-buffered: out at once, also to a pipe or a file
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
    return snprintf(out, size, "%zd\t%.4f\t%.4f\n", static_cast<ssize_t>(stamp), value[0],
                    value[1]);
}

int create_log(const char *path, int rewrite) {
    int flags = O_WRONLY | O_CREAT | (rewrite ? O_TRUNC : O_EXCL);
    int d;
    do {
        d = open(path, flags, 0644);
    } while (d < 0 && errno == EINTR);
    if (d < 0) ERR(9, "open(%s) failed", path);
    TRACE("%s opened", path);
    return d;
}

ssize_t write_log(int logfd, const char *s) {
    ssize_t n = write_all(logfd, s, strlen(s));
    if (n < 0) {
        // One warning per run of failures, not one per poll.
        if (!log_failing) WARN("Can't write to the log file");
        log_failing = true;
        return -1;
    }
    log_failing = false;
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
        sleep(1);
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
