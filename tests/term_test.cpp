// The command link, calibration, conversion and command line of the logger, in process, with
// the controller played on a pseudo-terminal.
#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <getopt.h>
#include <map>
#include <memory>
#include <termios.h>
#include <unistd.h>

#include "harness.h"
#include "term.h"

namespace {

TEST(ScanFields, BehavesLikeTheFormatWithoutOverflow) {
    struct Case {
        const char *name;
        const char *line;
        const char *format;
        int count;
        std::string chars;
        int32_t number;
    };
    const char *k = "K%c%c=%d", *t = "T%c=%d";
    const Case cases[] = {
        {"coefficient", "K00=24000", k, 3, "00", 24000},
        {"beyond 16 bits", "K13=70000", k, 3, "13", 70000},
        {"blank before, text after the number", "K00= 7 extra", k, 3, "00", 7},
        {"%c takes a blank", "K 0=5", k, 3, " 0", 5},
        {"negative", "K00=-1", k, 3, "00", -1},
        {"plus sign", "K00=+9", k, 3, "00", 9},
        {"one character short", "K0=5", k, 2, "0=", 0},
        {"no number", "K00=", k, 2, "00", 0},
        {"not a number", "K00=x", k, 2, "00", 0},
        {"beyond 32 bits: no match", "K00=99999999999", k, 2, "00", 0},
        {"ends after one field", "K0", k, 1, "0", 0},
        {"ends before the first field", "K", k, -1, "", 0},
        {"empty", "", k, -1, "", 0},
        {"wrong literal", "X", k, 0, "", 0},
        {"reading", "T0=6500000", t, 2, "0", 6500000},
        {"negative reading", "T1=-5", t, 2, "1", -5},
        {"largest", "T0=2147483647", t, 2, "0", 2147483647},
        {"smallest", "T0=-2147483648", t, 2, "0", INT32_MIN},
        {"one above the largest", "T0=2147483648", t, 1, "0", 0},
        {"one below the smallest", "T0=-2147483649", t, 1, "0", 0},
        {"letters for the number", "T0=abc", t, 1, "0", 0},
        {"only blanks for the number", "T0=  ", t, 1, "0", 0},
        {"no '='", "T0", t, 1, "0", 0},
    };
    for (const auto &c : cases) {
        char chars[2] = {0, 0};
        int32_t number = 0;
        EXPECT_EQ(scan_fields(c.line, c.format, chars, &number), c.count) << c.name;
        EXPECT_EQ(std::string(chars, c.chars.size()), c.chars) << c.name;
        if (c.count == static_cast<int>(c.chars.size()) + 1) {
            EXPECT_EQ(number, c.number) << c.name;
        }
    }
}

TEST(Lines, SplitInPlace) {
    char text[] = "a\n\nb\nlast";
    std::vector<std::string> seen;
    for_each_line(text, [&](std::string_view l) {
        seen.emplace_back(l);
        EXPECT_EQ(l.data()[l.size()], '\0');
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "", "b", "last"}));
    char ends[] = "x\n";
    seen.clear();
    for_each_line(ends, [&](std::string_view l) { seen.emplace_back(l); });
    EXPECT_EQ(seen, (std::vector<std::string>{"x"}));
}

TEST(Conversion, WorkedExampleBitForBit) {
    const uint16_t row[5] = {24000, 26000, 31000, 22000, 27000};
    memcpy(K[0], row, sizeof row);
    double t = gettemp(6500000, 0);
    // The exact double of the step order (22.055483991280198...).
    EXPECT_EQ(t, 0x1.60e3432e80000p+4);
    // The closed form agrees: T = -0.015 k0 + 1e-6 k1 v - 2e-11 k2 v^2 + 4e-16 k3 v^3
    // - 2e-21 k4 v^4, v = raw / 256.
    double v = 6500000.0 / 256;
    double closed = -0.015 * 24000 + 1e-6 * 26000 * v - 2e-11 * 31000 * v * v +
                    4e-16 * 22000 * v * v * v - 2e-21 * 27000 * v * v * v * v;
    EXPECT_NEAR(t, closed, 1e-9);
}

TEST(Conversion, PrintedValuesOfTheTestRows) {
    struct Case {
        const char *name;
        uint16_t row[5];
        int32_t raw;
        const char *printed;  // "%.4f"
    };
    const Case cases[] = {
        {"sensor 0's row", {24000, 26000, 31000, 22000, 27000}, 6500000, "22.0555"},
        {"sensor 1's row", {23800, 26400, 30600, 22400, 26800}, 5480000, "4.3233"},
        {"sensor 1's row, the other reading", {23800, 26400, 30600, 22400, 26800}, 6500000,
         "43.1545"},
        {"a row with k3 and k4 zero", {23800, 26400, 30600, 0, 0}, 5480000, "-72.3103"},
        {"a small negative reading", {23800, 26400, 30600, 0, 0}, -5, "-357.0005"},
    };
    for (const auto &c : cases) {
        memcpy(K[1], c.row, sizeof c.row);
        char text[32];
        snprintf(text, sizeof text, "%.4f", gettemp(c.raw, 1));
        EXPECT_STREQ(text, c.printed) << c.name;
    }
}

