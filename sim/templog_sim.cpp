// templog-sim: plays the temperature controller on a pseudo-terminal (or a real serial device)
// so that templog can be run, tested and demonstrated without hardware. It answers "I\n",
// "R\n", "C\n" and "T\n" like the controller, with temperatures that drift slowly, and can
// inject the faults a real line shows: missing or wrong echoes, split replies, silence,
// garbage, NUL bytes, bursts and hang-ups. SIGUSR1 and SIGUSR2 warm and cool it by a step, so
// that a test can drive a sensor past its alert limit and back.
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/stat.h>
#include <random>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// An absent sensor sends neither calibration rows nor readings. An incomplete one sends three of
// its five coefficients but still answers with readings.
enum class row_kind { present, absent, incomplete };

// The index into k is the second digit of the row's name: k[3] of sensor 1 is sent as "K13=...".
// Values from the command line are held to 1..65535 by parse_row.
struct sensor_conf {
    row_kind kind = row_kind::present;
    uint16_t k[5];
    double mean;  // degrees
};

// The defaults are a healthy line: a fault counter of 0 leaves that fault off. parse_options fills
// this in once, before the line is opened, and the rest of the program just reads it.
struct sim_conf {
    const char *link = nullptr;    // symlink to the pty slave
    const char *device = nullptr;  // real serial device instead of a pty
    int baud = 115200;
    sensor_conf sensor[2] = {
        {row_kind::present, {24000, 26000, 31000, 22000, 27000}, 21.5},
        {row_kind::present, {23800, 26400, 30600, 22400, 26800}, 4.0},
    };
    double swing = 0.5;           // amplitude of the slow variation, degrees
    double swing_period = 600.0;  // seconds
    double noise = 0.002;         // random walk, degrees per square-root second
    unsigned seed = 1;
    bool quiet = false;
    int delay_ms = 0;             // time before each reply starts
    bool no_echo = false;
    bool wrong_echo = false;
    int chunks = 1;               // pieces each reply is split into
    int chunk_gap_ms = 100;       // pause between the pieces
    int silent_every = 0;         // no reply to every Nth "T\n"
    int silent_after = 0;         // after N polls, answer nothing at all any more
    int cal_after = 0;            // calibration rows complete only from the Nth "C\n" on
    int garbage_every = 0;        // garbage lines in every Nth reading reply
    int long_every = 0;           // an over-long line before every Nth reading reply
    int nul_every = 0;            // a NUL byte inside every Nth reading reply
    int burst_every = 0;          // every Nth reading reply is a burst of 1500 bytes
    int hangup_after = 0;         // close the line after N polls
    int max_polls = 0;            // exit after N polls (0: never)
};

sim_conf conf;
// -1 means there is no line. answer() puts it back to -1 when it hangs up, and that ends the loop
// in main.
int master_fd = -1;
// Set by the signal handler, and also by answer() when the requested number of polls has been used
// up.
volatile sig_atomic_t stop_requested = 0;
// Set by SIGUSR1 (a door left open), cleared by SIGUSR2: both sensors read warm_step_deg more.
volatile sig_atomic_t warmed = 0;
// The help text quotes this step as 10 degrees, so the two have to be changed together.
constexpr double warm_step_deg = 10.0;
std::mt19937 rng;
double start_time;
// Accumulated random walk of each sensor, in degrees; walk_time is the moment, in seconds since
// start_time, up to which both have been advanced.
double walk[2] = {0, 0};
double walk_time = 0;
// polls counts "T\n" requests, including those left unanswered by a silence fault; fetches counts
// the calibration replies built. The fault options are measured against these two.
int polls = 0, fetches = 0;

// The monotonic clock is used so that setting the system time cannot make the elapsed time jump or
// run backwards.
double now_mono() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The handlers do no more than store a flag, since printing or allocating is not permitted in a
// signal handler. The flags are read later, in normal program flow.
void on_stop(int) { stop_requested = 1; }
void on_warm(int) { warmed = 1; }
void on_cool(int) { warmed = 0; }

