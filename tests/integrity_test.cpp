// The built templog in a hostile environment: a full log file, a log emptied or claimed under
// it, odd names for the log, closed standard descriptors, stray signals, signals in the windows
// of the port's open and of the exit path, and the port's exclusive mode. After every end the
// log holds only whole lines, and the port's settings and exclusive mode are as before.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "expect.h"
#include "harness.h"

namespace {

constexpr size_t separator_stars = 40;  // the asterisks of the line that frames a warning

// The log holds whole, well-formed data lines only.
void expect_whole_lines(const std::string &log_text, const std::string &what) {
    EXPECT_TRUE(log_text.empty() || log_text.back() == '\n') << what << ": a partial last line";
    EXPECT_EQ(log_text.find('\0'), std::string::npos) << what << ": NUL bytes in the log";
    for (const auto &l : th::lines_of(log_text)) EXPECT_TRUE(th::well_formed(l)) << what << ": " << l;
}

// A process with chosen standard descriptors (-1: closed, -2: /dev/null), run in its own
// process group of the test's session (so that job-control signals act as at a shell), and
// `prepare` run in the child just before the exec.
struct Io {
    int in = -2, out = -2, err = -2;
};
th::Child launch(const std::vector<std::string> &args, Io io,
                 const std::function<void()> &prepare = {},
                 const std::vector<std::string> &env = {}) {
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    th::Child c;
    c.pid = fork();
    if (c.pid < 0) abort();
    if (c.pid == 0) {
        int wanted[3] = {io.in, io.out, io.err};
        int null = open("/dev/null", O_RDWR);
        int moved[3];
        for (int i = 0; i < 3; ++i) moved[i] = wanted[i] >= 0 ? fcntl(wanted[i], F_DUPFD, 10) : -1;
        for (int i = 0; i < 3; ++i) {
            if (wanted[i] == -1) {
                close(i);
            } else {
                dup2(wanted[i] == -2 ? null : moved[i], i);
            }
        }
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        setpgid(0, 0);
        for (const auto &e : env) putenv(const_cast<char *>(e.c_str()));
        if (prepare) prepare();
        execv(argv[0], argv.data());
        _exit(127);
    }
    return c;
}

// A pipe whose read end is drained by a thread of the test.
struct Drained {
    int fds[2] = {-1, -1};
    std::unique_ptr<th::PtyReader> reader;
    Drained() {
        if (pipe(fds) != 0) abort();
        reader = std::make_unique<th::PtyReader>(fds[0]);
    }
    ~Drained() {
        reader.reset();
        close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
    }
    void close_write_end() {
        close(fds[1]);
        fds[1] = -1;
    }
    std::string text() { return reader->text(); }
};

th::Replies good() {
    return {{'I', {{{"I\n"}}}},
            {'R', {{{"R\n"}}}},
            {'C', {{{th::cal_both}}}},
            {'T', {{{th::reading_both}}}}};
}

// A sound line and controller, and after the end: settings and exclusive mode as before.
class Line : public testing::Test {
protected:
    void SetUp() override {
        line = th::open_pty();
        before = th::distinctive_settings(line.slave);
        excl_before = th::exclusive_mode(line.slave);
        dir = th::temp_dir();
        log = dir + "/temps.log";
    }
    void play(th::Replies r) {
        controller = std::make_unique<th::Controller>(line.master, th::scripted(std::move(r)));
    }
    void expect_port_as_before(const std::string &what) {
        struct termio after = th::get_termio(line.slave);
        EXPECT_EQ(0, memcmp(&after, &before, sizeof after)) << what << ": settings changed";
        EXPECT_EQ(th::exclusive_mode(line.slave), excl_before)
            << what << ": exclusive mode changed";
    }
    bool wait_log_lines(size_t n, double timeout = 30) {
        return th::wait_until([&] { return th::lines_of(th::read_file(log)).size() >= n; },
                              timeout);
    }
    // templog on the line, polling every half second into the log.
    std::vector<std::string> logger_args() const {
        return {TEMPLOG_BIN, "-i", line.path, "-t", "0.5", "-o", log};
    }
    // Sends `sig` and expects the run to end with the signal's number as its status.
    void end_by(th::Child &c, int sig, const std::string &what = "") {
        kill(c.pid, sig);
        th::wait_child(c, 10);
        EXPECT_EQ(c.status, sig) << what;
    }
    void TearDown() override {
        for (th::Child *c : children)
            if (c->pid > 0 && c->status == -1 && waitpid(c->pid, nullptr, WNOHANG) == 0) {
                kill(c->pid, SIGKILL);
                th::wait_child(*c, 5);
            }
        controller.reset();
        th::close_pty(line);
    }
    th::Pty line;
    struct termio before {};
    int excl_before = -1;
    std::unique_ptr<th::Controller> controller;
    std::string dir, log;
    std::vector<th::Child *> children;
};

// ---- The log file ----

TEST_F(Line, FileSizeLimitLeavesWholeLinesAndLoggingGoesOnOnceThereIsRoom) {
    // Three lines fit under the limit, the fourth is cut short there: the short write and the
    // failure after it (EFBIG, not the signal SIGXFSZ) must leave no part of it behind.
    play(good());
    Drained out, err;
    th::Child c = launch(logger_args(), {-2, out.fds[1], err.fds[1]}, [] {
        struct rlimit small = {100, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &small);
    });
    children.push_back(&c);
    ASSERT_TRUE(th::wait_until(
        [&] { return err.text().find("Can't write to the log file") != std::string::npos; }, 30))
        << err.text();
    EXPECT_EQ(waitpid(c.pid, nullptr, WNOHANG), 0) << "the logger died at the limit";
    std::string at_limit = th::read_file(log);
    // Standard output goes on while the log cannot take a line.
    EXPECT_TRUE(th::wait_until(
        [&] { return th::data_lines(out.text()).size() >= th::lines_of(at_limit).size() + 3; },
        20));
    EXPECT_EQ(th::read_file(log), at_limit);
    EXPECT_EQ(th::lines_of(at_limit).size(), 3u) << at_limit;  // three lines of 26 bytes
    struct rlimit room = {RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(c.pid, RLIMIT_FSIZE, &room, nullptr), 0) << strerror(errno);
    EXPECT_TRUE(wait_log_lines(5)) << th::read_file(log);
    end_by(c, SIGINT);
    std::string text = th::read_file(log);
    expect_whole_lines(text, "after the limit");
    EXPECT_EQ(text.compare(0, at_limit.size(), at_limit), 0);
    EXPECT_EQ(th::count(err.text(), "Can't write to the log file"), 1u);
    // The warning as the manual page quotes it.
    EXPECT_EQ(th::count(err.text(), "templog: Can't write to the log file: File too large\n"), 1u)
        << err.text();
    expect_port_as_before("file-size limit");
}

TEST_F(Line, LogEmptiedUnderTheLoggerGoesOnAtItsNewEnd) {
    play(good());
    th::Child c = launch(logger_args(), {});
    children.push_back(&c);
    ASSERT_TRUE(wait_log_lines(3));
    ASSERT_EQ(truncate(log.c_str(), 0), 0);  // ": > log", or logrotate's copytruncate
    ASSERT_TRUE(wait_log_lines(2));
    end_by(c, SIGTERM);
    std::string text = th::read_file(log);
    expect_whole_lines(text, "emptied log");
    EXPECT_LT(text.size(), 27u * 6) << "the log went on at its old offset";
    expect_port_as_before("emptied log");
}

TEST_F(Line, ASecondLoggerLeavesARunningOnesLogUntouched) {
    play(good());
    th::Child first = launch(logger_args(), {});
    children.push_back(&first);
    ASSERT_TRUE(wait_log_lines(2));
    std::string logged = th::read_file(log);
    auto second = th::run_templog({"-i", line.path, "-o", log, "-r"}, 30);
    EXPECT_EQ(second.child.status, 9);
    EXPECT_NE(
        second.err().find("templog: open(" + log + ") failed: Resource temporarily unavailable\n"),
        std::string::npos)
        << second.err();
    EXPECT_EQ(second.err().find("Open port"), std::string::npos) << "the port was opened";
    ASSERT_TRUE(wait_log_lines(th::lines_of(logged).size() + 1));
    std::string now = th::read_file(log);
    EXPECT_EQ(now.compare(0, logged.size(), logged), 0) << "the first logger's log was emptied";
    end_by(first, SIGINT);
    expect_whole_lines(th::read_file(log), "second logger");
    expect_port_as_before("second logger");
}

struct OddName {
    const char *name;
    std::function<void(const std::string &path, const std::string &dir)> make;
    const char *system_text;
};

const OddName odd_names[] = {
    {"symbolic link to a file",
     [](const std::string &p, const std::string &d) {
         th::write_file(d + "/precious", "keep me\n");
         ASSERT_EQ(symlink((d + "/precious").c_str(), p.c_str()), 0);
     },
     "Too many levels of symbolic links"},
    {"dangling symbolic link",
     [](const std::string &p, const std::string &d) {
         ASSERT_EQ(symlink((d + "/precious").c_str(), p.c_str()), 0);
     },
     "Too many levels of symbolic links"},
    {"FIFO without a reader",
     [](const std::string &p, const std::string &) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
     "Invalid argument"},
    {"directory",
     [](const std::string &p, const std::string &) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); },
     "Is a directory"},
};

