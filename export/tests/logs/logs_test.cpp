// The rules the logs layer keeps in one place, each over a table of cases: the line splitter,
// the file cursor, the naming of runs by --device and --run-files, and the one period
// estimate, which the follower's device state and the history must give alike.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "export.h"
#include "harness.h"
#include "scratch.h"

namespace {

// ---- The line splitter ----

struct split_case {
    const char *what;
    std::vector<std::string> pieces;
    std::string lines;  // each line handed on, then '|'; "<skipped>" for an over-long one
    bool pending;       // something without its '\n' is held at the end
};

TEST(LogsLines, SplitIntoWholeLinesAcrossPiecesAndSkipTheOverLong) {
    const std::string longest(tx::max_line_bytes, 'x'), longer(tx::max_line_bytes + 1, 'y');
    const split_case cases[] = {
        {"two lines in one piece", {"a\tb\nc\n"}, "a\tb|c|", false},
        {"a line across three pieces", {"12", "34", "5\n"}, "12345|", false},
        {"an empty line", {"\n"}, "|", false},
        {"a last line without its newline is held", {"a\nbc"}, "a|", true},
        {"the longest line kept", {longest + "\n"}, longest + "|", false},
        {"one byte more, across pieces: skipped once",
         {longer.substr(0, 100), longer.substr(100), "\nz\n"},
         "<skipped>|z|",
         false},
        {"an over-long line not finished is held", {longer}, "", true},
    };
    for (const auto &c : cases) {
        tx::line_splitter s;
        std::string got;
        uint64_t bytes = 0;
        for (const auto &p : c.pieces) {
            bytes += p.size();
            EXPECT_EQ(s.feed(
                          p, [&](std::string_view l) { got += std::string(l) + "|"; },
                          [&] { got += "<skipped>|"; }),
                      p.size())
                << c.what;
        }
        EXPECT_EQ(got, c.lines) << c.what;
        EXPECT_EQ(s.pending(), c.pending) << c.what;
        EXPECT_EQ(s.taken(), bytes) << c.what;
        s.clear();
        EXPECT_FALSE(s.pending()) << c.what;
    }
}

// A reader that stops after a line (a full batch) gets back how far it took, and goes on from
// there with the rest.
TEST(LogsLines, StopsAfterALineAndTellsWhereItStopped) {
    tx::line_splitter s;
    std::vector<uint64_t> ends;
    const std::string data = "one\ntwo\nthree\n";
    size_t took = s.feed(
        data,
        [&](std::string_view l) {
            ends.push_back(s.taken());
            return l != "two";
        },
        [] { return true; });
    EXPECT_EQ(took, 8u);
    EXPECT_EQ(ends, (std::vector<uint64_t>{4, 8}));
    std::string rest;
    s.feed(
        std::string_view(data).substr(took), [&](std::string_view l) { rest += l; }, [] {});
    EXPECT_EQ(rest, "three");
    EXPECT_EQ(s.taken(), data.size());
}

// ---- The cursor ----

struct cursor_case {
    const char *what;
    std::string first;  // what was read
    std::string now;    // what the file holds at the next read
    bool rewritten;     // the cursor tells that the file is not the one read
    const char *fresh;  // else: what the next read hands on
};

TEST(LogsCursor, TellsAnAppendFromAFileRewrittenUnderIt) {
    const std::string line = "1797731968\t21.5000\t-300.0000\n";  // 29 bytes
    std::string many;
    for (int i = 0; i < 10; ++i) many += line;
    const std::string other = "1797731999\t21.5000\t-300.0000\n";
    const cursor_case cases[] = {
        {"an append", line, line + other, false, other.c_str()},
        {"nothing new", many, many, false, ""},
        {"truncated", many, line, true, ""},
        {"truncated and grown past the offset again", line + line, other + other + other, true, ""},
        {"the bytes before the offset changed", many,
         many.substr(0, many.size() - 2) + "9\n" + line, true, ""},
        {"the start changed, the bytes before the offset kept", many, other + many.substr(29), true,
         ""},
    };
    tt::scratch dir;
    for (const auto &c : cases) {
        std::string path = dir.path("ttyUSB0-20261220-101500.log");
        th::write_file(path, c.first);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        tx::file_cursor cur;
        char buf[tx::cursor_check_bytes + 4096];
        std::string_view fresh;
        bool at_end = false;
        ASSERT_EQ(cur.read_on(fd, buf, fresh, at_end), tx::file_cursor::step::read) << c.what;
        EXPECT_TRUE(at_end) << c.what;
        cur.advance(fresh.data(), fresh.size());
        EXPECT_EQ(cur.offset, c.first.size()) << c.what;
        close(fd);
        // Rewritten in place (the same inode), as a truncation by the logger's wrapper would.
        fd = open(path.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, c.now.data(), c.now.size()), static_cast<ssize_t>(c.now.size()));
        bool rewritten = !cur.holds_head(fd, c.now.size());
        if (!rewritten) {
            auto step = cur.read_on(fd, buf, fresh, at_end);
            rewritten = step == tx::file_cursor::step::rewritten;
            if (!rewritten) {
                EXPECT_EQ(std::string(fresh), c.fresh) << c.what;
            }
        }
        EXPECT_EQ(rewritten, c.rewritten) << c.what;
        // What a pread reader sees: the same verdict from the same bytes.
        std::string before = c.now.size() >= cur.offset
                                 ? c.now.substr(cur.offset - cur.tail.size(), cur.tail.size())
                                 : "";
        EXPECT_EQ(!cur.matches(c.now.substr(0, tx::cursor_check_bytes), before) ||
                      c.now.size() < cur.offset,
                  c.rewritten)
            << c.what;
        close(fd);
    }
}