TEST(DataLine, StampIsTheWholeUnixSecond) {
    struct Case {
        const char *name;
        time_t stamp;
        const char *line;
    };
    const Case cases[] = {
        {"today", 1767225600, "1767225600\t22.0555\t4.3233\n"},
        {"the last second of a 32-bit time_t", 2147483647, "2147483647\t22.0555\t4.3233\n"},
        {"one past it (2038-01-19T03:14:08Z)", 2147483648, "2147483648\t22.0555\t4.3233\n"},
        {"past 2106, beyond 32 bits unsigned", 4294967296, "4294967296\t22.0555\t4.3233\n"},
    };
    const double value[2] = {22.0555, 4.3233};
    for (const auto &c : cases) {
        char line[64];
        format_data_line(line, sizeof line, c.stamp, value);
        EXPECT_STREQ(line, c.line) << c.name;
    }
}

TEST(Conversion, TracesEachStep) {
    const uint16_t row[5] = {24000, 26000, 31000, 22000, 27000};
    memcpy(K[1], row, sizeof row);
    auto o = th::in_child([] { gettemp(6500000, 1); });
    const char *steps[] = {"val256=25390.6",
                           "tmp=-13710.9, K=27000, mul=-2",
                           "tmp=18862.5, K=22000, mul=4",
                           "tmp=-10952.9, K=31000, mul=-2",
                           "tmp=3820.55, K=26000, mul=1",
                           "tmp: 3820.55, mul[0]=-0.015, c0=24000",
                           "Got temp: 22.0555"};
    size_t pos = 0;
    for (const char *s : steps) {
        pos = o.err.find(std::string("gettemp (term/calib.cpp, line "), pos);
        ASSERT_NE(pos, std::string::npos) << s;
        size_t at = o.err.find(s, pos);
        ASSERT_NE(at, std::string::npos) << s;
        pos = at;
    }
    memset(K, 0, sizeof K);
    K[0][0] = 1;
    K[0][1] = 256;  // with a raw reading of 256, val256 = 1
    auto small = th::in_child([] { gettemp(256, 0); });
    EXPECT_NE(small.err.find("val256=1\n"), std::string::npos);
    auto negative = th::in_child([] { gettemp(-512, 0); });
    EXPECT_NE(negative.err.find("val256=-2\n"), std::string::npos);
}

// The logger's port on a pty whose master a Controller plays; `replies[cmd]` lists what to
// answer the nth time (the last entry repeats).
class Link : public testing::Test {
protected:
    void SetUp() override {
        initial_setup();
        memset(K, 0, sizeof K);
        pty = th::open_pty(true);
        tty_init(pty.path.c_str(), B115200);
        controller = std::make_unique<th::Controller>(pty.master, [this](char cmd, int nth) {
            std::lock_guard<std::mutex> lock(mu);
            auto &list = replies[cmd];
            if (list.empty()) return std::vector<th::Chunk>{};
            size_t n = static_cast<size_t>(nth - offset[cmd]);
            return list[std::min(n, list.size()) - 1];
        });
    }
    void TearDown() override {
        controller.reset();
        restore_tty();
        th::close_pty(pty);
    }
    // From now on, the nth `cmd` is answered with list[n - 1] (the last entry repeats).
    void answer(char cmd, std::vector<std::vector<th::Chunk>> list) {
        int seen = controller->count_of(cmd);
        std::lock_guard<std::mutex> lock(mu);
        replies[cmd] = std::move(list);
        offset[cmd] = seen;
    }
    th::Pty pty;
    std::mutex mu;
    std::map<char, std::vector<std::vector<th::Chunk>>> replies;
    std::map<char, int> offset;
    std::unique_ptr<th::Controller> controller;
};

TEST_F(Link, NoReplyEndsAfterHalfASecondOfSilence) {
    double t0 = th::now();
    EXPECT_EQ(read_string(), 0u);
    double took = th::now() - t0;
    EXPECT_GE(took, 0.5);
    EXPECT_LT(took, 5.0);
    EXPECT_STREQ(buf, "");
}

