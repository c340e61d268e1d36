// The main job end to end: the built templog against a controller played on a pseudo-terminal
// (exact bytes, real timing) and against the simulator.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <memory>
#include <unistd.h>

#include "expect.h"
#include "harness.h"
#include "term.h"

namespace {

// The printed values of the default rows (th::cal_both) and readings (th::reading_both):
// sensor 0's row with 6500000, sensor 1's with 5480000.
constexpr const char *t0_text = "22.0555";
constexpr const char *t1_text = "4.3233";

// The value columns of a data line ("time\tv0\tv1").
std::string values_of(const std::string &line) { return line.substr(line.find('\t') + 1); }

th::Replies good() {
    return {{'I', {{{"I\n"}}}}, {'R', {{{"R\n"}}}}, {'C', {{{th::cal_both}}}},
            {'T', {{{th::reading_both}}}}};
}

TEST_F(Session, LogsConvertedReadingsEveryPeriod) {
    time_t first = time(nullptr);
    start(good());
    ASSERT_TRUE(wait_lines(3)) << run.err();
    interrupt();
    time_t last = time(nullptr);
    auto lines = th::data_lines(run.out());
    for (const auto &l : lines) {
        EXPECT_EQ(values_of(l), std::string(t0_text) + "\t" + t1_text);
        long stamp = std::stol(l);  // Unix time within the run
        EXPECT_GE(stamp, first) << l;
        EXPECT_LE(stamp, last) << l;
    }
    expect_log_matches_stdout();
    // The conversation, in order: handshake, one calibration fetch, then readings only.
    std::string input = controller->raw_input();
    EXPECT_EQ(input.substr(0, 8), "I\nR\nC\nT\n");
    EXPECT_EQ(th::count(input, "C\n"), 1u);
    std::string out = run.out();
    EXPECT_EQ(out.rfind("Connected to " + line.path + ", try to get coefficients\nTry 0\n"
                        "Found sensor number 0\nFound sensor number 1\n", 0), 0u);
}

struct HandshakeCase {
    const char *name;
    std::vector<std::vector<th::Chunk>> i, r;
    int r_count;  // how many "R\n" the controller receives
};

TEST_F(Session, HandshakeFailures) {
    const HandshakeCase cases[] = {
        {"no echo of I", {}, {{{"R\n"}}}, 0},
        {"wrong echo of I", {{{"X\n"}}}, {{{"R\n"}}}, 0},
        {"echo of I with a carriage return", {{{"I\r\n"}}}, {{{"R\n"}}}, 0},
        {"no echo of R", {{{"I\n"}}}, {}, 1},
    };
    for (const auto &c : cases) {
        start({{'I', c.i}, {'R', c.r}, {'C', {{{th::cal_both}}}}});
        finish();
        EXPECT_EQ(run.child.status, 9) << c.name;
        EXPECT_NE(run.err().find("Can't do communications!"), std::string::npos) << c.name;
        EXPECT_EQ(controller->count_of('R'), c.r_count) << c.name;
        EXPECT_EQ(controller->count_of('C'), 0) << c.name;
        TearDown();
    }
}

TEST_F(Session, TenCalibrationTriesThenNoSensors) {
    th::Replies r = good();
    r['C'] = {{{"K00=1\nK01=2\nK02=3\nK10=1\n"}}};
    start(r);
    finish(60);
    EXPECT_EQ(run.child.status, 9);
    std::string out = run.out();
    for (int i = 0; i < 10; ++i)
        EXPECT_NE(out.find("Try " + std::to_string(i) + "\n"), std::string::npos) << i;
    EXPECT_EQ(out.find("Try 10"), std::string::npos);
    EXPECT_NE(run.err().find("No sensors found!"), std::string::npos);
    EXPECT_EQ(controller->count_of('C'), 10);
    EXPECT_EQ(controller->count_of('T'), 0);
    EXPECT_GE(th::now() - started, 10.0);  // ten pauses of one second, the last one included
    EXPECT_EQ(th::read_file(log), "");
}

TEST_F(Session, ReadingsRepliesAndCalibrationOverSeveralFetches) {
    th::Replies r = good();
    r['C'] = {
        {{"K00=24000\nK01=26000\nK02=31000\n"}},            // try 0: nothing complete
        {{"K03=22000\nK04=27000\nK10=23800\nK11=26400\n"}},  // try 1: sensor 0; 1 incomplete
        {{"K12=30600\n"}},                                   // fetched for sensor 1 at T#2
        {{"K12=30600\n"}},                                   // and again at T#7
        {{"K00=0\n"}},                                       // T#8: sensor 0 loses a coefficient
        {{"K00=24000\n"}},                                   // T#9: and gets it back
    };
    // Sensor 1's row stays incomplete: each of its readings brings a fresh fetch.
    r['T'] = {
        {{"T0=6500000\n"}},                // 1: sensor 1 silent
        {{"T1=5480000\n"}},                // 2: sensor 1, row incomplete: fetch, converted as is
        {{"T0=0\nT1=0\n"}},                // 3: no reading, no line
        {{"T2=5\nTx=5\nT0=abc\n"}},        // 4: nothing usable
        {{"T\n"}},                         // 5: only an echo
        {{"T0=100\nT0=6500000"}},          // 6: the later line wins, no line feed
        {{"T1=-5\n"}},                     // 7: a negative reading counts
        {{"T0=2147483648\nT1=5480000\n"}},  // 8: beyond 32 bits skipped; fetch finds nothing
        {{"T0=6500000\n"}},                // 9: the next cycle fetches again
    };
    start(r, {"-t", "0.55"});
    ASSERT_TRUE(wait_lines(6)) << run.out() << run.err();
    interrupt();
    // Sensor 1's row as it stands: {23800, 26400, 30600, 0, 0}.
    auto lines = th::data_lines(run.out());
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(values_of(lines[0]), "22.0555\t-300.0000");
    EXPECT_EQ(values_of(lines[1]), "-300.0000\t-72.3103");  // 5480000
    EXPECT_EQ(values_of(lines[2]), "22.0555\t-300.0000");
    EXPECT_EQ(values_of(lines[3]), "-300.0000\t-357.0005");  // -5
    EXPECT_EQ(values_of(lines[4]), "-300.0000\t-300.0000");
    EXPECT_EQ(values_of(lines[5]), "22.0555\t-300.0000");
    std::string out = run.out();
    EXPECT_NE(out.find("Try 0\nTry 1\nFound sensor number 0\n"), std::string::npos);
    EXPECT_EQ(th::count(run.err(), "No answer, reinit"), 0u);
    expect_log_matches_stdout();
}

TEST_F(Session, ReplyFramingOnTheLine) {
    th::Replies r = good();
    std::string burst = "T0=6500000\n" + std::string(1500 - 11 - 1, 'x') + "\n";
    r['T'] = {
        {{th::reading_both}},
        {{burst}},  // 2: 1024 bytes kept, the rest begins the next reply
        {{th::reading_both}},
        {{"T0=6500000\n"}, {"T1=5480000\n", 800}},  // 4: a late half is a reply of its own
        {{"T0=65"}, {"00000\nT1=54", 300}, {"80000\n", 300}},  // 5: chunks joined
    };
    start(r, {"-t", "1.2"});
    ASSERT_TRUE(wait_lines(6, 40)) << run.err();
    interrupt();
    auto lines = th::data_lines(run.out());
    const std::string both = std::string(t0_text) + "\t" + t1_text;
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(values_of(lines[0]), both);
    EXPECT_EQ(values_of(lines[1]), "22.0555\t-300.0000");  // from the first 1024 bytes
    EXPECT_EQ(values_of(lines[2]), both);                  // leftover + the next reply
    EXPECT_EQ(values_of(lines[3]), "22.0555\t-300.0000");  // only the first half in time
    EXPECT_EQ(values_of(lines[4]), both);                  // the late half + the next reply
    EXPECT_EQ(values_of(lines[5]), both);
    EXPECT_NE(run.err().find("len: 1024\n"), std::string::npos);
    EXPECT_NE(run.err().find("len: 498\n"), std::string::npos);  // 476 left over + 22
    expect_log_matches_stdout();
}

TEST_F(Session, SilentControllerIsRevivedThenGivenUp) {
    th::Replies r = good();
    // T#2 gets no reply; from T#4 on nothing is answered at all.
    r['T'] = {{{th::reading_both}}, {}, {{th::reading_both}}, {}};
    r['I'] = {{{"I\n"}}, {{"I\n"}}, {}};
    start(r);
    finish(60);
    EXPECT_EQ(run.child.status, 9);
    EXPECT_EQ(th::count(run.err(), "No answer, reinit"), 2u);
    EXPECT_NE(run.err().find("Communications problem!"), std::string::npos);
    auto lines = th::data_lines(run.out());
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(th::read_file(log), joined(lines) + "\nExit on communication error\n");
    // Revived once ("I", "R" after the silent poll), then "I" unanswered: no "R".
    EXPECT_EQ(controller->count_of('I'), 3);
    EXPECT_EQ(controller->count_of('R'), 2);
}

TEST_F(Session, HangUpMidRunEndsWithoutSpinning) {
    start(good());
    ASSERT_TRUE(wait_lines(2));
    controller->hang_up();
    // Ended by itself (one that hung would be killed after 30 s, its status not 9).
    finish(30);
    EXPECT_EQ(run.child.status, 9);
    std::string err = run.err();
    EXPECT_NE(err.find("Communications problem!"), std::string::npos);
    EXPECT_LE(th::count(err, "Bad write"), 2u) << "the loop retried a dead line";
    EXPECT_LE(th::count(err, "No answer, reinit"), 1u);
    std::string logged = th::read_file(log);
    EXPECT_EQ(logged, joined(th::data_lines(run.out())) + "\nExit on communication error\n");
    // A hung-up line reads as "readable, nothing there": the waits must not turn into a spin.
    EXPECT_LT(run.child.cpu_s, 1.0);
}

TEST_F(Session, AReplyCutOffByAHangUpIsNoReading) {
    // The third reading stops inside its first number ("T0=65" of "T0=6500000") and the line
    // hangs up while the reply is still being framed: that part must not become a data line.
    th::Replies r = good();
    r['T'] = {{{th::reading_both}},
              {{th::reading_both}},
              {{"T0=65"}, {"", 150, 0, true}}};
    start(r);
    finish(30);
    EXPECT_EQ(run.child.status, 9);
    auto lines = th::data_lines(run.out());
    ASSERT_EQ(lines.size(), 2u) << run.out();
    EXPECT_EQ(lines[0].substr(lines[0].find('\t')), lines[1].substr(lines[1].find('\t')));
    EXPECT_EQ(th::read_file(log), joined(lines) + "\nExit on communication error\n");
}

TEST_F(Session, PollsOnScheduleAndSleepsBetween) {
    start(good(), {"-t", "1"});
    ASSERT_TRUE(wait_lines(8, 40));
    interrupt();
    std::vector<double> at;
    for (const auto &r : controller->received())
        if (r.cmd == 'T') at.push_back(r.at);
    ASSERT_GE(at.size(), 8u);
    // Each poll starts a period after the previous one began. A late wake-up of either side
    // shifts one arrival, not the ones after it: the least-squares period of all arrivals is
    // the poll time (a schedule that drifts by the half-second reply, or restarts after it,
    // is 1.5 s). A poll that woke so late that its cycle overran lets the next one follow
    // right after its reply's half second of silence, never sooner.
    double n = static_cast<double>(at.size()), mean_i = (n - 1) / 2, mean_at = 0;
    for (double a : at) mean_at += a / n;
    double num = 0, den = 0;
    for (size_t i = 0; i < at.size(); ++i) {
        double di = static_cast<double>(i) - mean_i;
        num += di * (at[i] - mean_at);
        den += di * di;
    }
    EXPECT_NEAR(num / den, 1.0, 0.1) << "period";
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GT(at[i] - at[i - 1], 0.3) << i;
    // The pause sleeps: a busy wait would have used most of these seconds.
    EXPECT_LT(run.child.cpu_s, 2.0);
}

TEST_F(Session, ADeviceIsNoLogEvenWithRewrite) {
    // A full log (one warning, standard output goes on) is in integrity_test, on a regular file
    // under the file-size limit: the rewrite option refuses /dev/full, as every non-regular file.
    start(good(), {"-t", "0.5", "-o", "/dev/full", "-r"});  // the later -o wins
    finish();
    EXPECT_EQ(run.child.status, 9);
    EXPECT_NE(run.err().find("templog: open(/dev/full) failed: Invalid argument"),
              std::string::npos)
        << run.err();
}

TEST(WriteLog, WarnsAgainOnlyAfterASuccess) {
    auto o = th::in_child([] {
        initial_setup();
        signal(SIGPIPE, SIG_IGN);
        int broken[2], good[2];
        if (pipe(broken) != 0 || pipe(good) != 0) return;
        close(broken[0]);
        printf("%zd ", write_log(broken[1], "a\n"));
        printf("%zd ", write_log(broken[1], "b\n"));
        printf("%zd ", write_log(good[1], "c\n"));
        printf("%zd\n", write_log(broken[1], "d\n"));
    });
    EXPECT_EQ(o.out, "-1 -1 2 -1\n");
    EXPECT_EQ(th::count(o.err, "Can't write to the log file: Broken pipe"), 2u);
}

// ---- Against the simulator ----

struct SimRun {
    th::Child sim;
    th::Run logger;
    std::string link;
    std::string sim_report;  // the simulator's report of its traffic, when asked for
};

SimRun start_with_sim(std::vector<std::string> sim_args, std::vector<std::string> args,
                      bool report = false) {
    SimRun s;
    std::string dir = th::temp_dir();
    s.link = dir + "/tty";
    std::vector<std::string> full = {TEMPLOG_SIM_BIN, "--link", s.link};
    if (!report) full.push_back("--quiet");
    full.insert(full.end(), sim_args.begin(), sim_args.end());
    th::SpawnOptions opt;
    if (report) {
        s.sim_report = dir + "/sim.out";
        opt.stdout_fd = open(s.sim_report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    s.sim = th::spawn(full, opt);
    if (opt.stdout_fd >= 0) close(opt.stdout_fd);
    th::wait_until([&] { return access(s.link.c_str(), F_OK) == 0; }, 10);
    std::vector<std::string> logger_args = {"-i", s.link, "-o", dir + "/temps.log"};
    logger_args.insert(logger_args.end(), args.begin(), args.end());
    s.logger = th::start_templog(logger_args, dir);
    return s;
}

void stop(SimRun &s) {
    if (s.logger.child.status == -1) {
        kill(s.logger.child.pid, SIGINT);
        th::wait_child(s.logger.child, 10);
    }
    kill(s.sim.pid, SIGTERM);
    th::wait_child(s.sim, 10);
}

size_t lines_now(const SimRun &s) { return th::data_lines(s.logger.out()).size(); }

TEST(Simulator, LoggerPrintsTheSimulatedTemperatures) {
    auto s = start_with_sim({"--temp0", "-12.3456", "--temp1", "37.5", "--swing", "0", "--noise",
                             "0"},
                            {"-t", "0.5"});
    EXPECT_TRUE(th::wait_until([&] { return lines_now(s) >= 3; }, 20)) << s.logger.err();
    stop(s);
    EXPECT_EQ(s.logger.child.status, 2);
    for (const auto &l : th::data_lines(s.logger.out())) {
        double t0 = 0, t1 = 0;
        ASSERT_EQ(sscanf(values_of(l).c_str(), "%lf\t%lf", &t0, &t1), 2) << l;
        EXPECT_NEAR(t0, -12.3456, 0.0001 + 1e-9) << l;
        EXPECT_NEAR(t1, 37.5, 0.0001 + 1e-9) << l;
    }
    EXPECT_EQ(s.sim.status, 0);
}

TEST(Simulator, VariesSlowlyAndRealistically) {
    // A swing of one degree over 4 s changes at most 2 pi / 4 degrees a second. The seconds
    // between two readings are the simulator's own time stamps of its replies, so a poll that a
    // loaded machine delays widens the bound with it.
    auto s = start_with_sim({"--swing-period", "4", "--swing", "1", "--noise", "0"},
                            {"-t", "0.5"}, true);
    EXPECT_TRUE(th::wait_until([&] { return lines_now(s) >= 6; }, 30));
    stop(s);
    std::vector<double> t, sent_at;
    for (const auto &l : th::data_lines(s.logger.out())) t.push_back(std::stod(values_of(l)));
    for (const auto &l : th::lines_of(th::read_file(s.sim_report))) {
        double at = 0, value = 0;
        if (sscanf(l.c_str(), "[%lf] sensor 0: %lf degrees", &at, &value) == 2)
            sent_at.push_back(at);
    }
    ASSERT_GE(t.size(), 6u);
    ASSERT_GE(sent_at.size(), t.size());  // one reply for each line, in order
    const double max_rate = 2 * M_PI / 4, rounding = 5e-4;  // raw steps and four decimals
    double lo = t[0], hi = t[0];
    for (size_t i = 0; i < t.size(); ++i) {
        lo = std::min(lo, t[i]);
        hi = std::max(hi, t[i]);
        if (i > 0) {
            double seconds = sent_at[i] - sent_at[i - 1];
            EXPECT_LE(std::fabs(t[i] - t[i - 1]), max_rate * seconds + rounding)
                << "a jump between lines " << i - 1 << " and " << i << " (" << seconds << " s)";
        }
        EXPECT_NEAR(t[i], 21.5, 1.0 + rounding);
    }
    EXPECT_GT(hi - lo, 0.05);  // it does vary
}

struct SimFault {
    const char *name;
    std::vector<std::string> sim_args;
    int status;             // -1: still logging, ended by SIGINT (2)
    const char *out_has;    // in standard output
    const char *err_has;    // in standard error
};

void PrintTo(const SimFault &f, std::ostream *os) { *os << f.name; }

class SimulatorFaults : public testing::TestWithParam<SimFault> {};

TEST_P(SimulatorFaults, LoggerHandlesThem) {
    const SimFault &c = GetParam();
    auto s = start_with_sim(c.sim_args, {"-t", "0.5"});
    if (c.status == -1) {
        EXPECT_TRUE(th::wait_until([&] { return lines_now(s) >= 3; }, 30)) << c.name;
    } else {
        th::wait_child(s.logger.child, 30);
        EXPECT_EQ(s.logger.child.status, c.status) << c.name;
    }
    stop(s);
    if (c.status == -1) {
        EXPECT_EQ(s.logger.child.status, 2) << c.name;
    }
    EXPECT_NE(s.logger.out().find(c.out_has), std::string::npos) << c.name;
    EXPECT_NE(s.logger.err().find(c.err_has), std::string::npos) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Injected, SimulatorFaults,
    testing::Values(
        SimFault{"split replies joined", {"--chunks", "3", "--chunk-gap", "150"}, -1, "\t", ""},
        SimFault{"calibration after three fetches", {"--cal-after", "3"}, -1,
         "Try 0\nTry 1\nTry 2\nFound sensor number 0\n", ""},
        SimFault{"sensor 1 absent", {"--sensor1", "absent"}, -1, "\t-300.0000\n", ""},
        SimFault{"garbage and NUL bytes", {"--garbage-every", "1", "--nul-every", "2"}, -1,
         "\t-300.0000\n", ""},
        SimFault{"bursts and over-long lines", {"--burst-every", "2", "--long-every", "3"}, -1,
                 "\t", "len: 1024"},
        SimFault{"silent now and then", {"--silent-every", "2"}, -1, "\t", "No answer, reinit"},
        SimFault{"no echo", {"--no-echo"}, 9, "Connected to", "Can't do communications!"},
        SimFault{"hang-up", {"--hangup-after", "2"}, 9, "\t", "Communications problem!"},
        SimFault{"silent for good", {"--silent-after", "2"}, 9, "\t", "Communications problem!"}),
    [](const auto &info) { return th::test_name(info.param.name); });

}  // namespace
