// The built templog as a user runs it: help screen, exit statuses, signals, streams, the port's
// settings and exclusive use.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "expect.h"
#include "harness.h"

namespace {

const std::string help_screen =
    "\n"
    "Usage: templog [args]\n"
    "\n"
    "\tWhere args are:\n"
    "\n"
    "  -b, --baudrate=arg    connect at given baudrate (115200 by default)\n"
    "  -h, --help            show this help\n"
    "  -i, --device=arg      serial device name (default: /dev/ttyUSB0)\n"
    "  -o, --output=arg      output file name\n"
    "  -r, --rewrite         rewrite existing log file\n"
    "  -t, --poll-time=arg   pause between subsequent readings (default: 5sec)\n"
    "\n\n";

const std::string frame = "\n****************************************\n";

TEST(Help, ScreenByteForByteOnAFileAndAPipe) {
    auto r = th::run_templog({"-h"});
    EXPECT_EQ(r.child.status, 255);
    EXPECT_EQ(r.out(), help_screen);
    // Through a pipe: read after the end, the screen fits the pipe's buffer.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    th::SpawnOptions opt;
    opt.stdout_fd = p[1];
    auto piped = th::start_templog({"--help", "-b", "9600"}, th::temp_dir(), opt);
    close(p[1]);
    th::wait_child(piped.child, 30);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(p[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    close(p[0]);
    EXPECT_EQ(piped.child.status, 255);
    EXPECT_EQ(text, help_screen);
}

TEST(ExitStatus, FailuresBeforeThePortWorks) {
    std::string dir = th::temp_dir();
    std::string regular = dir + "/regular";
    th::write_file(regular, "");
    std::string existing = dir + "/existing.log";
    th::write_file(existing, "old data\n");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string err_has;
    };
    const Case cases[] = {
        {"speed not in the table", {"-b", "14400", "-i", "/nonexistent"}, 9,
         "Wrong speed value: 14400!"},
        {"speed zero", {"-b", "0"}, 9, "Wrong speed value: 0!"},
        {"negative speed", {"-b", "-1"}, 9, "Wrong speed value: -1!"},
        {"no such device", {"-i", "/nonexistent/tty"}, 2,
         "templog: Can't open port /nonexistent/tty: No such file or directory\n"},
        {"device not a terminal", {"-i", regular}, 2,
         "templog: Can't get settings: Inappropriate ioctl for device\n"},
        // The log is opened before the port: an existing file stops the run first.
        {"existing log without -r", {"-o", existing, "-i", "/nonexistent/tty"}, 9,
         "templog: open(" + existing + ") failed: File exists\n"},
        {"bad poll time", {"-t", "abc"}, 255, ""},
        {"unknown option", {"-x"}, 255, "invalid option -- 'x'"},
    };
    for (const auto &c : cases) {
        auto r = th::run_templog(c.args);
        EXPECT_EQ(r.child.status, c.status) << c.name;
        EXPECT_NE(r.err().find(c.err_has), std::string::npos) << c.name << ": " << r.err();
    }
    EXPECT_EQ(th::read_file(existing), "old data\n");  // untouched
}

TEST(ExitStatus, NewLogStaysEmptyWhenTheSpeedIsWrong) {
    std::string log = th::temp_dir() + "/new.log";
    auto r = th::run_templog({"-o", log, "-b", "12345"});
    EXPECT_EQ(r.child.status, 9);
    EXPECT_EQ(access(log.c_str(), F_OK), 0);
    EXPECT_EQ(th::read_file(log), "");
}

TEST(ExitStatus, CommandLineErrorsOpenNothing) {
    th::Pty line = th::open_pty();
    struct termio before = th::get_termio(line.slave);
    struct Case {
        const char *name;
        const char *word;
    };
    const Case cases[] = {
        {"unknown option", "-x"}, {"bad value", "--poll-time=abc"}, {"help", "-h"}};
    for (const auto &c : cases) {
        std::string log = th::temp_dir() + "/never.log";
        auto r = th::run_templog({"-o", log, "-i", line.path, c.word});
        EXPECT_EQ(r.child.status, 255) << c.name;
        EXPECT_NE(access(log.c_str(), F_OK), 0) << c.name << ": the log was created";
        EXPECT_EQ(r.err().find("Open port"), std::string::npos) << c.name << ": the port was opened";
    }
    struct termio after = th::get_termio(line.slave);
    EXPECT_EQ(0, memcmp(&after, &before, sizeof after));
    th::close_pty(line);
}

TEST(ExitStatus, RewriteEmptiesAnExistingLog) {
    std::string log = th::temp_dir() + "/old.log";
    th::write_file(log, "old data\n");
    auto r = th::run_templog({"-o", log, "-r", "-i", "/nonexistent/tty"});
    EXPECT_EQ(r.child.status, 2);
    EXPECT_EQ(th::read_file(log), "");
}

TEST(Streams, TraceLinesNameFunctionFileAndLine) {
    auto r = th::run_templog({"-i", "/nonexistent/tty"});
    int line = th::source_line("usefull_macros/tty.cpp", "TRACE(\"Open port...\")");
    ASSERT_GT(line, 0);
    std::string expected =
        "\033[0;0;0mtty_init (usefull_macros/tty.cpp, line " + std::to_string(line) + "): Open port...\n";
    EXPECT_EQ(r.err().rfind(expected, 0), 0u) << r.err();
    // Without a terminal the warning is framed; its system text ends its own line.
    EXPECT_NE(r.err().find(frame + "templog: Can't open port /nonexistent/tty: No such file or "
                                   "directory\n" + frame + "\n"),
              std::string::npos);
}

TEST(Streams, AWarningOnThePtyMasterSideReachesTheSlave) {
    // Standard error on the master side of a pseudo-terminal, as a program that drives one
    // hands it over: the warning comes out on the slave.
    th::Pty t = th::open_pty();
    th::SpawnOptions opt;
    opt.stderr_fd = t.master;
    auto r = th::start_templog({"-i", "/x", "-b", "14400"}, th::temp_dir(), opt);
    th::wait_child(r.child, 30);
    EXPECT_EQ(r.child.status, 9);
    std::string shown = th::drain(t.slave, 0.5, 10);
    EXPECT_NE(shown.find("Wrong speed value: 14400!"), std::string::npos) << "'" << shown << "'";
    th::close_pty(t);
}

// A controller that never answers: "Connected ..." through green, then a warning.
struct StreamCase {
    const char *name;
    bool out_tty, err_tty;
};

TEST(Streams, ColoursOnlyOnTerminals) {
    const StreamCase cases[] = {{"both terminals", true, true},
                                {"both files", false, false},
                                {"stdout pipe-like, stderr terminal", false, true},
                                {"stdout terminal, stderr file", true, false}};
    for (const auto &c : cases) {
        th::Pty line = th::open_pty();
        th::Controller silent(line.master, [](char, int) { return std::vector<th::Chunk>{}; });
        th::Pty out = th::open_pty(), err = th::open_pty();
        th::PtyReader out_reader(out.master), err_reader(err.master);
        th::SpawnOptions opt;
        if (c.out_tty) opt.stdout_fd = out.slave;
        if (c.err_tty) opt.stderr_fd = err.slave;
        auto r = th::start_templog({"-i", line.path}, th::temp_dir(), opt);
        th::wait_child(r.child, 30);
        std::string o = c.out_tty ? out_reader.text_when_quiet() : r.out();
        std::string e = c.err_tty ? err_reader.text_when_quiet() : r.err();
        std::string connected = "Connected to " + line.path + ", try to get coefficients\n";
        EXPECT_EQ(r.child.status, 9) << c.name;
        EXPECT_EQ(o, c.out_tty ? "\033[1;32;40m" + connected + "\033[0;0;0m" : connected)
            << c.name;
        std::string warning = c.err_tty ? "\033[1;31;40mCan't do communications!\033[0;0;0m\n"
                                        : frame + "Can't do communications!" + frame + "\n";
        EXPECT_NE(e.find(warning), std::string::npos) << c.name << ": " << e;
        EXPECT_EQ(silent.count_of('R'), 0) << c.name;  // no "R\n" after a failed "I\n"
        th::close_pty(line);
        th::close_pty(out);
        th::close_pty(err);
    }
}

TEST(Streams, DecimalCommaLocaleStillReadsAndWritesPoints) {
    th::SpawnOptions opt;
    opt.env = {std::string("LOCPATH=") + th::comma_locale_dir, "LC_ALL=de_DE.UTF-8"};
    // The locale is real: printf(1) writes a comma under it.
    std::string probe_dir = th::temp_dir();
    int probe_out = open((probe_dir + "/o").c_str(), O_WRONLY | O_CREAT, 0644);
    th::SpawnOptions popt = opt;
    popt.stdout_fd = probe_out;
    auto probe = th::spawn({"/usr/bin/printf", "%.1f", "0.5"}, popt);
    th::wait_child(probe, 10);
    close(probe_out);
    ASSERT_EQ(th::read_file(probe_dir + "/o"), "0,5");

    auto comma = th::run_templog({"-t", "0,5"}, 30, opt);
    EXPECT_EQ(comma.child.status, 255);
    EXPECT_EQ(comma.out(),
              "  -t, --poll-time=arg  pause between subsequent readings (default: 5sec)\n");

    th::Pty line = th::open_pty();
    th::Controller controller(line.master, th::good_controller());
    auto r = th::start_templog({"-i", line.path, "-t", "0.5"}, th::temp_dir(), opt);
    EXPECT_TRUE(th::wait_until([&] { return th::data_lines(r.out()).size() >= 2; }, 20));
    kill(r.child.pid, SIGINT);
    th::wait_child(r.child, 10);
    EXPECT_EQ(r.child.status, 2);
    auto lines = th::data_lines(r.out());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\t22.0555\t"), std::string::npos) << lines[0];
    th::close_pty(line);
}

// ---- Signals and the port ----

struct SignalCase {
    int sig;
    int status;
    const char *name;
};

// Running against a sound controller, polling every half second.
class Running : public Session {
protected:
    void start(th::SpawnOptions opt = {}) {
        Session::start(th::good_controller(), {"-t", "0.5"}, opt);
    }
};

TEST_F(Running, RawSettingsWhileRunning) {
    start();
    ASSERT_TRUE(wait_lines(1));
    expect_raw_settings(th::get_termio(line.slave), before);
    kill(run.child.pid, SIGTERM);
    th::wait_child(run.child, 10);
}

void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

class Signals : public Running, public testing::WithParamInterface<SignalCase> {};

TEST_P(Signals, EndWithTheSignalNumberAndPutEverythingBack) {
    start();
    ASSERT_TRUE(wait_lines(2));
    kill(run.child.pid, GetParam().sig);
    th::wait_child(run.child, 10);
    EXPECT_EQ(run.child.status, GetParam().status);
    struct termio after = th::get_termio(line.slave);
    EXPECT_EQ(0, memcmp(&after, &before, sizeof after)) << "port settings not restored";
    // Every line printed is in the standard output file, whole, and the same in the log.
    std::string out = run.out(), logged = th::read_file(log);
    auto lines = th::data_lines(out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(logged, joined(lines));
    EXPECT_EQ(logged.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(Handled, Signals,
                         testing::Values(SignalCase{SIGINT, 2, "SIGINT"},
                                         SignalCase{SIGTERM, 15, "SIGTERM"},
                                         SignalCase{SIGQUIT, 3, "SIGQUIT"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Running, HangUpAndSuspendSignalsAreIgnored) {
    start();
    ASSERT_TRUE(wait_lines(1));
    kill(run.child.pid, SIGHUP);
    kill(run.child.pid, SIGTSTP);
    size_t n = th::data_lines(run.out()).size();
    EXPECT_TRUE(wait_lines(n + 2));
    kill(run.child.pid, SIGINT);
    th::wait_child(run.child, 10);
    EXPECT_EQ(run.child.status, 2);
}

TEST_F(Running, LogOnDescriptorZeroIsWrittenAndClosed) {
    th::SpawnOptions opt;
    opt.stdin_fd = -1;  // closed: the log file gets descriptor 0
    start(opt);
    ASSERT_TRUE(wait_lines(2));
    interrupt();
    expect_log_matches_stdout();
}

TEST(Exclusive, ASecondUnprivilegedInstanceIsRefused) {
    th::Pty line = th::open_pty();
    fchmod(line.slave, 0666);  // the unprivileged instances may open it
    th::Controller controller(line.master, th::good_controller());
    th::SpawnOptions opt;
    opt.drop_root = true;
    auto first = th::start_templog({"-i", line.path, "-t", "0.5"}, th::temp_dir(), opt);
    ASSERT_TRUE(th::wait_until([&] { return th::data_lines(first.out()).size() >= 1; }, 20))
        << first.err();
    auto second = th::run_templog({"-i", line.path}, 30, opt);
    EXPECT_EQ(second.child.status, 2);
    EXPECT_NE(second.err().find("templog: Can't open port " + line.path +
                                ": Device or resource busy\n"),
              std::string::npos)
        << second.err();
    size_t n = th::data_lines(first.out()).size();
    EXPECT_TRUE(th::wait_until([&] { return th::data_lines(first.out()).size() > n; }, 10));
    kill(first.child.pid, SIGINT);
    th::wait_child(first.child, 10);
    EXPECT_EQ(first.child.status, 2);
    th::close_pty(line);
}

TEST(Exclusive, AnAdvisoryLockHeldByAnotherToolIsRespected) {
    th::Pty line = th::open_pty();
    int other = open(line.path.c_str(), O_RDWR | O_NOCTTY);  // a serial tool that came first
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    struct termio before = th::get_termio(line.slave);
    auto r = th::run_templog({"-i", line.path});
    EXPECT_EQ(r.child.status, 2);
    EXPECT_NE(r.err().find("templog: Can't do exclusive open: Resource temporarily unavailable\n"),
              std::string::npos)
        << r.err();
    struct termio after = th::get_termio(line.slave);
    EXPECT_EQ(0, memcmp(&after, &before, sizeof after));
    close(other);
    th::close_pty(line);
}

}  // namespace