TEST_F(Link, EchoCheck) {
    struct Case {
        const char *name;
        const char *reply;  // null: no reply
        int result;
    };
    const Case cases[] = {{"the echo", "I\n", 1},
                          {"the letter and any second byte", "Ix", 1},
                          {"a carriage return too", "I\r\n", 0},
                          {"another letter", "X\n", 0},
                          {"no reply", nullptr, 0}};
    for (const auto &c : cases) {
        if (c.reply)
            answer('I', {{{c.reply}}});
        else
            answer('I', {});
        EXPECT_EQ(send_command("I\n", 1), c.result) << c.name;
    }
}

TEST_F(Link, UncheckedCommandReturnsAtOnceAndLeavesTheReply) {
    answer('T', {{{"T0=5\n", 100}}});
    double t0 = th::now();
    EXPECT_EQ(send_command("T\n", 0), 1);
    // Reading the reply would have taken its 0.1 s and the half second of silence after it.
    EXPECT_LT(th::now() - t0, reply_silence_s);
    EXPECT_EQ(read_string(), 5u);
    EXPECT_STREQ(buf, "T0=5\n");
    EXPECT_EQ(controller->raw_input(), "T\n");  // exactly the two bytes went out
}

TEST_F(Link, ChunksUnderHalfASecondAreJoined) {
    answer('T', {{{"T0=1"}, {"23\nT1", 300}, {"=4\n", 300}}});
    send_command("T\n", 0);
    EXPECT_EQ(read_string(), 12u);
    EXPECT_STREQ(buf, "T0=123\nT1=4\n");
}

TEST_F(Link, AGapOfHalfASecondEndsTheReply) {
    answer('T', {{{"first\n"}, {"second\n", 800}}});
    send_command("T\n", 0);
    EXPECT_EQ(read_string(), 6u);
    EXPECT_STREQ(buf, "first\n");
    EXPECT_EQ(read_string(), 7u);
    EXPECT_STREQ(buf, "second\n");
}

TEST_F(Link, BurstBeyondCapacityLeavesTheRestForTheNextReply) {
    std::string burst(1500, 'b');
    burst[1024] = 'X';
    answer('T', {{{burst}}});
    send_command("T\n", 0);
    EXPECT_EQ(read_string(), 1024u);
    EXPECT_EQ(buf[1024], '\0');
    EXPECT_EQ(strlen(buf), 1024u);
    EXPECT_EQ(read_string(), 476u);
    EXPECT_EQ(buf[0], 'X');
}

TEST_F(Link, NulByteIsCountedButEndsTheText) {
    answer('T', {{{std::string("T0=5\n\0T1=6\n", 11)}}});
    send_command("T\n", 0);
    EXPECT_EQ(read_string(), 11u);
    EXPECT_STREQ(buf, "T0=5\n");
}

struct CalCase {
    const char *name;
    std::vector<std::string> replies;  // one per fetch, in order
    std::vector<int> results;          // get_coefficients after each fetch
    uint16_t row0[5], row1[5];         // K afterwards
    std::vector<std::string> stderr_has;
};

TEST_F(Link, CalibrationReplies) {
    const CalCase cases[] = {
        {"five lines, the last without a line feed",
         {"K00=1\nK01=2\nK02=3\nK03=4\nK04=5"}, {1}, {1, 2, 3, 4, 5}, {},
         {"in str\"K04=5\" got 3 values", "K[0][4] = 5"}},
        {"both sensors", {th::cal_both}, {2}, {24000, 26000, 31000, 22000, 27000},
         {23800, 26400, 30600, 22400, 26800}, {}},
        {"lines that do not count",
         {"K20=5\nK05=5\nK0a=5\nK 0=5\nK0=5\nX\n"}, {0}, {}, {},
         {"in str\"K20=5\" got 3 values", "in str\"K 0=5\" got 3 values",
          "in str\"K0=5\" got 2 values", "in str\"X\" got 0 values"}},
        {"sixteen bits of the number", {"K13=70000\nK12=-1\nK11=65536\n"}, {0}, {},
         {0, 0, 65535, 4464, 0}, {"K[1][3] = 70000"}},
        {"text after the number", {"K00= 7 extra\n"}, {0}, {7}, {}, {}},
        {"over several fetches", {"K00=1\nK01=2\nK02=3\n", "K03=4\nK04=5\n"}, {0, 1},
         {1, 2, 3, 4, 5}, {}, {}},
        {"an empty line between", {"K00=5\n\nK01=6\n"}, {0}, {5, 6}, {},
         {"in str\"\" got -1 values"}},
        {"a zero clears a coefficient",
         {"K00=1\nK01=2\nK02=3\nK03=4\nK04=5\n", "K00=0\n", ""}, {1, 0, 0}, {0, 2, 3, 4, 5}, {},
         {}},
        {"beyond 32 bits is skipped", {"K00=99999999999\nK01=3\n"}, {0}, {0, 3}, {}, {}},
    };
    for (const auto &c : cases) {
        std::vector<std::vector<th::Chunk>> list;
        for (const auto &r : c.replies) list.push_back({{r}});
        answer('C', list);
        auto o = th::in_child([&] {
            for (size_t i = 0; i < c.results.size(); ++i)
                if (get_coefficients() != c.results[i]) printf("fetch %zu wrong\n", i);
            for (int s = 0; s < 2; ++s)
                for (int i = 0; i < 5; ++i)
                    if (K[s][i] != (s ? c.row1 : c.row0)[i]) printf("K[%d][%d]=%d\n", s, i, K[s][i]);
        });
        EXPECT_EQ(o.status, 0) << c.name;
        // Only what the messages say: "Found sensor number" lines and mismatches.
        std::string mismatches;
        for (const auto &l : th::lines_of(o.out))
            if (l.rfind("Found", 0) != 0) mismatches += l + "\n";
        EXPECT_EQ(mismatches, "") << c.name;
        for (const auto &s : c.stderr_has)
            EXPECT_NE(o.err.find(s), std::string::npos) << c.name << ": " << s;
    }
}