// nanosleep writes the time still left back into ts, so a pause interrupted by SIGUSR1 goes on for
// the remainder instead of starting again, while a stop request cuts it short. 1500 ms becomes 1 s
// and 500000000 ns.
void sleep_ms(int ms) {
    if (ms <= 0) return;
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR && !stop_requested) {
    }
}

// Makes traffic readable on one line of the log: a newline becomes \n and the byte 0xfe becomes
// \xfe. The unsigned loop variable matters, because a negative char would be printed with sign
// extension and overflow the four-character form.
std::string printable(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 32 || c >= 127) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The attribute lets the compiler check the arguments against the format, as it does for printf.
void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char *fmt, ...) {
    if (conf.quiet) return;
    va_list ap;
    va_start(ap, fmt);
    printf("[%12.6f] ", now_mono() - start_time);
    vprintf(fmt, ap);
    putchar('\n');
    // Flushed line by line so that a test reading through a pipe sees each event when it happens,
    // not when the buffer fills.
    fflush(stdout);
    va_end(ap);
}

// The descriptor is non-blocking, so a write may take part of the data or none. The loop goes on
// from the first unsent byte, waiting up to 100 ms for room each time the buffer is full; another
// error drops the rest of the data.
void write_all(const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(master_fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{master_fd, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Sends a reply, split into conf.chunks pieces with conf.chunk_gap_ms between them.
void send_reply(const std::string &reply) {
    sleep_ms(conf.delay_ms);
    size_t pieces = static_cast<size_t>(std::max(1, conf.chunks));
    // Rounded up, so there are never more pieces than asked for, though there may be fewer. Ten
    // bytes in 3 pieces give a step of 4 and pieces of 4, 4 and 2; the two-byte echo "I\n" in 5
    // pieces gives a step of 1 and two pieces.
    size_t step = (reply.size() + pieces - 1) / pieces;
    // The step is 0 just for an empty reply, such as the calibration of two absent sensors;
    // nothing is written then.
    if (step == 0) step = 1;
    for (size_t pos = 0; pos < reply.size(); pos += step) {
        if (pos > 0) sleep_ms(conf.chunk_gap_ms);
        std::string piece = reply.substr(pos, step);
        write_all(piece);
        note("send \"%s\"", printable(piece).c_str());
    }
}

// The same step order as the logger: a Horner scheme over k4..k1 with the factor 1e-5*v.
double temperature_of(const uint16_t *k, int32_t raw) {
    // With f = 1e-5 * raw / 256 the result is -0.015*k0 + (k1*f - 2*k2*f^2 + 4*k3*f^3 - 2*k4*f^4)
    // / 10. For sensor 0's default row, raw 0 gives -360 degrees, and raw 8388608 gives f =
    // 0.32768 and about 73.6 degrees. The loop stops at k1; the term of k0 is added in the return.
    static constexpr double mul[5] = {-0.015, 1.0, -2.0, 4.0, -2.0};
    double val256 = static_cast<double>(raw) * 0.00390625;
    double factor = 1e-05 * val256, tmp = 0.0;
    for (int i = 4; i >= 1; --i) tmp = (static_cast<double>(k[i]) * mul[i] + tmp) * factor;
    return static_cast<double>(k[0]) * -0.015 + tmp / 10.0;
}

// The raw reading for which the logger computes `target`: bisection over the rising part of
// the polynomial, then the nearest integer reading.
int32_t raw_for(const uint16_t *k, double target) {
    // A coarse scan in steps of 4096 finds an upper bound hi, then bisection narrows the range
    // from 0 to hi. A target above the maximum ends at about the highest reading the scan reached,
    // and one below the temperature of raw 0 ends at 0.
    int32_t lo = 0, hi = 0;
    double previous = temperature_of(k, 0);
    // The limit of half of INT32_MAX keeps the addition of the step from overflowing.
    for (int32_t r = 1 << 12; r < INT32_MAX / 2; r += 1 << 12) {
        double t = temperature_of(k, r);
        // Bisection needs a rising function, so the scan gives up at the first drop and hi stays
        // at the last sample that had not fallen.
        if (t < previous) break;  // past the maximum
        hi = r;
        previous = t;
        if (t >= target) break;
    }
    // For a target within the range, lo stays below it and hi at or above it until they are
    // neighbours. A starting range of 8388608 takes 23 halvings.
    while (hi - lo > 1) {
        int32_t mid = lo + (hi - lo) / 2;
        (temperature_of(k, mid) < target ? lo : hi) = mid;
    }
    // Of the two neighbouring readings the closer one wins, and a tie goes to hi.
    return std::fabs(temperature_of(k, lo) - target) < std::fabs(temperature_of(k, hi) - target)
               ? lo
               : hi;
}

// The simulated temperature of a sensor now: a slow swing around its mean plus a random walk.
double simulated_temperature(int s) {
    double t = now_mono() - start_time;
    // Both walks are advanced by whichever sensor is asked first, and the second call adds just
    // the short time since. The deviation grows with the square root of the time, so the spread
    // does not depend on how often templog polls: with noise 0.002, one gap of 100 s gives 0.02
    // degrees, and gaps of 36 s and 64 s give 0.012 and 0.016, which combine to 0.02.
    if (t > walk_time) {
        std::normal_distribution<double> step(0.0, conf.noise * std::sqrt(t - walk_time));
        walk[0] += step(rng);
        walk[1] += step(rng);
        walk_time = t;
    }
    // The shift of 1.3 radians keeps the two sensors from peaking together. With the defaults,
    // sensor 0 reaches its crest after 150 s, a quarter of the period: 21.5 + 0.5 = 22 degrees,
    // before the walk and any warming.
    double phase = 2.0 * M_PI * t / conf.swing_period + s * 1.3;
    return conf.sensor[s].mean + conf.swing * std::sin(phase) + walk[s] +
           (warmed ? warm_step_deg : 0.0);
}

std::string calibration_reply() {
    // Counted before the comparison, so with cal_after 3 the first two fetches carry short rows
    // and the third is complete. 0 and 1 both mean complete from the start.
    ++fetches;
    bool complete_now = fetches >= conf.cal_after;
    std::string reply;
    for (int s = 0; s < 2; ++s) {
        const sensor_conf &sc = conf.sensor[s];
        if (sc.kind == row_kind::absent) continue;
        // A short row stops after K00, K01 and K02 (or K10 to K12); the missing coefficients are
        // left out, not sent as zero.
        int count = (sc.kind == row_kind::incomplete || !complete_now) ? 3 : 5;
        for (int i = 0; i < count; ++i)
            reply += "K" + std::to_string(s) + std::to_string(i) + "=" + std::to_string(sc.k[i]) +
                     "\n";
    }
    return reply;
}

// Testing n first turns the fault off for 0 and also prevents a division by zero. With n = 3 it is
// true at counts 3, 6, 9 and so on.
bool every(int n, int count) { return n > 0 && count % n == 0; }

// Builds the clean lines first and then lays the faults over them, in an order that matters: the
// NUL variant rebuilds the reply from its two lines and would discard earlier additions, while the
// padding goes last because it depends on the final length. Several faults may fall on the same
// poll.
std::string reading_reply() {
    std::string lines[2];
    for (int s = 0; s < 2; ++s) {
        if (conf.sensor[s].kind == row_kind::absent) continue;
        double t = simulated_temperature(s);
        int32_t raw = raw_for(conf.sensor[s].k, t);
        lines[s] = "T" + std::to_string(s) + "=" + std::to_string(raw) + "\n";
        // The temperature is computed back from the rounded raw value, so the log shows what the
        // sent reading stands for, not the exact simulated value.
        note("sensor %d: %.4f degrees, raw %d", s, temperature_of(conf.sensor[s].k, raw), raw);
    }
    std::string reply = lines[0] + lines[1];
    // The NUL is added as a string of length one, because a "\0" literal would be taken as an
    // empty C string and add nothing.
    if (every(conf.nul_every, polls)) reply = lines[0] + std::string(1, '\0') + lines[1];
    if (every(conf.garbage_every, polls))
        reply = "#?garbage\x01\xfe\n" + reply + "T9=12\nTx=5\nT0=abc\nK07=1\n";
    if (every(conf.long_every, polls)) reply = std::string(1100, 'Z') + "\n" + reply;
    // Padded to 1500 bytes; a reply that is longer already (over-long line and garbage) stays.
    if (every(conf.burst_every, polls) && reply.size() < 1499)
        reply += std::string(1500 - reply.size() - 1, 'B') + "\n";
    return reply;
}

void answer(char command) {
    note("recv \"%c\\n\"", command);
    // Taken before a "T\n" raises the counter: with silent_after 5, five readings are answered and
    // the sixth request is not. From then on "I", "R" and "C" get no reply either.
    bool mute = conf.silent_after > 0 && polls >= conf.silent_after;
    switch (command) {
        case 'I':
        case 'R':
            // Silence takes precedence over the wrong echo when both options are given.
            if (mute || conf.no_echo) return;
            send_reply(conf.wrong_echo ? std::string("X\n") : std::string(1, command) + "\n");
            return;
        case 'C':
            if (mute) return;
            send_reply(calibration_reply());
            return;
        case 'T':
            // Checked before counting, so with max_polls 3 the fourth request ends the run without
            // a reply. Leaving at the next request, not straight after the last reply, keeps the
            // line open while that reply is being read.
            if (conf.max_polls > 0 && polls >= conf.max_polls) {
                note("%d readings sent, leaving", polls);
                stop_requested = 1;
                return;
            }
            ++polls;
            // Checked after counting, hence the strict comparison: with hangup_after 5 the fifth
            // request is still answered and the sixth closes the line.
            if (conf.hangup_after > 0 && polls > conf.hangup_after) {
                note("hanging up");
                close(master_fd);
                // Both loops in main test for this value, and it keeps main from closing the
                // descriptor a second time.
                master_fd = -1;
                return;
            }
            // The poll has been counted already, so a silent one still moves the other periodic
            // faults along.
            if (mute || every(conf.silent_every, polls)) {
                note("(silent)");
            } else {
                send_reply(reading_reply());
            }
            return;
        // Any other letter shows up in the log but gets no reply.
        default:
            return;
    }
}

bool parse_row(const char *text, uint16_t *k) {
    unsigned v[5];
    char tail;
    // The extra %c catches trailing text: "1,2,3,4,5" converts five items, "1,2,3,4,5x" six and
    // "1,2,3" three, and just five is accepted.
    if (sscanf(text, "%u,%u,%u,%u,%u%c", &v[0], &v[1], &v[2], &v[3], &v[4], &tail) != 5)
        return false;
    for (int i = 0; i < 5; ++i) {
        // The range check makes the narrowing below lossless. Entries before a refused one have
        // already been stored, so the row must not be used after false; parse_options exits in
        // that case.
        if (v[i] == 0 || v[i] > 65535) return false;
        k[i] = static_cast<uint16_t>(v[i]);
    }
    return true;
}

bool parse_kind(const char *text, row_kind *kind) {
    if (!strcmp(text, "present")) *kind = row_kind::present;
    else if (!strcmp(text, "absent")) *kind = row_kind::absent;
    else if (!strcmp(text, "incomplete")) *kind = row_kind::incomplete;
    else return false;
    return true;
}

bool parse_number(const char *text, double *out) {
    char *end;
    // strtod sets errno on a range error but never clears it, so an old value has to be removed
    // first.
    errno = 0;
    double v = strtod(text, &end);
    // The whole text must be a number: the first test refuses an empty string, the second trailing
    // characters such as "5s", errno an overflow, and isfinite the words "inf" and "nan". *out is
    // left alone on failure.
    if (*text == '\0' || *end != '\0' || errno || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

bool parse_count(const char *text, int *out) {
    char *end;
    errno = 0;
    // Read as a long and limited to 0..1000000000, so the conversion to int cannot lose anything.
    // 0 is accepted, as the way to switch a counter off.
    long v = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno || v < 0 || v > 1000000000) return false;
    *out = static_cast<int>(v);
    return true;
}

// The defaults quoted here repeat the initialisers of sim_conf and have to follow them when they
// change.
constexpr char usage_text[] = R"(Usage: templog-sim [options]

Plays the two-sensor temperature controller that templog talks to. By default it
creates a pseudo-terminal, prints the path of its slave side on the first line of
standard output, and answers there; then run: templog -i PATH
Each command received and each reply sent is reported on standard output.

Line:
  -l, --link PATH        also make a symbolic link PATH to the pseudo-terminal
                         (removed at exit), so that "templog -i PATH" works; only
                         a symbolic link or nothing may be at PATH
  -d, --device PATH      answer on this serial device instead of a pseudo-terminal
  -b, --baudrate N       line speed for --device (default 115200)
  -q, --quiet            do not report the traffic
  -n, --polls N          send N readings, then leave at the next request
                         (default: run until SIGINT or SIGTERM)
  SIGUSR1 warms both sensors by 10 degrees, SIGUSR2 cools them back.

Sensors (S is 0 or 1):
  --sensorS KIND         present (default), absent (no calibration, no reading) or
                         incomplete (only three of the five coefficients)
  --coefS K0,K1,K2,K3,K4 the calibration row, five numbers 1..65535
                         (default 24000,26000,31000,22000,27000 for sensor 0,
                         23800,26400,30600,22400,26800 for sensor 1)
  --tempS DEGREES        mean temperature (default 21.5 for sensor 0, 4.0 for 1)
  --swing DEGREES        amplitude of the slow variation (default 0.5)
  --swing-period SEC     its period (default 600)
  --noise DEGREES        random walk per square-root second (default 0.002)
  --seed N               seed of the random walk (default 1)
  The raw reading sent is computed from the calibration row so that templog prints
  the simulated temperature to within 0.0001 degrees.

Faults:
  --delay MS             wait MS before each reply starts (default 0)
  --no-echo              never echo "I" and "R"
  --wrong-echo           echo "X\n" instead
  --chunks N             split every reply into N pieces ...
  --chunk-gap MS         ... MS apart (default 100; templog joins gaps under 500)
  --silent-every N       no reply to every Nth reading request
  --silent-after N       after N readings, fall silent for good (no echo either)
  --cal-after N          calibration rows complete only from the Nth fetch on
  --garbage-every N      garbage lines around every Nth reading reply
  --long-every N         an over-long line (1100 bytes) before every Nth reading
  --nul-every N          a NUL byte between the two lines of every Nth reading
  --burst-every N        pad every Nth reading reply into a 1500-byte burst
  --hangup-after N       close the line (hang up) at the request after N readings
  -h, --help             this text
)";

// Status 2 marks a wrong command line, while a line or link that cannot be set up gives status 1.
// Being noreturn, it can also end speed_code, which has no value to return at that point.
[[noreturn]] void usage_error(const char *what) {
    fprintf(stderr, "templog-sim: %s\nTry 'templog-sim --help'.\n", what);
    exit(2);
}

void parse_options(int argc, char **argv) {
    // Starting at 256 keeps the codes of the long-only options apart from the characters
    // getopt_long returns for short ones.
    enum {
        o_sensor0 = 256, o_sensor1, o_coef0, o_coef1, o_temp0, o_temp1, o_swing, o_swing_period,
        o_noise, o_seed, o_delay, o_no_echo, o_wrong_echo, o_chunks, o_chunk_gap, o_silent_every,
        o_silent_after, o_cal_after, o_garbage_every, o_long_every, o_nul_every, o_burst_every,
        o_hangup_after,
    };
    static const option longopts[] = {
        {"link", required_argument, nullptr, 'l'},
        {"device", required_argument, nullptr, 'd'},
        {"baudrate", required_argument, nullptr, 'b'},
        {"quiet", no_argument, nullptr, 'q'},
        {"polls", required_argument, nullptr, 'n'},
        {"help", no_argument, nullptr, 'h'},
        {"sensor0", required_argument, nullptr, o_sensor0},
        {"sensor1", required_argument, nullptr, o_sensor1},
        {"coef0", required_argument, nullptr, o_coef0},
        {"coef1", required_argument, nullptr, o_coef1},
        {"temp0", required_argument, nullptr, o_temp0},
        {"temp1", required_argument, nullptr, o_temp1},
        {"swing", required_argument, nullptr, o_swing},
        {"swing-period", required_argument, nullptr, o_swing_period},
        {"noise", required_argument, nullptr, o_noise},
        {"seed", required_argument, nullptr, o_seed},
        {"delay", required_argument, nullptr, o_delay},
        {"no-echo", no_argument, nullptr, o_no_echo},
        {"wrong-echo", no_argument, nullptr, o_wrong_echo},
        {"chunks", required_argument, nullptr, o_chunks},
        {"chunk-gap", required_argument, nullptr, o_chunk_gap},
        {"silent-every", required_argument, nullptr, o_silent_every},
        {"silent-after", required_argument, nullptr, o_silent_after},
        {"cal-after", required_argument, nullptr, o_cal_after},
        {"garbage-every", required_argument, nullptr, o_garbage_every},
        {"long-every", required_argument, nullptr, o_long_every},
        {"nul-every", required_argument, nullptr, o_nul_every},
        {"burst-every", required_argument, nullptr, o_burst_every},
        {"hangup-after", required_argument, nullptr, o_hangup_after},
        {nullptr, 0, nullptr, 0},
    };
    // parse_count writes an int, so the seed passes through this variable. It overwrites conf.seed
    // below even without --seed, which is why it starts with the same default of 1.
    int c, seed = 1;
    while ((c = getopt_long(argc, argv, "l:d:b:qn:h", longopts, nullptr)) != -1) {
        bool ok = true;
        switch (c) {
            // optarg points into argv, which lives as long as the process, so the pointer can be
            // kept without a copy.
            case 'l': conf.link = optarg; break;
            case 'd': conf.device = optarg; break;
            case 'b': ok = parse_count(optarg, &conf.baud); break;
            case 'q': conf.quiet = true; break;
            case 'n': ok = parse_count(optarg, &conf.max_polls); break;
            case 'h': fputs(usage_text, stdout); exit(0);
            case o_sensor0: ok = parse_kind(optarg, &conf.sensor[0].kind); break;
            case o_sensor1: ok = parse_kind(optarg, &conf.sensor[1].kind); break;
            case o_coef0: ok = parse_row(optarg, conf.sensor[0].k); break;
            case o_coef1: ok = parse_row(optarg, conf.sensor[1].k); break;
            case o_temp0: ok = parse_number(optarg, &conf.sensor[0].mean); break;
            case o_temp1: ok = parse_number(optarg, &conf.sensor[1].mean); break;
            case o_swing: ok = parse_number(optarg, &conf.swing); break;
            case o_swing_period:
                // The period is a divisor in simulated_temperature, so zero has to be refused
                // here.
                ok = parse_number(optarg, &conf.swing_period) && conf.swing_period > 0;
                break;
            case o_noise: ok = parse_number(optarg, &conf.noise) && conf.noise >= 0; break;
            case o_seed: ok = parse_count(optarg, &seed); break;
            case o_delay: ok = parse_count(optarg, &conf.delay_ms); break;
            case o_no_echo: conf.no_echo = true; break;
            case o_wrong_echo: conf.wrong_echo = true; break;
            case o_chunks: ok = parse_count(optarg, &conf.chunks) && conf.chunks > 0; break;
            case o_chunk_gap: ok = parse_count(optarg, &conf.chunk_gap_ms); break;
            case o_silent_every: ok = parse_count(optarg, &conf.silent_every); break;
            case o_silent_after: ok = parse_count(optarg, &conf.silent_after); break;
            case o_cal_after: ok = parse_count(optarg, &conf.cal_after); break;
            case o_garbage_every: ok = parse_count(optarg, &conf.garbage_every); break;
            case o_long_every: ok = parse_count(optarg, &conf.long_every); break;
            case o_nul_every: ok = parse_count(optarg, &conf.nul_every); break;
            case o_burst_every: ok = parse_count(optarg, &conf.burst_every); break;
            case o_hangup_after: ok = parse_count(optarg, &conf.hangup_after); break;
            default: usage_error("unknown option");
        }
        // ok can become false just for options that require a value, so optarg is not null here.
        if (!ok) {
            std::string what = std::string("bad value '") + optarg + "'";
            usage_error(what.c_str());
        }
    }
    // getopt_long moves free arguments behind the options, so this finds one wherever it stood on
    // the command line.
    if (optind < argc) usage_error("unexpected argument");
    conf.seed = static_cast<unsigned>(seed);
}

// termios takes the B constants, not plain numbers. A rate outside the table, such as 14400, ends
// the program with status 2.
speed_t speed_code(int baud) {
    static const struct {
        int baud;
        speed_t code;
    } table[] = {{9600, B9600},     {19200, B19200},   {38400, B38400},  {57600, B57600},
                 {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};
    for (const auto &row : table)
        if (row.baud == baud) return row.code;
    usage_error("unsupported baud rate for --device");
}

// Opens the line: a new pseudo-terminal (raw, so that no byte is translated) or a device.
std::string open_line() {
    if (conf.device) {
        // O_NOCTTY keeps the device from becoming the controlling terminal. O_NONBLOCK keeps open
        // from waiting for a carrier, and is the reason write_all has to deal with EAGAIN.
        master_fd = open(conf.device, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_fd < 0) {
            fprintf(stderr, "templog-sim: can't open %s: %s\n", conf.device, strerror(errno));
            exit(1);
        }
        termios t;
        // Something that is not a terminal fails this call and is used as it is; the baud rate is
        // then neither applied nor checked.
        if (tcgetattr(master_fd, &t) == 0) {
            cfmakeraw(&t);
            cfsetspeed(&t, speed_code(conf.baud));
            // CLOCAL ignores the modem control lines, so a cable without carrier detect works, and
            // CREAD enables the receiver.
            t.c_cflag |= CLOCAL | CREAD;
            tcsetattr(master_fd, TCSANOW, &t);
        }
        return conf.device;
    }
    master_fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    // The slave side cannot be opened until it has been granted and unlocked, so these calls come
    // in this order, and the first failure leaves its errno for the message.
    if (master_fd < 0 || grantpt(master_fd) < 0 || unlockpt(master_fd) < 0) {
        fprintf(stderr, "templog-sim: can't create a pseudo-terminal: %s\n", strerror(errno));
        exit(1);
    }
    // ptsname returns a static buffer, so the path is copied into a string at once.
    std::string path = ptsname(master_fd);
    // The slave is opened briefly just to set its modes. In the default modes the terminal would
    // echo the simulator's own replies back to it as if they were commands, and translate
    // newlines.
    int slave = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (slave >= 0) {
        termios t;
        if (tcgetattr(slave, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(slave, TCSANOW, &t);
        }
        // With the slave closed again, the master reports a hang-up until someone opens it; main
        // waits that out.
        close(slave);
    }
    return path;
}

// Makes `link` a symbolic link to `target`. Only a symbolic link (a stale one of an earlier
// run) or nothing is replaced: a file or a folder at that name is refused, never deleted.
bool make_link(const char *link, const std::string &target) {
    struct stat st;
    // lstat looks at the link itself, so a stale link whose pseudo-terminal is gone is still
    // found; stat would follow it and fail.
    if (lstat(link, &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            fprintf(stderr, "templog-sim: won't replace %s: not a symbolic link\n", link);
            return false;
        }
        // symlink does not replace an existing name, so the old link has to go first.
        unlink(link);
    }
    if (symlink(target.c_str(), link) < 0) {
        fprintf(stderr, "templog-sim: can't link %s: %s\n", link, strerror(errno));
        return false;
    }
    return true;
}

// Removes `link` at exit, but only while it is still the link to `target`.
void remove_link(const char *link, const std::string &target) {
    char got[4096];
    // readlink does not end the text with a null, so one byte is kept free for it.
    ssize_t n = readlink(link, got, sizeof got - 1);
    if (n < 0) return;
    got[n] = '\0';
    // Another simulator may have pointed the link at its own terminal in the meantime; the target
    // then differs and the link stays.
    if (target == got) unlink(link);
}

}  // namespace

int main(int argc, char **argv) {
    parse_options(argc, argv);
    rng.seed(conf.seed);
    // Set before the first note() and the first reading, as both measure time from here.
    start_time = now_mono();
    std::string path = open_line();
    // The link is made before the path is printed, so whoever waits for that first line can use
    // either name. It is also printed before any note, which keeps it first on standard output.
    if (conf.link && !make_link(conf.link, path)) return 1;
    printf("%s\n", path.c_str());
    fflush(stdout);

    // Zeroed, so no flags are set and no further signals are blocked while a handler runs.
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_warm;
    sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_handler = on_cool;
    sigaction(SIGUSR2, &sa, nullptr);
    // Writing to a line whose other end is gone then returns an error, which write_all handles,
    // instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    // Holds the bytes after the last newline, so a command split over two reads, "T" and then
    // "\n", is still recognised.
    std::string pending;
    bool hung_up = false;
    while (!stop_requested && master_fd >= 0) {
        pollfd p{master_fd, POLLIN, 0};
        // The timeout limits to 200 ms the delay in noticing a stop signal that arrives just
        // before the wait. A timeout and an interrupted call both go back to the loop condition.
        int ready = poll(&p, 1, 200);
        if (ready <= 0) continue;
        if (p.revents & POLLHUP) {
            // The logger has closed its side; wait for it (or another) to open it again.
            if (!hung_up) note("(no one on the line)");
            hung_up = true;
            // poll returns at once as long as the hang-up lasts, so without this pause the loop
            // would use a whole processor.
            sleep_ms(100);
            continue;
        }
        char chunk[256];
        ssize_t n = read(master_fd, chunk, sizeof chunk);
        // The descriptor is non-blocking, so a read without data fails here and is simply tried
        // again after the next poll.
        if (n <= 0) continue;
        hung_up = false;
        pending.append(chunk, static_cast<size_t>(n));
        // One read may bring several commands: "I\nT\n" is answered as "I" and then "T", and an
        // unfinished rest stays in pending.
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::string command = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // A command is exactly one character, so an empty line or "T\r" is logged and gets no
            // reply.
            if (command.size() == 1) {
                answer(command[0]);
            } else {
                note("recv \"%s\\n\" (ignored)", printable(command).c_str());
            }
            // answer() may have hung up; commands still pending are dropped, as there is nowhere
            // left to reply.
            if (master_fd < 0) break;
        }
    }
    // Reached after a stop request, the poll limit or a simulated hang-up; in the last case the
    // descriptor is closed already, but the link still has to be removed.
    if (master_fd >= 0) close(master_fd);
    if (conf.link) remove_link(conf.link, path);
    return 0;
}