void PrintTo(const OddName &c, std::ostream *os) { *os << c.name; }

class RewriteRefuses : public testing::TestWithParam<OddName> {};

TEST_P(RewriteRefuses, WhatIsNotARegularFileWithoutFollowingTruncatingOrHanging) {
    const OddName &c = GetParam();
    std::string dir = th::temp_dir(), path = dir + "/temps.log";
    c.make(path, dir);
    auto r = th::run_templog({"-o", path, "-r", "-i", "/nonexistent/tty"}, 10);
    EXPECT_EQ(r.child.status, 9) << c.name;
    EXPECT_NE(r.err().find("templog: open(" + path + ") failed: " + c.system_text + "\n"),
              std::string::npos)
        << c.name << ": " << r.err();
    EXPECT_EQ(r.err().find("Open port"), std::string::npos) << c.name;
    struct stat st;
    if (lstat((dir + "/precious").c_str(), &st) == 0) {
        EXPECT_EQ(th::read_file(dir + "/precious"), "keep me\n") << c.name;
    } else {
        EXPECT_EQ(errno, ENOENT) << c.name << ": the link's target was created";
    }
}

INSTANTIATE_TEST_SUITE_P(OddNames, RewriteRefuses, testing::ValuesIn(odd_names),
                         [](const auto &info) { return th::test_name(info.param.name); });

