// Console printers, trace lines, clocks, allocation and the serial port, in process.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <clocale>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "expect.h"
#include "harness.h"
#include "usefull_macros.h"

extern "C" char *__progname;

// The exit path these utilities end their fatal errors in; the logger's own also closes its log.
void signals(int status) {
    restore_tty();
    exit(status);
}

namespace {

enum class Stream { tty, file };

// Runs `body` with descriptor `target` (1 or 2) on a raw pty or a file, printers chosen anew,
// and returns the bytes written there.
std::string capture(int target, Stream kind, const std::function<void()> &body) {
    fflush(stdout);
    int saved = dup(target);
    th::Pty pty;
    std::string path = th::temp_dir() + "/out";
    int sink;
    if (kind == Stream::tty) {
        pty = th::open_pty(true);
        sink = pty.slave;
    } else {
        sink = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    }
    dup2(sink, target);
    initial_setup();
    body();
    fflush(stdout);
    dup2(saved, target);
    close(saved);
    initial_setup();
    std::string text;
    if (kind == Stream::tty) {
        text = th::drain(pty.master);
        th::close_pty(pty);
    } else {
        close(sink);
        text = th::read_file(path);
    }
    return text;
}

const std::string frame = std::string("\n") + separator_line + "\n";

struct PrinterCase {
    const char *name;
    int target;
    Stream kind;
    std::function<void()> body;
    std::string expected;
};

TEST(Printers, WriteTheirExactBytesByStream) {
    std::string prog = __progname;
    std::string enoent = prog + ": Can't open port /x: No such file or directory\n";
    auto try0 = [] { green("Try %d\n", 0); };
    auto plain = [] { WARNX("No sensors found!"); };
    auto with_errno = [] {
        errno = ENOENT;
        WARN("Can't open port %s", "/x");
    };
    const PrinterCase cases[] = {
        {"green on a terminal", 1, Stream::tty, try0, "\033[1;32;40mTry 0\n\033[0;0;0m"},
        {"green on a file", 1, Stream::file, try0, "Try 0\n"},
        {"plain warning on a terminal", 2, Stream::tty, plain,
         "\033[1;31;40mNo sensors found!\033[0;0;0m\n"},
        {"plain warning on a file", 2, Stream::file, plain,
         frame + "No sensors found!" + frame + "\n"},
        {"system error on a terminal", 2, Stream::tty, with_errno,
         "\033[1;31;40m" + enoent + "\033[0;0;0m\n"},
        {"system error on a file", 2, Stream::file, with_errno, frame + enoent + frame + "\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(capture(c.target, c.kind, c.body), c.expected) << c.name;
}

TEST(Printers, WarningWithSystemErrorLeavesErrnoZero) {
    capture(2, Stream::file, [] {
        errno = EACCES;
        WARN("x");
        EXPECT_EQ(errno, 0);
        EXPECT_EQ(globErr, EACCES);  // the printers never clear it
    });
}

TEST(Printers, NumbersUseTheDecimalPointWhateverTheLocale) {
    // The "C" numeric rules hold after initial_setup even when the environment asks otherwise.
    setenv("LOCPATH", th::comma_locale_dir, 1);
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    // The environment's locale is real and writes a comma, or this test proves nothing.
    ASSERT_NE(setlocale(LC_ALL, ""), nullptr) << "no de_DE.UTF-8 under " << th::comma_locale_dir;
    ASSERT_STREQ(localeconv()->decimal_point, ",");
    initial_setup();
    char text[32];
    snprintf(text, sizeof text, "%.4f", 22.0555);
    EXPECT_STREQ(text, "22.0555");
    EXPECT_EQ(strtod("0.5", nullptr), 0.5);
    setlocale(LC_ALL, "C");
    unsetenv("LC_ALL");
    unsetenv("LOCPATH");
}

TEST(Trace, OneWriteWithResetSequenceFunctionFileAndLine) {
    // A datagram socket keeps write boundaries: one recv is exactly one write.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    int saved = dup(2);
    dup2(sv[0], 2);
    int line = __LINE__ + 1;
    TRACE("value %d of %s", 42, "answer");
    dup2(saved, 2);
    close(saved);
    char packet[1024];
    ssize_t n = recv(sv[1], packet, sizeof packet, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    std::string expected = "\033[0;0;0mTestBody (tests/usefull_macros_test.cpp, line " +
                           std::to_string(line) + "): value 42 of answer\n";
    EXPECT_EQ(std::string(packet, static_cast<size_t>(n)), expected);
    EXPECT_LT(recv(sv[1], packet, sizeof packet, MSG_DONTWAIT), 0);  // nothing more
    close(sv[0]);
    close(sv[1]);
}

TEST(Trace, LongMessagesAreWrittenWhole) {
    std::string path = th::temp_dir() + "/err";
    int f = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    int saved = dup(2);
    dup2(f, 2);
    std::string big(10000, 'x');
    TRACE("%s", big.c_str());
    dup2(saved, 2);
    close(saved);
    close(f);
    std::string text = th::read_file(path);
    EXPECT_EQ(th::count(text, big), 1u);
    EXPECT_EQ(text.back(), '\n');
}

TEST(Clocks, WallClockIsUnixTimeAndMonotonicClockAdvances) {
    EXPECT_NEAR(dtime(), static_cast<double>(time(nullptr)), 2.0);
    double a = mono_time();
    sleep_until(a + 0.02);
    EXPECT_GE(mono_time() - a, 0.02);
}

TEST(Alloc, ZeroedMemory) {
    auto *p = static_cast<unsigned char *>(my_alloc(100, 3));
    for (int i = 0; i < 300; ++i) ASSERT_EQ(p[i], 0);
}

TEST(AllocDeathTest, ExhaustedMemoryIsFatal) {
    initial_setup();
    EXPECT_EXIT(my_alloc(SIZE_MAX / 2, 4), testing::ExitedWithCode(9), "malloc");
}

TEST(Speed, KnownRates) {
    struct Case {
        const char *name;
        int baud;
        uint32_t code;
    };
    const Case cases[] = {
        {"slowest", 50, 0x1},           {"last classic rate", 38400, 0xF},
        {"common", 9600, 0xD},          {"first extended rate", 57600, 0x1001},
        {"the default", 115200, 0x1002}, {"fastest", 4000000, 0x100F},
    };
    for (const auto &c : cases) EXPECT_EQ(conv_spd(c.baud), c.code) << c.name;
}

TEST(SpeedDeathTest, UnknownRatesAreFatal) {
    initial_setup();
    struct Case {
        const char *name;
        int baud;
    };
    const Case cases[] = {{"between two rates", 14400}, {"negative", -1}, {"the end row's 0", 0}};
    for (const auto &c : cases) {
        std::string message = "Wrong speed value: " + std::to_string(c.baud) + "!";
        EXPECT_EXIT(conv_spd(c.baud), testing::ExitedWithCode(9), message) << c.name;
    }
}

TEST(SerialDeathTest, OpenFailures) {
    initial_setup();
    std::string regular = th::temp_dir() + "/plain";
    th::write_file(regular, "");
    EXPECT_EXIT(tty_init(nullptr, B115200), testing::ExitedWithCode(11), "comdev == NULL");
    EXPECT_EXIT(tty_init("/nonexistent/tty", B115200), testing::ExitedWithCode(2),
                "Can't open port /nonexistent/tty: No such file or directory");
    EXPECT_EXIT(tty_init(regular.c_str(), B115200), testing::ExitedWithCode(2),
                "Can't get settings: Inappropriate ioctl for device");
}

class Serial : public testing::Test {
protected:
    void SetUp() override {
        initial_setup();
        pty = th::open_pty(false);
        before = th::distinctive_settings(pty.slave);
    }
    void TearDown() override {
        restore_tty();
        th::close_pty(pty);
    }
    th::Pty pty;
    struct termio before;
};

TEST_F(Serial, RawSettingsAt115200AndExactRestore) {
    tty_init(pty.path.c_str(), B115200);
    struct termio t = th::get_termio(pty.slave);
    expect_raw_settings(t, before);

    // Reconfiguring an open port changes only the speed, built from the saved word.
    tty_init(nullptr, B9600);
    struct termio t2 = th::get_termio(pty.slave);
    EXPECT_EQ(t2.c_cflag, B9600 | CS8 | CREAD | CLOCAL);
    EXPECT_EQ(t2.c_iflag, t.c_iflag);

    restore_tty();
    restore_tty();  // a second call does nothing
    struct termio after = th::get_termio(pty.slave);
    EXPECT_EQ(0, memcmp(&after, &before, sizeof after));
}

// Flags above the 16 bits of the legacy record: hardware flow control and mark/space parity
// set by an earlier program are off while the port is in use and back afterwards.
TEST_F(Serial, FlowControlAndMarkParityAreOffForTheRunAndComeBack) {
    const tcflag_t high = CRTSCTS | CMSPAR;
    struct termios t;
    ASSERT_EQ(ioctl(pty.slave, TCGETS, &t), 0);
    t.c_cflag |= high;
    ASSERT_EQ(ioctl(pty.slave, TCSETS, &t), 0);
    struct termios set {};
    ASSERT_EQ(ioctl(pty.slave, TCGETS, &set), 0);
    ASSERT_EQ(set.c_cflag & high, high) << "the pseudo-terminal does not keep the flags";
    tty_init(pty.path.c_str(), B115200);
    struct termios during;
    ASSERT_EQ(ioctl(pty.slave, TCGETS, &during), 0);
    EXPECT_EQ(during.c_cflag & high, 0u) << std::hex << during.c_cflag;
    EXPECT_EQ(during.c_cflag & 0xffff, tcflag_t{B115200 | CS8 | CREAD | CLOCAL});
    restore_tty();
    struct termios after {};
    ASSERT_EQ(ioctl(pty.slave, TCGETS, &after), 0);
    EXPECT_EQ(after.c_cflag, set.c_cflag);
    EXPECT_EQ(0, memcmp(after.c_cc, set.c_cc, sizeof after.c_cc));
}

// Bytes that waited in the port's input before the open (a reply from an earlier run) would
// be read as the echo of the handshake: they are dropped once, at the open.
TEST_F(Serial, InputWaitingBeforeTheOpenIsDropped) {
    ASSERT_EQ(write(pty.master, "R\nT0=1\n", 7), 7);
    pollfd readable{pty.slave, POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 10000), 1);  // the bytes wait on the line
    tty_init(pty.path.c_str(), B115200);
    char b[64];
    EXPECT_EQ(read_tty(b, sizeof b), 0u);
    ASSERT_EQ(write(pty.master, "I\n", 2), 2);
    ASSERT_EQ(poll(&readable, 1, 10000), 1);
    EXPECT_EQ(read_tty(b, sizeof b), 2u);
    EXPECT_EQ(std::string(b, 2), "I\n");
    tty_init(nullptr, B9600);  // a later configuration drops nothing
    ASSERT_EQ(write(pty.master, "T\n", 2), 2);
    ASSERT_EQ(poll(&readable, 1, 10000), 1);
    tty_init(nullptr, B115200);
    EXPECT_EQ(read_tty(b, sizeof b), 2u);
}

TEST_F(Serial, ReadWaitsAtMost50msAndNeverSpins) {
    char b[64];
    double t0 = th::now();
    // Port closed: at once. Ten calls that each waited would take half a second.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(read_tty(b, sizeof b), 0u);
    EXPECT_LT(th::now() - t0, 10 * read_wait_s / 2);

    tty_init(pty.path.c_str(), B115200);
    t0 = th::now();
    EXPECT_EQ(read_tty(b, sizeof b), 0u);  // nothing pending: the whole 50 ms
    EXPECT_GE(th::now() - t0, 0.045);

    ASSERT_EQ(write(pty.master, "abc", 3), 3);
    pollfd readable{pty.slave, POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 10000), 1);  // the bytes have reached the line
    t0 = th::now();
    EXPECT_EQ(read_tty(b, 0), 0u);  // readable but no room: still waits, no spin
    EXPECT_GE(th::now() - t0, 0.045);
    EXPECT_FALSE(tty_lost()) << "a full buffer is not a lost line";
    EXPECT_EQ(read_tty(b, sizeof b), 3u);
    EXPECT_EQ(std::string(b, 3), "abc");

    close(pty.master);  // hang-up: readable at once, but reads nothing
    pty.master = -1;
    t0 = th::now();
    EXPECT_EQ(read_tty(b, sizeof b), 0u);
    EXPECT_GE(th::now() - t0, 0.045);
    EXPECT_TRUE(tty_lost());
}

TEST_F(Serial, WriteAllOrNothing) {
    EXPECT_EQ(write_tty("T\n", 2), 1);  // closed port: fails silently
    tty_init(pty.path.c_str(), B115200);
    EXPECT_EQ(write_tty("T\n", 2), 0);
    EXPECT_EQ(th::drain(pty.master), "T\n");
}

}  // namespace