TEST_F(Link, SensorAnnouncementsAndEmptyReply) {
    answer('C', {{{th::cal_both}}, {}});
    auto o = th::in_child([] {
        printf("%d\n", get_coefficients());
        printf("%d\n", get_coefficients());  // nothing came: 0, no announcement
    });
    EXPECT_EQ(o.out, "Found sensor number 0\nFound sensor number 1\n2\n0\n");
}

// ---- The command line ----

run_params *parse(std::vector<std::string> w) {
    auto *words = new th::Argv(std::move(w));  // kept: G may point into it
    optind = 0;
    return parse_args(words->argc(), words->argv());
}

TEST(CommandLine, OptionsSetTheRunConfiguration) {
    initial_setup();
    run_params *g = parse({"templog"});
    EXPECT_EQ(g, &G);
    EXPECT_STREQ(G.device, "/dev/ttyUSB0");
    EXPECT_EQ(G.speed, 115200);
    EXPECT_EQ(G.poll_time, 5.0);
    EXPECT_EQ(G.logfile, nullptr);
    EXPECT_EQ(G.rewrite, 0);
    EXPECT_EQ(G.nfree, 0);
    EXPECT_EQ(G.free_args, nullptr);

    parse({"templog", "-r"});
    EXPECT_EQ(G.rewrite, 1);
    EXPECT_EQ(G.speed, 115200);

    parse({"templog", "-b", "9600", "--baudrate=19200", "-i", "/dev/ttyS1", "--output", "x.log",
           "-t", "0.5"});
    EXPECT_EQ(G.speed, 19200);
    EXPECT_STREQ(G.device, "/dev/ttyS1");
    EXPECT_STREQ(G.logfile, "x.log");
    EXPECT_EQ(G.poll_time, 0.5);

    parse({"templog", "one", "-t", "-1", "two"});
    EXPECT_EQ(G.poll_time, -1.0);  // no range check
    ASSERT_EQ(G.nfree, 2);
    EXPECT_STREQ(G.free_args[0], "one");
    EXPECT_STREQ(G.free_args[1], "two");
}

TEST(CommandLine, ErrorsAndHelp) {
    struct Case {
        const char *name;
        std::vector<std::string> words;
        std::string out_starts;  // "" = the full help screen
    };
    const std::string t_line =
        "  -t, --poll-time=arg  pause between subsequent readings (default: 5sec)\n";
    const Case cases[] = {
        {"poll time not a number", {"templog", "-t", "abc"}, t_line},
        {"poll time with a decimal comma", {"templog", "-t", "0,5"}, t_line},
        {"poll time missing", {"templog", "-t"}, t_line},
        {"help after an option", {"templog", "-b", "9600", "-h"}, ""},
        {"help before an option", {"templog", "-h", "-b", "9600"}, ""},
        {"unknown letter", {"templog", "-d", "/dev/ttyS0"}, ""},
        {"unknown long name", {"templog", "--nosuch"}, ""},
        {"help, then an error: the error comes first", {"templog", "-h", "-t", "abc"}, t_line},
        {"speed beyond 32 bits", {"templog", "-b", "99999999999"},
         "  -b, --baudrate=arg  connect at given baudrate (115200 by default)\n"},
    };
    for (const auto &c : cases) {
        auto o = th::in_child([&] {
            initial_setup();
            parse(c.words);
        });
        EXPECT_EQ(o.status, 255) << c.name;
        if (c.out_starts.empty())
            EXPECT_NE(o.out.find("\tWhere args are:\n"), std::string::npos) << c.name;
        else
            EXPECT_EQ(o.out, c.out_starts) << c.name;
    }
}

}  // namespace