// ---- Descriptors ----

struct ClosedCase {
    const char *name;
    bool out_closed, err_closed, with_log;
};

void PrintTo(const ClosedCase &c, std::ostream *os) { *os << c.name; }

class ClosedStreams : public Line, public testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedStreams, NeitherTheLogNorThePortTakesTheirPlace) {
    const ClosedCase &c = GetParam();
    play(good());
    std::string keep = dir + "/kept";
    int kept = open(keep.c_str(), O_WRONLY | O_CREAT, 0644);
    Io io{-2, c.out_closed ? -1 : kept, c.err_closed ? -1 : kept};
    std::vector<std::string> args = {TEMPLOG_BIN, "-i", line.path, "-t", "0.5"};
    if (c.with_log) args.insert(args.end(), {"-o", log});
    th::Child child = launch(args, io);
    close(kept);
    children.push_back(&child);
    ASSERT_TRUE(th::wait_until([&] { return controller->count_of('T') >= 3; }, 30));
    kill(child.pid, SIGINT);
    th::wait_child(child, 10);
    EXPECT_EQ(child.status, 2) << c.name;
    if (c.with_log) {
        std::string text = th::read_file(log);
        expect_whole_lines(text, c.name);
        EXPECT_GE(th::lines_of(text).size(), 2u) << c.name;
    }
    // The controller got commands only: no message and no data line went down the line.
    std::string sent = controller->raw_input();
    bool only_commands = sent.size() % 2 == 0;
    for (size_t i = 0; only_commands && i < sent.size(); i += 2)
        only_commands = strchr("IRCT", sent[i]) && sent[i + 1] == '\n';
    EXPECT_TRUE(only_commands) << c.name << ": " << sent;
    expect_port_as_before(c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Closed, ClosedStreams,
    testing::Values(ClosedCase{"stdout closed, log", true, false, true},
                    ClosedCase{"stderr closed, log", false, true, true},
                    ClosedCase{"stdout and stderr closed, log", true, true, true},
                    ClosedCase{"stdout and stderr closed, no log", true, true, false}),
    [](const auto &info) { return th::test_name(info.param.name); });

// ---- Signals ----

struct EndingSignal {
    const char *name;
    int sig;  // 0: SIGRTMIN, -1: SIGRTMAX (not constants)
};

int number_of(const EndingSignal &s) {
    return s.sig == 0 ? SIGRTMIN : s.sig == -1 ? SIGRTMAX : s.sig;
}

void PrintTo(const EndingSignal &c, std::ostream *os) { *os << c.name; }

class EndingSignals : public Line, public testing::WithParamInterface<EndingSignal> {};

TEST_P(EndingSignals, GoThroughTheExitPathWithTheirNumber) {
    play(good());
    int sig = number_of(GetParam());
    th::Run r = th::start_templog({"-i", line.path, "-t", "0.5", "-o", log}, dir);
    children.push_back(&r.child);
    ASSERT_TRUE(th::wait_until([&] { return th::data_lines(r.out()).size() >= 2; }, 30));
    end_by(r.child, sig);
    std::string text = th::read_file(log);
    expect_whole_lines(text, GetParam().name);
    EXPECT_EQ(joined(th::data_lines(r.out())), text);
    expect_port_as_before(GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Default, EndingSignals,
    testing::Values(EndingSignal{"SIGUSR1", SIGUSR1}, EndingSignal{"SIGUSR2", SIGUSR2},
                    EndingSignal{"SIGALRM", SIGALRM}, EndingSignal{"SIGPIPE", SIGPIPE},
                    EndingSignal{"SIGVTALRM", SIGVTALRM}, EndingSignal{"SIGPROF", SIGPROF},
                    EndingSignal{"SIGIO", SIGIO}, EndingSignal{"SIGPWR", SIGPWR},
                    EndingSignal{"SIGXCPU", SIGXCPU}, EndingSignal{"SIGSTKFLT", SIGSTKFLT},
                    EndingSignal{"SIGSYS", SIGSYS}, EndingSignal{"SIGTRAP", SIGTRAP},
                    EndingSignal{"SIGABRT", SIGABRT}, EndingSignal{"SIGBUS", SIGBUS},
                    EndingSignal{"SIGFPE", SIGFPE}, EndingSignal{"SIGILL", SIGILL},
                    EndingSignal{"SIGSEGV", SIGSEGV}, EndingSignal{"SIGRTMIN", 0},
                    EndingSignal{"SIGRTMAX", -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Line, StandardOutputGoneEndsTheRunWithStatus13) {
    // templog ... | head -1
    play(good());
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    th::Child c = launch(logger_args(), {-2, p[1], -2});
    children.push_back(&c);
    close(p[1]);
    std::string got;
    char ch;
    while ((th::data_lines(got).empty() || got.back() != '\n') && read(p[0], &ch, 1) == 1)
        got += ch;
    close(p[0]);
    th::wait_child(c, 20);
    EXPECT_EQ(c.status, SIGPIPE);
    std::string text = th::read_file(log);
    expect_whole_lines(text, "stdout gone");
    ASSERT_FALSE(th::data_lines(got).empty());
    EXPECT_EQ(text.rfind(th::data_lines(got)[0] + "\n", 0), 0u);
    expect_port_as_before("stdout gone");
}

TEST_F(Line, StopAndLimitSignalsAreIgnored) {
    // In a process group of the test's session, as a job at a shell: SIGTTOU would stop it.
    play(good());
    th::Child c = launch(logger_args(), {});
    children.push_back(&c);
    ASSERT_TRUE(wait_log_lines(1));
    kill(c.pid, SIGTTOU);
    kill(c.pid, SIGXFSZ);
    kill(c.pid, SIGTSTP);
    size_t n = th::lines_of(th::read_file(log)).size();
    EXPECT_TRUE(wait_log_lines(n + 2, 15)) << "the logger stopped";
    int st = 0;
    EXPECT_EQ(waitpid(c.pid, &st, WNOHANG | WUNTRACED), 0) << "stopped or ended";
    kill(c.pid, SIGCONT);
    end_by(c, SIGINT);
    expect_port_as_before("ignored signals");
}

// ---- Signals in chosen windows (the preloaded shim raises them) ----

std::vector<std::string> shim_env(const std::string &raise) {
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    return {std::string("LD_PRELOAD=") + RAISE_SHIM, "TEMPLOG_TEST_RAISE=" + raise,
            "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"};
}

struct Window {
    const char *name;
    const char *raise;  // where the shim raises which signal
    bool answers;       // a controller that answers; otherwise a silent one (status 9)
    int sent_by_test;   // a signal the test sends once logging runs, or 0
    int status;
};

void PrintTo(const Window &c, std::ostream *os) { *os << c.name; }

class SignalWindows : public Line, public testing::WithParamInterface<Window> {};

TEST_P(SignalWindows, PutBackOnlyWhatWasReadAndKeepTheFirstStatus) {
    const Window &w = GetParam();
    if (w.answers)
        play(good());
    else
        play({});
    th::SpawnOptions opt;
    opt.env = shim_env(w.raise);
    th::Run r = th::start_templog({"-i", line.path, "-t", "0.5", "-o", log}, dir, opt);
    children.push_back(&r.child);
    if (w.sent_by_test) {
        ASSERT_TRUE(th::wait_until([&] { return th::data_lines(r.out()).size() >= 1; }, 30))
            << r.err();
        kill(r.child.pid, w.sent_by_test);
    }
    th::wait_child(r.child, 30);
    EXPECT_EQ(r.child.status, w.status) << w.name << "\n" << r.err();
    expect_whole_lines(th::read_file(log), w.name);
    expect_port_as_before(w.name);
}

INSTANTIATE_TEST_SUITE_P(
    Shim, SignalWindows,
    testing::Values(
        Window{"SIGTERM between the open and the reading of the settings", "TCGETA:1:15", true, 0,
               15},
        Window{"SIGTERM while a fatal error puts the port back", "TCSETA:2:15", false, 0, 9},
        Window{"SIGTERM while SIGINT puts the port back", "TCSETA:2:15", true, SIGINT, 2}),
    [](const auto &info) { return th::test_name(info.param.name); });

// ---- The port's exclusive mode ----

TEST_F(Line, ExclusiveModeIsClearedAtTheEndSoTheNextUnprivilegedLoggerGetsIn) {
    fchmod(line.slave, 0666);
    play(good());
    th::SpawnOptions opt;
    opt.drop_root = true;
    for (int run = 0; run < 2; ++run) {
        th::Run r = th::start_templog({"-i", line.path, "-t", "0.5"}, th::temp_dir(), opt);
        children.push_back(&r.child);
        EXPECT_TRUE(th::wait_until([&] { return th::data_lines(r.out()).size() >= 1; }, 30))
            << "run " << run << ": " << r.err();
        kill(r.child.pid, SIGINT);
        th::wait_child(r.child, 10);
        children.pop_back();
        EXPECT_EQ(r.child.status, 2) << "run " << run;
        EXPECT_EQ(th::exclusive_mode(line.slave), 0) << "run " << run;
    }
    expect_port_as_before("two unprivileged runs");
}

TEST_F(Line, ARefusedStartNeverSetsTheExclusiveMode) {
    int other = open(line.path.c_str(), O_RDWR | O_NOCTTY);  // a serial tool that came first
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    auto r = th::run_templog({"-i", line.path});
    EXPECT_EQ(r.child.status, 2);
    EXPECT_NE(r.err().find("Can't do exclusive open"), std::string::npos) << r.err();
    close(other);
    expect_port_as_before("refused start");
}

TEST_F(Line, AnExclusiveModeSetBeforeStaysSet) {
    ASSERT_EQ(ioctl(line.slave, TIOCEXCL), 0);  // root opens it all the same
    excl_before = 1;
    play(good());
    th::Run r = th::start_templog({"-i", line.path, "-t", "0.5"}, dir);
    children.push_back(&r.child);
    ASSERT_TRUE(th::wait_until([&] { return th::data_lines(r.out()).size() >= 1; }, 30)) << r.err();
    end_by(r.child, SIGINT);
    expect_port_as_before("exclusive before");
    ioctl(line.slave, TIOCNXCL);
}

TEST_F(Line, FlowControlLeftOnThePortIsOffForTheRunAndBackAfterIt) {
    // As after "stty -F PORT crtscts cmspar": bits that the legacy settings record cannot reach.
    const tcflag_t high = CRTSCTS | CMSPAR;
    struct termios t {};
    ASSERT_EQ(ioctl(line.slave, TCGETS, &t), 0);
    t.c_cflag |= high;
    ASSERT_EQ(ioctl(line.slave, TCSETS, &t), 0);
    play(good());
    th::Run r = th::start_templog({"-i", line.path, "-t", "0.5"}, dir);
    children.push_back(&r.child);
    ASSERT_TRUE(th::wait_until([&] { return th::data_lines(r.out()).size() >= 1; }, 30)) << r.err();
    struct termios during {};
    ASSERT_EQ(ioctl(line.slave, TCGETS, &during), 0);
    EXPECT_EQ(during.c_cflag & high, 0u);
    end_by(r.child, SIGINT);
    struct termios after {};
    ASSERT_EQ(ioctl(line.slave, TCGETS, &after), 0);
    EXPECT_EQ(after.c_cflag & high, high);
    expect_port_as_before("flow control on before");
}

TEST_F(Line, AReplyWaitingOnTheLineBeforeTheStartIsNotTakenForTheEcho) {
    // The end of an earlier run's reply, still in the port's input.
    ASSERT_EQ(write(line.master, "R\nT0=6500000\n", 13), 13);
    pollfd waiting{line.slave, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 10000), 1);
    play(good());
    th::Run r = th::start_templog({"-i", line.path, "-t", "0.5"}, dir);
    children.push_back(&r.child);
    EXPECT_TRUE(th::wait_until([&] { return th::data_lines(r.out()).size() >= 1; }, 30))
        << r.err();
    end_by(r.child, SIGINT);
    EXPECT_EQ(r.err().find("Can't do communications!"), std::string::npos) << r.err();
}

// ---- The console ----

// Fills a pipe until poll reports no room, without making it non-blocking (the logger shares
// the description).
void fill_pipe(int wr) {
    const std::string filler = std::string(4095, 'x') + "\n";
    for (;;) {
        pollfd p{wr, POLLOUT, 0};
        if (poll(&p, 1, 0) <= 0 || write(wr, filler.data(), filler.size()) <= 0) return;
    }
}

struct Stall {
    const char *name;
    bool terminal;  // a terminal stopped with Ctrl-S; otherwise a full pipe nobody reads
};

void PrintTo(const Stall &c, std::ostream *os) { *os << c.name; }

class StalledConsole : public Line, public testing::WithParamInterface<Stall> {};

TEST_P(StalledConsole, HoldsUpNeitherPollingNorTheLogAndLosesNoLine) {
    const Stall &c = GetParam();
    play(good());
    th::Pty term = th::open_pty(true);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Io io;
    if (c.terminal) {
        tcflow(term.slave, TCOOFF);
        io = {-2, term.slave, term.slave};
    } else {
        fill_pipe(p[1]);
        io = {-2, p[1], -2};
    }
    th::Child child = launch(logger_args(), io);
    children.push_back(&child);
    close(p[1]);
    double start = th::now();
    // About two polls a second while nothing is read.
    EXPECT_TRUE(wait_log_lines(6, 30)) << c.name << ": polling stopped with the console";
    double stalled_s = th::now() - start;
    // The reader comes back: what waited comes out, whole and in order, then the rest.
    std::unique_ptr<th::PtyReader> reader;
    if (c.terminal) tcflow(term.slave, TCOON);
    reader = std::make_unique<th::PtyReader>(c.terminal ? term.master : p[0]);
    size_t n = th::lines_of(th::read_file(log)).size();
    // As many lines with the console read again: polling that the stall slowed down took far
    // longer for the first ones (its start included), however busy the machine.
    double free_start = th::now();
    EXPECT_TRUE(wait_log_lines(n + 6, 30)) << c.name;
    double free_s = th::now() - free_start;
    EXPECT_TRUE(th::wait_until([&] { return th::data_lines(reader->text()).size() >= n + 6; }, 30))
        << c.name;
    kill(child.pid, SIGINT);
    th::wait_child(child, 10);
    EXPECT_EQ(child.status, 2) << c.name;
    std::string logged = th::read_file(log);
    expect_whole_lines(logged, c.name);
    // On the terminal a line after a progress message begins with its reset sequence.
    std::string text = reader->text();
    for (const char *seq : {"\033[0;0;0m", "\033[1;32;40m", "\033[1;31;40m"})
        for (size_t at; (at = text.find(seq)) != std::string::npos;) text.erase(at, strlen(seq));
    std::string shown = joined(th::data_lines(text));
    EXPECT_EQ(logged.compare(0, shown.size(), shown), 0) << c.name << ": lines lost on the way";
    EXPECT_LT(stalled_s, 3 * free_s) << c.name << ": six lines took " << stalled_s
                                     << " s with the console stalled, " << free_s << " s without";
    reader.reset();
    close(p[0]);
    th::close_pty(term);
    expect_port_as_before(c.name);
}

INSTANTIATE_TEST_SUITE_P(Console, StalledConsole,
                         testing::Values(Stall{"terminal stopped with Ctrl-S", true},
                                         Stall{"pipe nobody reads", false}),
                         [](const auto &info) { return th::test_name(info.param.name); });

TEST_F(Line, WhatAStoppedTerminalHeldBackGoesOutWhenItReadsAgain) {
    // A long poll period: the next message is two minutes away, so only the wait between polls
    // can bring out what waited.
    play(good());
    th::Pty term = th::open_pty(true);
    tcflow(term.slave, TCOOFF);
    th::Child c =
        launch({TEMPLOG_BIN, "-i", line.path, "-t", "120", "-o", log}, {-2, term.slave, -2});
    children.push_back(&c);
    ASSERT_TRUE(wait_log_lines(1)) << "no first poll";
    th::PtyReader reader(term.master);
    tcflow(term.slave, TCOON);
    EXPECT_TRUE(th::wait_until([&] { return th::count(reader.text(), "\t22.0555\t4.3233\n") == 1; },
                               30))
        << "still held back: '" << reader.text() << "'";
    EXPECT_EQ(controller->count_of('T'), 1) << "the line came only with the next poll";
    end_by(c, SIGINT);
    th::close_pty(term);
}

TEST_F(Line, ALogDeletedUnderTheRunIsWarnedAboutOnce) {
    play(good());
    th::Run r = th::start_templog({"-i", line.path, "-t", "0.5", "-o", log}, dir);
    children.push_back(&r.child);
    ASSERT_TRUE(wait_log_lines(1));
    const std::string warning = "The log file was deleted: its lines are lost when templog ends";
    EXPECT_EQ(r.err().find(warning), std::string::npos);
    ASSERT_EQ(unlink(log.c_str()), 0);
    EXPECT_TRUE(th::wait_until([&] { return r.err().find(warning) != std::string::npos; }, 30))
        << r.err();
    size_t polls = static_cast<size_t>(controller->count_of('T'));
    EXPECT_TRUE(th::wait_until([&] { return th::data_lines(r.out()).size() >= polls + 3; }, 30));
    end_by(r.child, SIGINT);
    EXPECT_EQ(th::count(r.err(), warning), 1u) << r.err();
}

TEST_F(Line, ControllerBytesReachATerminalOnlyEscaped) {
    const std::string hostile = "\033[2J\033]0;owned\a\033[8m";
    play({{'I', {{{"I\n"}}}},
          {'R', {{{"R\n"}}}},
          {'C', {{{std::string(th::cal_both) + "K0" + hostile + "\n"}}}},
          {'T', {{{std::string(th::reading_both) + hostile + "\n"}}}}});
    th::Pty term = th::open_pty(true);
    th::PtyReader reader(term.master);
    std::string err_file = dir + "/stderr";
    int file = open(err_file.c_str(), O_WRONLY | O_CREAT, 0644);
    for (int on_terminal = 1; on_terminal >= 0; --on_terminal) {
        int polls = controller->count_of('T');
        th::Child c = launch({TEMPLOG_BIN, "-i", line.path, "-t", "0.5"},
                             {-2, -2, on_terminal ? term.slave : file});
        children.push_back(&c);
        ASSERT_TRUE(th::wait_until([&] { return controller->count_of('T') >= polls + 2; }, 30));
        kill(c.pid, SIGINT);
        th::wait_child(c, 10);
        children.pop_back();
        EXPECT_EQ(c.status, 2);
    }
    close(file);
    // On the terminal: the logger's own colour sequences, and no other escape or bell.
    std::string shown = reader.text_when_quiet();
    for (const char *own : {"\033[0;0;0m", "\033[1;31;40m"})
        for (size_t at; (at = shown.find(own)) != std::string::npos;) shown.erase(at, strlen(own));
    EXPECT_EQ(shown.find('\033'), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\a'), std::string::npos);
    EXPECT_NE(
        shown.find("GOT string: T0=6500000\nT1=5480000\n\\x1b[2J\\x1b]0;owned\\x07\\x1b[8m\n"),
        std::string::npos);
    EXPECT_NE(shown.find("in str\"K0\\x1b[2J"), std::string::npos);
    // In a file: the bytes as they came.
    EXPECT_NE(th::read_file(err_file).find("T1=5480000\n" + hostile + "\n"), std::string::npos);
    th::close_pty(term);
}

TEST_F(Line, AReplyCannotPassForAWarningInTheServiceJournal) {
    // A reply that imitates a warning's frame, as the service's standard-error filter knows it.
    const std::string stars(separator_stars, '*');
    const std::string hostile = std::string(th::reading_both) + "\n" + stars +
                                "\n<4>FORGED: the freezer is on fire\n" + stars + "\n\n";
    play({{'I', {{{"I\n"}}}}, {'R', {{{"R\n"}}}}, {'C', {{{th::cal_both}}}}, {'T', {{{hostile}}}}});
    // The service's wrapper as the install rules write it, running the built templog.
    std::string wrapper = dir + "/templog-service", logs = dir + "/logs";
    std::string text = th::read_file(std::string(TEMPLOG_SOURCE_DIR) + "/dist/templog-service.in");
    const std::string bindir = std::filesystem::path(TEMPLOG_BIN).parent_path().string();
    for (size_t at; (at = text.find("@TEMPLOG_BINDIR@")) != std::string::npos;)
        text.replace(at, strlen("@TEMPLOG_BINDIR@"), bindir);
    th::write_file(wrapper, text);
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    std::string journal = dir + "/journal", err = dir + "/stderr";
    th::SpawnOptions opt;
    opt.stdout_fd = open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    opt.stderr_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    opt.env = {"LOGS_DIRECTORY=" + logs, "TMPDIR=" + dir, "TEMPLOG_OPTIONS=-t 0.5"};
    th::Child c = th::spawn({"/bin/sh", wrapper, line.path.substr(strlen("/dev/"))}, opt);
    close(opt.stdout_fd);
    close(opt.stderr_fd);
    children.push_back(&c);
    EXPECT_TRUE(
        th::wait_until([&] { return th::count(th::read_file(journal), "FORGED") >= 3; }, 30))
        << th::read_file(journal) << th::read_file(err);
    end_by(c, SIGTERM);
    // The filters end when templog's output does: the journal is complete once it is quiet.
    std::string before;
    th::wait_until([&] {
        std::string now = th::read_file(journal);
        bool quiet = now == before;
        before = now;
        return quiet;
    }, 10);
    for (const auto &l : th::lines_of(before)) {
        if (l.find("FORGED") != std::string::npos) {
            EXPECT_EQ(l.rfind("<7>", 0), 0u) << l;
        }
    }
    EXPECT_GE(th::count(before, "<6>Connected to " + line.path), 1u) << before;
}

TEST_F(Line, ASignalDuringTheTriesLeavesTheTerminalReset) {
    // The calibration never completes: the tries go on one second apart.
    play({{'I', {{{"I\n"}}}}, {'R', {{{"R\n"}}}}, {'C', {{{"K00=1\n"}}}}});
    th::Pty term = th::open_pty(true);
    th::PtyReader reader(term.master);
    th::Child c = launch({TEMPLOG_BIN, "-i", line.path}, {-2, term.slave, -2});
    children.push_back(&c);
    ASSERT_TRUE(
        th::wait_until([&] { return reader.text().find("Try 1\n") != std::string::npos; }, 30));
    end_by(c, SIGTERM);
    std::string shown = reader.text_when_quiet();
    const std::string tail = "Try 1\n\033[0;0;0m";
    ASSERT_GE(shown.size(), tail.size());
    EXPECT_EQ(shown.substr(shown.size() - tail.size()), tail) << shown;
    th::close_pty(term);
    expect_port_as_before("signal during the tries");
}

// ---- Trace lines and the poll period ----

TEST_F(Line, EveryTraceLineNamesItsOperation) {
    // A run through everything that traces: the log, the port, the handshake, a calibration
    // with a line to skip, a reading of both sensors, a silent poll and its handshake.
    play({{'I', {{{"I\n"}}}},
          {'R', {{{"R\n"}}}},
          {'C', {{{std::string(th::cal_both) + "X\n"}}}},
          {'T', {{{th::reading_both}}, {}, {{th::reading_both}}}}});
    th::Run r = th::start_templog({"-i", line.path, "-t", "0.5", "-o", log}, dir);
    children.push_back(&r.child);
    ASSERT_TRUE(th::wait_until([&] { return th::data_lines(r.out()).size() >= 2; }, 30));
    kill(r.child.pid, SIGINT);
    th::wait_child(r.child, 10);
    const std::map<std::string, std::set<std::string>> allowed = {
        {"term/calib.cpp", {"get_coefficients", "gettemp"}},
        {"term/link.cpp", {"read_string", "send_command"}},
        {"usefull_macros/tty.cpp", {"tty_init"}},
        {"term/logging.cpp", {"create_log"}},
    };
    std::map<std::string, std::set<std::string>> seen;
    for (const auto &l : th::lines_of(r.err())) {
        if (l.rfind("\033[0;0;0m", 0) != 0) continue;
        size_t open_paren = l.find(" ("), comma = l.find(", line ");
        ASSERT_NE(open_paren, std::string::npos) << l;
        ASSERT_NE(comma, std::string::npos) << l;
        std::string func = l.substr(8, open_paren - 8);
        std::string file = l.substr(open_paren + 2, comma - open_paren - 2);
        int number = atoi(l.c_str() + comma + 7);
        ASSERT_TRUE(allowed.count(file)) << l;
        EXPECT_TRUE(allowed.at(file).count(func)) << l;
        seen[file].insert(func);
        // The line named holds the trace call; the file is named with its module's folder.
        auto source = th::lines_of(th::read_file(std::string(TEMPLOG_SOURCE_DIR) + "/" + file));
        ASSERT_GE(static_cast<int>(source.size()), number) << l;
        EXPECT_NE(source[static_cast<size_t>(number) - 1].find("TRACE"), std::string::npos) << l;
    }
    EXPECT_EQ(seen, allowed);  // every operation that traces was seen
}

class EndlessPeriod : public Line, public testing::WithParamInterface<const char *> {};

TEST_P(EndlessPeriod, PollsOnceThenWaitsForASignal) {
    play(good());
    th::Run r = th::start_templog({"-i", line.path, "-t", GetParam(), "-o", log}, dir);
    children.push_back(&r.child);
    ASSERT_TRUE(th::wait_until([&] { return th::data_lines(r.out()).size() >= 1; }, 30));
    usleep(2500000);  // at least four polls, were it polling back to back
    EXPECT_EQ(controller->count_of('T'), 1) << GetParam();
    kill(r.child.pid, SIGINT);
    th::wait_child(r.child, 10);
    EXPECT_EQ(r.child.status, 2) << GetParam();
    EXPECT_LT(r.child.cpu_s, 1.0) << GetParam();
    expect_whole_lines(th::read_file(log), GetParam());
    expect_port_as_before(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Periods, EndlessPeriod,
                         testing::Values("inf", "1e19", "9.3e18", "1.7e308"),
                         [](const auto &info) { return th::test_name(info.param); });

// ---- The simulator's link ----

struct LinkCase {
    const char *name;
    std::function<void(const std::string &link)> make;  // what is at the name before
    bool refused;
};

void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

class SimulatorLink : public testing::TestWithParam<LinkCase> {};

TEST_P(SimulatorLink, ReplacesOnlyASymbolicLinkOrNothing) {
    const LinkCase &c = GetParam();
    std::string dir = th::temp_dir(), link = dir + "/tty", out = dir + "/out";
    c.make(link);
    struct stat before_st {};
    lstat(link.c_str(), &before_st);
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT, 0644);
    std::string err_path = dir + "/err";
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT, 0644);
    th::SpawnOptions opt;
    opt.stdout_fd = out_fd;
    opt.stderr_fd = err_fd;
    th::Child sim = th::spawn({TEMPLOG_SIM_BIN, "--link", link, "--quiet"}, opt);
    close(out_fd);
    close(err_fd);
    if (c.refused) {
        th::wait_child(sim, 10);
        EXPECT_EQ(sim.status, 1) << c.name;
        EXPECT_EQ(th::read_file(err_path),
                  "templog-sim: won't replace " + link + ": not a symbolic link\n")
            << c.name;
        struct stat after_st {};
        ASSERT_EQ(lstat(link.c_str(), &after_st), 0) << c.name << ": deleted";
        EXPECT_EQ(after_st.st_ino, before_st.st_ino) << c.name;
        if (S_ISREG(after_st.st_mode)) {
            EXPECT_EQ(th::read_file(link), "precious\n") << c.name;
        }
        return;
    }
    ASSERT_TRUE(
        th::wait_until([&] { return th::read_file(out).find('\n') != std::string::npos; }, 10));
    std::string pty = th::lines_of(th::read_file(out))[0];
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << c.name;
    EXPECT_EQ(pty, target) << c.name;
    kill(sim.pid, SIGTERM);
    th::wait_child(sim, 10);
    EXPECT_EQ(sim.status, 0) << c.name;
    EXPECT_NE(access(link.c_str(), F_OK), 0) << c.name << ": the link outlived the simulator";
}

INSTANTIATE_TEST_SUITE_P(
    Names, SimulatorLink,
    testing::Values(LinkCase{"nothing", [](const std::string &) {}, false},
                    LinkCase{"stale link",
                             [](const std::string &l) {
                                 ASSERT_EQ(symlink("/dev/pts/nonexistent", l.c_str()), 0);
                             },
                             false},
                    LinkCase{"regular file",
                             [](const std::string &l) { th::write_file(l, "precious\n"); }, true},
                    LinkCase{"folder",
                             [](const std::string &l) { ASSERT_EQ(mkdir(l.c_str(), 0700), 0); },
                             true}),
    [](const auto &info) { return th::test_name(info.param.name); });

TEST(SimulatorLink, AFileThatTookTheLinksPlaceOutlivesTheSimulator) {
    std::string dir = th::temp_dir(), link = dir + "/tty";
    th::Child sim = th::spawn({TEMPLOG_SIM_BIN, "--link", link, "--quiet"}, {});
    ASSERT_TRUE(th::wait_until([&] { return access(link.c_str(), F_OK) == 0; }, 10));
    ASSERT_EQ(unlink(link.c_str()), 0);
    th::write_file(link, "precious\n");
    kill(sim.pid, SIGTERM);
    th::wait_child(sim, 10);
    EXPECT_EQ(sim.status, 0);
    EXPECT_EQ(th::read_file(link), "precious\n");
}

}  // namespace
