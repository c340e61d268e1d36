// The logger under faults: signals at random moments, and a controller that misbehaves. In every
// case no data line is lost or damaged: the log holds only whole, well-formed lines, and every
// data line on standard output is also in the log.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <random>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "harness.h"

namespace {

// "<digits>\t<value>\t<value>", each value an optional '-', digits, '.', four digits.
bool well_formed(const std::string &l) {
    size_t i = 0;
    auto digits = [&] {
        size_t from = i;
        while (i < l.size() && isdigit(static_cast<unsigned char>(l[i]))) ++i;
        return i - from;
    };
    auto value = [&] {
        if (i < l.size() && l[i] == '-') ++i;
        if (digits() == 0 || i >= l.size() || l[i++] != '.') return false;
        return digits() == 4;
    };
    if (digits() == 0 || i >= l.size() || l[i++] != '\t' || !value()) return false;
    if (i >= l.size() || l[i++] != '\t' || !value()) return false;
    return i == l.size();
}

// The log holds whole data lines only (and, after a communication failure, the notice); the
// data lines on standard output are the log's, in order, save perhaps the log's last one (a
// signal that came between the two writes).
void expect_no_line_lost(const std::string &out, const std::string &log_text,
                         const std::string &what) {
    std::string body = log_text;
    const std::string notice = "\nExit on communication error\n";
    if (body.size() >= notice.size() &&
        body.compare(body.size() - notice.size(), notice.size(), notice) == 0)
        body.erase(body.size() - notice.size());
    EXPECT_TRUE(body.empty() || body.back() == '\n') << what << ": a partial line in the log";
    auto logged = th::lines_of(body);
    for (const auto &l : logged) EXPECT_TRUE(well_formed(l)) << what << ": " << l;
    auto printed = th::data_lines(out);
    for (const auto &l : printed) EXPECT_TRUE(well_formed(l)) << what << ": " << l;
    ASSERT_LE(printed.size(), logged.size()) << what;
    EXPECT_LE(logged.size() - printed.size(), 1u) << what;
    for (size_t i = 0; i < printed.size(); ++i) EXPECT_EQ(printed[i], logged[i]) << what;
}

// 100 runs in 10 shards: a random signal at a random moment (handshake, calibration tries and
// their pause, a reply, the pause between polls).
class RandomSignals : public testing::TestWithParam<int> {};

TEST_P(RandomSignals, RightStatusPortRestoredNothingLost) {
    std::mt19937 rng(static_cast<unsigned>(GetParam()) * 7919u + 1);
    const int sigs[3] = {SIGINT, SIGTERM, SIGQUIT};
    const int statuses[3] = {2, 15, 3};
    for (int run = 0; run < 10; ++run) {
        th::Pty line = th::open_pty(false);
        struct termio before = th::distinctive_settings(line.slave);
        // The first calibration try finds nothing, so the one-second pause is in play too.
        th::Controller controller(line.master, [](char cmd, int nth) -> std::vector<th::Chunk> {
            switch (cmd) {
                case 'I': return {{"I\n"}};
                case 'R': return {{"R\n"}};
                case 'C': return {{nth == 1 ? "K00=1\n" : th::cal_both}};
                case 'T': return {{"T0=6500000\n"}, {"T1=5480000\n", 100}};
                default: return {};
            }
        });
        std::string dir = th::temp_dir(), log = dir + "/temps.log";
        auto r = th::start_templog({"-i", line.path, "-t", "0.7", "-o", log}, dir);
        // From the first trace line on, the handlers are in place.
        ASSERT_TRUE(th::wait_until([&] { return !r.err().empty(); }, 20));
        int which = std::uniform_int_distribution<int>(0, 2)(rng);
        double delay = std::uniform_real_distribution<double>(0.0, 4.0)(rng);
        usleep(static_cast<useconds_t>(delay * 1e6));
        kill(r.child.pid, sigs[which]);
        th::wait_child(r.child, 20);
        std::string what = "run " + std::to_string(run) + " signal " +
                           std::to_string(sigs[which]) + " after " + std::to_string(delay) + " s";
        EXPECT_EQ(r.child.status, statuses[which]) << what;
        struct termio after = th::get_termio(line.slave);
        EXPECT_EQ(0, memcmp(&after, &before, sizeof after)) << what << ": port not restored";
        expect_no_line_lost(r.out(), th::read_file(log), what);
        controller.stop();
        th::close_pty(line);
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, RandomSignals, testing::Range(0, 10));

// A controller whose reading replies misbehave; handshake and calibration are sound.
struct Misbehaviour {
    const char *name;
    std::function<std::vector<th::Chunk>(int nth)> reading;  // reply to the nth "T\n"
    std::function<std::vector<th::Chunk>(int nth)> wake;     // reply to the nth "I\n"
    int status;           // 2: still running, stopped by SIGINT
    size_t warnings;      // "No answer, reinit"
    size_t min_lines;     // data lines expected at least
};

std::vector<th::Chunk> good_reading(int) { return {{th::reading_both}}; }
std::vector<th::Chunk> echo_i(int) { return {{"I\n"}}; }

std::string garbage(unsigned seed, size_t n) {
    std::mt19937 rng(seed);
    std::string s;
    const std::string alphabet = std::string("T01=-+ \n\r\t9x\xff", 14) + std::string(1, '\0');
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
}

const Misbehaviour cases[] = {
    {"silent for one poll",
     [](int n) { return n == 2 ? std::vector<th::Chunk>{} : good_reading(n); }, echo_i, 2, 1, 3},
    {"silent for several polls in a row",
     [](int n) { return n >= 2 && n <= 4 ? std::vector<th::Chunk>{} : good_reading(n); }, echo_i,
     2, 3, 3},
    {"silent for good",
     [](int n) { return n >= 3 ? std::vector<th::Chunk>{} : good_reading(n); },
     [](int n) { return n >= 2 ? std::vector<th::Chunk>{} : echo_i(n); }, 9, 1, 2},
    {"garbage with NUL bytes and stray bytes",
     [](int n) {
         return n % 2 ? std::vector<th::Chunk>{{garbage(static_cast<unsigned>(n), 300)}}
                      : good_reading(n);
     },
     echo_i, 2, 0, 3},
    {"numbers beyond 32 bits",
     [](int n) {
         return n % 2 ? std::vector<th::Chunk>{{"T0=99999999999999999999\nT1=-4294967296\n"}}
                      : good_reading(n);
     },
     echo_i, 2, 0, 3},
    {"over-long lines and bursts",
     [](int n) {
         // Bytes beyond 1024 begin the next reply: a burst takes two polls to drain.
         std::string burst = std::string(2000, 'T') + "\n" + th::reading_both;
         return n % 4 == 1 ? std::vector<th::Chunk>{{burst}} : good_reading(n);
     },
     echo_i, 2, 0, 3},
    {"a reply that never pauses",
     [](int n) {
         if (n != 2) return good_reading(n);
         std::vector<th::Chunk> stream;  // 4 s of lines, 20 ms apart
         for (int i = 0; i < 200; ++i) stream.push_back({"T0=6500000\n", 20});
         return stream;
     },
     echo_i, 2, 0, 3},
};

void PrintTo(const Misbehaviour &m, std::ostream *os) { *os << m.name; }

class ControllerMisbehaves : public testing::TestWithParam<Misbehaviour> {};

TEST_P(ControllerMisbehaves, NoCrashNoHangNoLineLost) {
    const Misbehaviour &c = GetParam();
    th::Pty line = th::open_pty();
    th::Controller controller(line.master, [&c](char cmd, int nth) -> std::vector<th::Chunk> {
        switch (cmd) {
            case 'I': return c.wake(nth);
            case 'R': return {{"R\n"}};
            case 'C': return {{th::cal_both}};
            case 'T': return c.reading(nth);
            default: return {};
        }
    });
    std::string dir = th::temp_dir(), log = dir + "/temps.log";
    auto r = th::start_templog({"-i", line.path, "-t", "0.6", "-o", log}, dir);
    if (c.status == 2) {
        EXPECT_TRUE(th::wait_until([&] { return controller.count_of('T') >= 8; }, 60)) << c.name;
        kill(r.child.pid, SIGINT);
    }
    th::wait_child(r.child, 60);
    EXPECT_EQ(r.child.status, c.status) << c.name;
    EXPECT_EQ(th::count(r.err(), "No answer, reinit"), c.warnings) << c.name;
    EXPECT_GE(th::data_lines(r.out()).size(), c.min_lines) << c.name;
    EXPECT_LT(r.child.cpu_s, 3.0) << c.name << ": busy";
    expect_no_line_lost(r.out(), th::read_file(log), c.name);
    controller.stop();
    th::close_pty(line);
}

INSTANTIATE_TEST_SUITE_P(Faults, ControllerMisbehaves, testing::ValuesIn(cases),
                         [](const auto &info) { return th::test_name(info.param.name); });

}  // namespace
