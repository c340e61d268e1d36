// The console streams in process: a stream that stops reading never holds the writer up, what
// it cannot take waits in a bounded backlog and comes out whole and in order, and controller
// bytes shown on a terminal are made harmless.
#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "harness.h"
#include "usefull_macros.h"

void signals(int status) { exit(status); }

namespace {

// Fills the pipe's write end until poll reports no room, without making it non-blocking.
void fill(int wr) {
    const std::string filler = std::string(4095, 'x') + "\n";
    for (;;) {
        pollfd p{wr, POLLOUT, 0};
        if (poll(&p, 1, 0) <= 0) return;
        if (write(wr, filler.data(), filler.size()) <= 0) return;
    }
}

std::string drain(int rd) {
    std::string text;
    char chunk[65536];
    for (;;) {
        pollfd p{rd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) return text;
        ssize_t n = read(rd, chunk, sizeof chunk);
        if (n <= 0) return text;
        text.append(chunk, static_cast<size_t>(n));
    }
}

std::string numbered(int i) {
    char line[32];
    snprintf(line, sizeof line, "%010d\t22.0555\t4.3233\n", i);
    return line;
}

TEST(Console, AStalledPipeHoldsBackWholeLinesThenDropsWithOneWarning) {
    auto outcome = th::in_child([] {
        int p[2];
        if (pipe(p) != 0) _exit(10);
        dup2(p[1], STDOUT_FILENO);
        initial_setup();
        fill(p[1]);
        double start = th::now();
        const int lines = 4000;  // 108 000 bytes, more than the backlog holds
        for (int i = 0; i < lines; ++i) {
            std::string l = numbered(i);
            console_out(l.data(), l.size());
        }
        if (th::now() - start > 5) _exit(11);  // it waited for the reader
        std::string text = drain(p[0]);
        std::string last = numbered(lines);
        console_out(last.data(), last.size());  // the backlog first, then this line
        for (int round = 0; round < 4; ++round) {
            text += drain(p[0]);
            console_flush();
        }
        // The filler, then lines 0..n-1 whole and in order, then the last one.
        std::vector<std::string> got;
        for (const auto &l : th::lines_of(text))
            if (l[0] != 'x') got.push_back(l + "\n");
        if (got.size() < 2000 || got.back() != last) _exit(12);
        for (size_t i = 0; i + 1 < got.size(); ++i)
            if (got[i] != numbered(static_cast<int>(i))) _exit(13);
        fprintf(stderr, "held %zu lines\n", got.size() - 1);
    });
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(th::count(outcome.err, "Standard output is not being read"), 1u) << outcome.err;
}

TEST(Console, AStoppedTerminalHoldsUpNoMessage) {
    // Ctrl-S: the terminal's output is stopped; every printer returns at once.
    auto outcome = th::in_child([] {
        th::Pty t = th::open_pty(true);
        dup2(t.slave, STDOUT_FILENO);
        dup2(t.slave, STDERR_FILENO);
        initial_setup();
        tcflow(t.slave, TCOOFF);
        double start = th::now();
        for (int i = 0; i < 200; ++i) {
            green("Try %d\n", i);
            WARNX("No answer, reinit");
            TRACE("Send %s", "T\n");
        }
        if (th::now() - start > 5) _exit(11);
        tcflow(t.slave, TCOON);
        green("Try %d\n", 200);  // what waited goes out first
        console_flush();
        fcntl(t.master, F_SETFL, O_NONBLOCK);
        std::string text;
        char chunk[4096];
        for (ssize_t n; (n = read(t.master, chunk, sizeof chunk)) > 0;)
            text.append(chunk, static_cast<size_t>(n));
        if (th::count(text, "\033[1;32;40mTry 0\n\033[0;0;0m") != 1) _exit(12);
        if (text.find("Try 200\n") == std::string::npos) _exit(13);
    });
    EXPECT_EQ(outcome.status, 0) << outcome.err;
}

struct SafeCase {
    const char *name;
    std::string in, on_terminal;
    std::string elsewhere = in;  // in a file or a pipe
};

TEST(Console, ControllerBytesAreShownHarmlesslyOnEitherKindOfStream) {
    const std::string stars(separator_line);
    const SafeCase cases[] = {
        {"plain reply", "T0=6500000\nT1=5480000\n", "T0=6500000\nT1=5480000\n"},
        {"clear screen and title", "T0=1\033[2J\033]0;owned\a\n",
         "T0=1\\x1b[2J\\x1b]0;owned\\x07\n"},
        {"carriage return and tab", "K00=1\r\tx", "K00=1\\x0d\tx"},
        {"DEL and C1 CSI",
         "a\x7f"
         "b\x9b"
         "31m",
         "a\\x7fb\\x9b31m"},
        {"printable high bytes", "\xc3\xa9", "\xc3\xa9"},
        {"UTF-8 text", "K\xc3\xbchlraum 5 \xe2\x82\xac \xf0\x9f\x8c\xa1\n",
         "K\xc3\xbchlraum 5 \xe2\x82\xac \xf0\x9f\x8c\xa1\n"},
        {"C1 control written in UTF-8", "a\xc2\x9b" "31m\xc2\x85", "a\\xc2\\x9b31m\\xc2\\x85"},
        {"stray continuation bytes", "\x80\xac\xbf", "\\x80\\xac\\xbf"},
        {"overlong slash and NUL", "\xc0\xaf\xc0\x80", "\\xc0\\xaf\\xc0\\x80"},
        {"surrogate and beyond U+10FFFF", "\xed\xa0\x80\xf4\x90\x80\x80",
         "\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
        {"sequence cut short by a control", "\xe2\x82\x1b[2J", "\\xe2\\x82\\x1b[2J"},
        {"sequence cut short at the end", "x\xe2\x82", "x\\xe2\\x82"},
        // The separator that frames warnings, as a line of its own: no reply may pass for a
        // warning (the service's journal filter tells them apart by it).
        {"a warning's frame", "T0=1\n\n" + stars + "\nFORGED\n" + stars + "\n",
         "T0=1\n\n" + stars + "\nFORGED\n" + stars + "\n",
         "T0=1\n\n\\x2a" + stars.substr(1) + "\nFORGED\n\\x2a" + stars.substr(1) + "\n"},
        {"separator lines at the ends", stars + "\n" + stars, stars + "\n" + stars,
         "\\x2a" + stars.substr(1) + "\n\\x2a" + stars.substr(1)},
        {"asterisks that are no separator line", "x" + stars + "\n" + stars + "*\n" + stars + "\r",
         "x" + stars + "\n" + stars + "*\n" + stars + "\\x0d"},
        {"1,024 control bytes, the longest reply", std::string(1024, '\x1b'),
         [] {
             std::string all;
             for (int i = 0; i < 1024; ++i) all += "\\x1b";
             return all;
         }()},
        {"1,024 bytes of UTF-8", [] {
             std::string all;
             for (int i = 0; i < 341; ++i) all += "\xe2\x82\xac";
             return all + "\xc3\xbc" + "\x07";
         }(),
         [] {
             std::string all;
             for (int i = 0; i < 341; ++i) all += "\xe2\x82\xac";
             return all + "\xc3\xbc" + "\\x07";
         }()},
    };
    for (const auto &c : cases) {
        std::string tty_result, file_result;
        th::Pty t = th::open_pty(true);
        int saved = dup(STDERR_FILENO);
        dup2(t.slave, STDERR_FILENO);
        initial_setup();
        tty_result = terminal_safe(c.in.c_str());
        std::string path = th::temp_dir() + "/err";
        int file = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        dup2(file, STDERR_FILENO);
        close(file);
        initial_setup();
        file_result = terminal_safe(c.in.c_str());
        dup2(saved, STDERR_FILENO);
        close(saved);
        initial_setup();
        th::close_pty(t);
        EXPECT_EQ(tty_result, c.on_terminal) << c.name;
        EXPECT_EQ(file_result, c.elsewhere) << c.name;
    }
}

// The master side of a pseudo-terminal (a terminal emulator's end, a program that drives a
// pty) as standard output or error: what is written there must reach the slave. Opening it
// again would make a new pseudo-terminal and lose everything.
TEST(Console, AStreamOnAPtyMasterReachesItsSlave) {
    for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        th::Pty t = th::open_pty(true);
        auto outcome = th::in_child([&] {
            dup2(t.master, stream);
            initial_setup();
            if (stream == STDOUT_FILENO) {
                green("Try %d\n", 0);
            } else {
                WARNX("Wrong speed value: %d!", 14400);
            }
        });
        std::string shown = th::drain(t.slave, 0.5, 10);
        EXPECT_EQ(outcome.status, 0) << stream;
        EXPECT_NE(shown.find(stream == STDOUT_FILENO ? "Try 0" : "Wrong speed value: 14400!"),
                  std::string::npos)
            << "descriptor " << stream << ": '" << shown << "'";
        th::close_pty(t);
    }
}

TEST(Clock, SleepUntilAnyDoubleInThePastReturnsAtOnce) {
    // A sleep of one second, on the same machine in the same run: a past time taken for a time
    // to come would take as long, however a busy machine stretches both.
    double start = th::now();
    sleep_until(mono_time() + 1);
    const double one_s = th::now() - start;
    for (double d : {std::nan(""), -HUGE_VAL, -1e300, 0.0, -0.0, mono_time() - 1}) {
        start = th::now();
        sleep_until(d);
        EXPECT_LT(th::now() - start, one_s / 2) << d;
    }
}

}  // namespace