// ---- The naming of runs ----

struct naming_case {
    const char *device, *run_files;  // --device, --run-files
    const char *file;                // a file's name
    const char *device_of;           // the device its lines go to
    bool wanted;                     // followed in a folder
    const char *name;                // the name shown for that device
};

TEST(RunsNaming, DeviceAndRunFilesPickAndNameTheRuns) {
    const naming_case cases[] = {
        {"", "", "ttyUSB0-20261220-101500.log", "ttyUSB0", true, "ttyUSB0"},
        {"", "", "mylog.log", "mylog", false, "mylog"},
        {"", "", "notes.txt", "notes.txt", false, "notes.txt"},
        {"", "", "ttyUSB0-2026122-101500.log", "ttyUSB0-2026122-101500", false,
         "ttyUSB0-2026122-101500"},
        {"freezer", "", "ttyUSB0-20261220-101500.log", "freezer", false, "freezer"},
        {"freezer", "", "freezer-20261220-101500.log", "freezer", true, "freezer"},
        {"", "ttyUSB0", "ttyUSB0-20261220-101500.log", "ttyUSB0", true, "ttyUSB0"},
        {"", "ttyUSB0", "ttyUSB1-20261220-101500.log", "ttyUSB0", false, "ttyUSB0"},
        {"freezer", "ttyUSB0", "ttyUSB0-20261220-101500.log", "ttyUSB0", true, "freezer"},
        {"freezer", "ttyUSB0", "freezer-20261220-101500.log", "ttyUSB0", false, "freezer"},
    };
    for (const auto &c : cases) {
        auto n = tx::run_naming::given(c.device, c.run_files);
        std::string what = std::string(c.device) + "/" + c.run_files + "/" + c.file;
        EXPECT_EQ(n.device_of(c.file), c.device_of) << what;
        EXPECT_EQ(n.wanted(c.file), c.wanted) << what;
        EXPECT_EQ(n.name_of(n.device_of(c.file)), c.name) << what;
        // The runs of the shown name are the followed device's.
        EXPECT_EQ(n.files_of(c.name), c.device_of) << what;
    }
    EXPECT_EQ(tx::run_naming::given("", "").shape(), "DEVICE-YYYYmmdd-HHMMSS.log");
    EXPECT_EQ(tx::run_naming::given("a", "b\n").shape(), "b\\x0a-YYYYmmdd-HHMMSS.log");
}

TEST(RunsNaming, TheStampOfARun) {
    const struct {
        const char *file, *stamp;
        int64_t seconds;
    } cases[] = {
        {"ttyUSB0-20261220-101500.log", "20261220-101500", 1797761700},
        {"ttyUSB0-20261220-101500.log.gz", "20261220-101500", 1797761700},
        {"a-b-19700101-000001.log", "19700101-000001", 1},
        {"mylog.log", "mylog.log", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tx::run_stamp(c.file), c.stamp) << c.file;
        EXPECT_EQ(tx::run_stamp_s(c.file), c.seconds) << c.file;
    }
    EXPECT_TRUE(tx::is_log_name("a.log"));
    EXPECT_FALSE(tx::is_log_name(".log"));
    EXPECT_FALSE(tx::is_log_name("a.log.gz"));
}

