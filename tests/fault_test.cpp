// The logger under faults: signals at chosen moments (and a few at random ones), and a controller
// that misbehaves. After every end the log holds only whole, well-formed data lines (and, after
// a communication failure, the notice), standard output and the log agree, and the port has its
// settings back.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <random>
#include <sys/ioctl.h>
#include <termios.h>
#include <tuple>
#include <unistd.h>

#include "expect.h"
#include "harness.h"

namespace {

// `text` without its ECMA-48 colour sequences (standard output on a terminal).
std::string plain(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t end = text.find('m', i);
            if (end != std::string::npos) {
                i = end;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

const std::string notice = "\nExit on communication error\n";

// What one end left behind.
struct End {
    std::string out;       // standard output, colour sequences removed
    std::string log;       // the log file
    bool notice;           // whether the log must end in the communication-error notice
    struct termio before;  // the port's settings before the run, and after it
    struct termio after;
    int exclusive_before;  // the line's exclusive mode before the run, and after it
    int exclusive_after;
};

// The checks after every end. The log holds whole, well-formed data lines only (and the notice,
// exactly when expected); standard output holds whole lines and its data lines are the log's, in
// order; the log may hold up to `max_extra` lines more at its end (a signal between its write
// and standard output's). Returns the number of data lines in the log.
size_t expect_clean_end(const End &e, size_t max_extra, const std::string &what) {
    std::string body = e.log;
    bool has_notice = body.size() >= notice.size() &&
                      body.compare(body.size() - notice.size(), notice.size(), notice) == 0;
    EXPECT_EQ(has_notice, e.notice) << what << ": the notice";
    if (has_notice) body.erase(body.size() - notice.size());
    EXPECT_TRUE(body.empty() || body.back() == '\n') << what << ": a partial line in the log";
    auto logged = th::lines_of(body);
    for (const auto &l : logged) EXPECT_TRUE(th::well_formed(l)) << what << ": logged " << l;
    EXPECT_TRUE(e.out.empty() || e.out.back() == '\n') << what << ": a partial line printed";
    auto printed = th::data_lines(e.out);
    for (const auto &l : printed) EXPECT_TRUE(th::well_formed(l)) << what << ": printed " << l;
    EXPECT_LE(printed.size(), logged.size()) << what << ": a printed line the log lacks";
    EXPECT_LE(logged.size(), printed.size() + max_extra) << what << ": logged, never printed";
    for (size_t i = 0; i < std::min(printed.size(), logged.size()); ++i)
        EXPECT_EQ(printed[i], logged[i]) << what << ": line " << i;
    EXPECT_EQ(0, memcmp(&e.after, &e.before, sizeof e.after)) << what << ": port not restored";
    EXPECT_EQ(e.exclusive_after, e.exclusive_before) << what << ": exclusive mode not restored";
    return logged.size();
}

struct SignalCase {
    const char *name;
    int sig;
    int status;
};

const SignalCase signal_cases[] = {
    {"SIGINT", SIGINT, 2}, {"SIGTERM", SIGTERM, 15}, {"SIGQUIT", SIGQUIT, 3}};

void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

// A moment of the run at which the scripted controller itself sends the signal (or, for the
// moment between the two writes of a line, the test, once standard output is held).
struct Moment {
    const char *name;
    th::Replies (*replies)(int sig);  // the controller's script, sending `sig` at the moment
    bool hold_stdout;  // standard output (a terminal) is stopped when the 2nd "T\n" comes
    size_t lines;      // data lines in the log at the end
    size_t extra;      // of those, lines that never reached standard output
};

th::Replies sound() {
    return {{'I', {{{"I\n"}}}}, {'R', {{{"R\n"}}}}, {'C', {{{th::cal_both}}}},
            {'T', {{{th::reading_both}}}}};
}

// The poll period of the moment runs: the signal in the pause after a line comes 1 s after the
// reply, well inside the pause (the line is out 0.5 s after the reply).
const std::vector<std::string> moment_args = {"-t", "1.5"};

const Moment moments[] = {
    {"on receiving I",
     [](int sig) {
         auto r = sound();
         r['I'] = {{{"", 0, sig}}};
         return r;
     },
     false, 0, 0},
    {"in the pause between calibration tries",
     [](int sig) {
         // Try 0 finds nothing and sleeps a second from 0.5 s after the reply on.
         auto r = sound();
         r['C'] = {{{"K00=1\n"}, {"", 900, sig}}, {{th::cal_both}}};
         return r;
     },
     false, 0, 0},
    {"between two chunks of a reply",
     [](int sig) {
         auto r = sound();
         r['T'] = {{{"T0=6500000\n"}, {"", 200, sig}, {"T1=5480000\n", 100}}};
         return r;
     },
     false, 0, 0},
    {"in the pause after data line 2",
     [](int sig) {
         auto r = sound();
         r['T'] = {{{th::reading_both}}, {{th::reading_both}, {"", 1000, sig}}};
         return r;
     },
     false, 2, 0},
    {"after data line 2 reached the log, before standard output",
     [](int) { return sound(); }, true, 2, 1},
};

void PrintTo(const Moment &m, std::ostream *os) { *os << m.name; }

class SignalAtMoment
    : public Session,
      public testing::WithParamInterface<std::tuple<Moment, SignalCase>> {};

TEST_P(SignalAtMoment, RightStatusPortRestoredNothingLost) {
    const auto &[m, s] = GetParam();
    std::string what = std::string(s.name) + " " + m.name;
    th::Script script = th::scripted(m.replies(s.sig));
    th::SpawnOptions opt;
    th::Pty out;
    std::unique_ptr<th::PtyReader> printed;
    if (m.hold_stdout) {
        // A stopped terminal takes nothing: line 2 reaches the log, then waits in the logger's
        // backlog for standard output until the signal comes, which leaves it unwritten.
        out = th::open_pty();
        printed = std::make_unique<th::PtyReader>(out.master);
        opt.stdout_fd = out.slave;
        script = [script, slave = out.slave](char cmd, int nth) {
            if (cmd == 'T' && nth == 2) tcflow(slave, TCOOFF);
            return script(cmd, nth);
        };
    }
    start(script, moment_args, opt);
    controller->set_target(run.child.pid);
    if (m.hold_stdout) {
        ASSERT_TRUE(th::wait_until([&] { return th::lines_of(th::read_file(log)).size() >= 2; },
                                   30))
            << what << ": line 2 never reached the log";
        kill(run.child.pid, s.sig);
    }
    finish(60);
    EXPECT_EQ(run.child.status, s.status) << what;
    End e{m.hold_stdout ? plain(printed->text_when_quiet()) : run.out(),
          th::read_file(log),
          false,
          before,
          th::get_termio(line.slave),
          exclusive_before,
          th::exclusive_mode(line.slave)};
    EXPECT_EQ(expect_clean_end(e, m.extra, what), m.lines) << what;
    EXPECT_EQ(th::data_lines(e.out).size(), m.lines - m.extra) << what;
    if (m.hold_stdout) {
        tcflow(out.slave, TCOON);
        printed.reset();
        th::close_pty(out);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SignalAtMoment,
                         testing::Combine(testing::ValuesIn(moments),
                                          testing::ValuesIn(signal_cases)),
                         [](const auto &info) {
                             return th::test_name(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// A few signals at random moments, which land between the named ones too: in an echo, in the
// silence that ends a reply, in the pause between polls.
class RandomSignals : public testing::TestWithParam<int> {};

TEST_P(RandomSignals, RightStatusPortRestoredNothingLost) {
    std::mt19937 rng(static_cast<unsigned>(GetParam()) * 7919u + 1);
    for (int run = 0; run < 4; ++run) {
        th::Pty line = th::open_pty();
        struct termio before = th::distinctive_settings(line.slave);
        int exclusive_before = th::exclusive_mode(line.slave);
        // The first calibration try finds nothing, so the one-second pause is in play too.
        th::Replies replies = sound();
        replies['C'] = {{{"K00=1\n"}}, {{th::cal_both}}};
        replies['T'] = {{{"T0=6500000\n"}, {"T1=5480000\n", 100}}};
        th::Controller controller(line.master, th::scripted(replies));
        std::string dir = th::temp_dir(), log = dir + "/temps.log";
        auto r = th::start_templog({"-i", line.path, "-t", "0.7", "-o", log}, dir);
        // From the first trace line on, the handlers are in place.
        ASSERT_TRUE(th::wait_until([&] { return !r.err().empty(); }, 30));
        const SignalCase &s = signal_cases[std::uniform_int_distribution<int>(0, 2)(rng)];
        // The first data line comes about 3.6 s after the start: half the runs end after it.
        double delay = std::uniform_real_distribution<double>(0.0, 7.0)(rng);
        usleep(static_cast<useconds_t>(delay * 1e6));
        kill(r.child.pid, s.sig);
        th::wait_child(r.child, 30);
        std::string what = "run " + std::to_string(run) + " " + s.name + " after " +
                           std::to_string(delay) + " s";
        EXPECT_EQ(r.child.status, s.status) << what;
        expect_clean_end({r.out(), th::read_file(log), false, before, th::get_termio(line.slave),
                          exclusive_before, th::exclusive_mode(line.slave)},
                         1, what);
        controller.stop();
        th::close_pty(line);
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, RandomSignals, testing::Range(0, 2));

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

class ControllerMisbehaves : public Session, public testing::WithParamInterface<Misbehaviour> {};

TEST_P(ControllerMisbehaves, NoCrashNoHangNoLineLost) {
    const Misbehaviour &c = GetParam();
    start(
        [&c](char cmd, int nth) -> std::vector<th::Chunk> {
            switch (cmd) {
                case 'I': return c.wake(nth);
                case 'R': return {{"R\n"}};
                case 'C': return {{th::cal_both}};
                case 'T': return c.reading(nth);
                default: return {};
            }
        },
        {"-t", "0.6"});
    if (c.status == 2) {
        EXPECT_TRUE(th::wait_until([&] { return controller->count_of('T') >= 8; }, 60)) << c.name;
        kill(run.child.pid, SIGINT);
    }
    finish(60);
    EXPECT_EQ(run.child.status, c.status) << c.name;
    EXPECT_EQ(th::count(run.err(), "No answer, reinit"), c.warnings) << c.name;
    EXPECT_GE(th::data_lines(run.out()).size(), c.min_lines) << c.name;
    EXPECT_LT(run.child.cpu_s, 3.0) << c.name << ": busy";
    expect_clean_end({run.out(), th::read_file(log), c.status == 9, before,
                      th::get_termio(line.slave), exclusive_before,
                      th::exclusive_mode(line.slave)},
                     c.status == 2 ? 1 : 0, c.name);
}

INSTANTIATE_TEST_SUITE_P(Faults, ControllerMisbehaves, testing::ValuesIn(cases),
                         [](const auto &info) { return th::test_name(info.param.name); });

}  // namespace