TEST(RunsNaming, TheFolderAndTheNameOfAPath) {
    const struct {
        const char *path, *dir, *base;
    } cases[] = {
        {"/var/log/templog/ttyUSB0.log", "/var/log/templog", "ttyUSB0.log"},
        {"/ttyUSB0.log", "/", "ttyUSB0.log"},
        {"ttyUSB0.log", ".", "ttyUSB0.log"},
        {"logs/", "logs", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tx::dir_name(c.path), c.dir) << c.path;
        EXPECT_EQ(tx::base_name(c.path), c.base) << c.path;
    }
}

// ---- The one period ----

// What the device state does with the follower's lines: the estimate fed with each data line,
// started afresh with each run.
struct live_period : tx::line_handler {
    tx::period_estimate period;
    void line(const std::string &, std::string_view text) override {
        tx::reading r;
        if (tx::parse_line(text, r) == tx::line_kind::data) period.add(r.time);
    }
    void skipped(const std::string &) override {}
    void new_run(const std::string &, const std::string &) override { period.reset(); }
    void burst_end() override {}
};

constexpr int64_t t0 = 1797731968;

// A run's lines: readings at t0 + each time, then the end notice when `ended`.
std::string run_text(const std::vector<int64_t> &times, bool ended = false) {
    std::string out;
    for (int64_t t : times) out += std::to_string(t0 + t) + "\t21.5000\t-300.0000\n";
    if (ended) out += "\nExit on communication error\n";
    return out;
}

std::vector<int64_t> steps(int64_t from, int64_t to, int64_t step, int64_t leave_out = -1) {
    std::vector<int64_t> out;
    for (int64_t t = from; t <= to; t += step)
        if (t != leave_out) out.push_back(t);
    return out;
}

struct period_case {
    const char *what;
    std::vector<std::string> runs;  // the device's runs, oldest first
    int64_t live;                   // the period the device state shows
    double history;                 // the period the history answers
    const char *gaps;               // where the history's chart breaks, after t0
};

TEST(HistoryPeriod, TheLiveEstimateAndTheHistoryAgree) {
    const period_case cases[] = {
        {"a steady 5 s run", {run_text(steps(0, 100, 5))}, 5, 5, ""},
        {"a restart over an old log: a 60 s run, then a 5 s one that stopped hours ago",
         {run_text(steps(0, 600, 60)), run_text(steps(10000, 10100, 5))},
         5,
         5,
         "5300"},
        {"two runs at 5 s and 10 s in one window, a reading missing in the second",
         {run_text(steps(0, 100, 5)), run_text(steps(200, 400, 10, 300))},
         10,
         10,
         "150 300"},
        {"a stop: the end notice, then a new run",
         {run_text(steps(0, 100, 5), true), run_text(steps(400, 450, 5))},
         5,
         5,
         "250"},
        // The one moment they differ: the device state knows no period of a run with one
        // reading, the history answers the run before's.
        {"a new run with one reading so far",
         {run_text(steps(0, 600, 60)), run_text({1000})},
         0,
         60,
         "800"},
    };
    for (const auto &c : cases) {
        tt::scratch dir;
        for (size_t k = 0; k < c.runs.size(); ++k) {
            char name[64];
            snprintf(name, sizeof name, "ttyUSB0-20261220-1%05zu.log", k);
            th::write_file(dir.path(name), c.runs[k]);
        }
        std::vector<tx::input> inputs{{dir.dir, true}};
        // Live: the follower takes the newest run from its start, as after a restart.
        tx::follower f;
        ASSERT_TRUE(f.init(inputs, "", false)) << c.what;
        live_period live;
        f.drain(live);
        EXPECT_EQ(live.period.seconds(), c.live) << c.what;
        // The history of a window over every run.
        std::vector<tx::history_run> runs;
        for (const auto &path : tx::history_files(inputs, "", "ttyUSB0"))
            runs.push_back(tx::history_read(path, t0 - 1, t0 + 100000));
        ASSERT_EQ(runs.size(), c.runs.size()) << c.what;
        EXPECT_EQ(tx::history_period(runs), c.history) << c.what;
        std::string gaps;
        for (const auto &p : tx::reduce_series(runs, 0, tx::run_periods(runs), t0, 0))
            if (p.null) gaps += (gaps.empty() ? "" : " ") + std::to_string(p.time - t0);
        EXPECT_EQ(gaps, c.gaps) << c.what;
    }
}

}  // namespace
