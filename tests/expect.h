// Assertions and the logger fixture shared by the test binaries.
#pragma once

#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <termio.h>

#include "harness.h"

// The raw settings the logger applies at 115200 baud, everything else kept from `before`.
inline void expect_raw_settings(const struct termio &t, const struct termio &before) {
    EXPECT_EQ(t.c_cflag, 0x18B2);
    EXPECT_EQ(t.c_oflag, 0);
    EXPECT_EQ(t.c_lflag, 0);
    EXPECT_EQ(t.c_cc[VTIME], 5);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_iflag, before.c_iflag);
    EXPECT_EQ(t.c_line, before.c_line);
    for (int i = 0; i < NCC; ++i) {
        if (i == VTIME || i == VMIN) continue;
        EXPECT_EQ(t.c_cc[i], before.c_cc[i]) << "c_cc " << i;
    }
}

inline std::string joined(const std::vector<std::string> &lines) {
    std::string s;
    for (const auto &l : lines) s += l + "\n";
    return s;
}

// The built templog against a controller played on a pty whose slave has distinctive settings,
// with standard output, standard error and the log in a fresh folder.
class Session : public testing::Test {
protected:
    void start(th::Script script, std::vector<std::string> extra = {"-t", "0.6"},
               th::SpawnOptions opt = {}) {
        line = th::open_pty();
        before = th::distinctive_settings(line.slave);
        exclusive_before = th::exclusive_mode(line.slave);
        controller = std::make_unique<th::Controller>(line.master, std::move(script));
        dir = th::temp_dir();
        log = dir + "/temps.log";
        std::vector<std::string> args = {"-i", line.path, "-o", log};
        args.insert(args.end(), extra.begin(), extra.end());
        run = th::start_templog(args, dir, opt);
        started = th::now();
    }
    void start(th::Replies r, std::vector<std::string> extra = {"-t", "0.6"}) {
        start(th::scripted(std::move(r)), std::move(extra));
    }
    bool wait_lines(size_t n, double timeout = 30) {
        return th::wait_until([&] { return th::data_lines(run.out()).size() >= n; }, timeout);
    }
    void finish(double timeout = 30) { th::wait_child(run.child, timeout); }
    void interrupt() {
        kill(run.child.pid, SIGINT);
        finish(10);
        EXPECT_EQ(run.child.status, 2);
    }
    void TearDown() override {
        if (run.child.pid > 0 && run.child.status == -1) {
            kill(run.child.pid, SIGKILL);
            th::wait_child(run.child, 5);
        }
        controller.reset();
        th::close_pty(line);
    }
    // Data lines on standard output and in the log are the same, byte for byte.
    void expect_log_matches_stdout() {
        EXPECT_EQ(joined(th::data_lines(run.out())), th::read_file(log));
    }
    th::Pty line;
    struct termio before {};
    int exclusive_before = -1;  // the line's exclusive mode before the run
    std::unique_ptr<th::Controller> controller;
    std::string dir, log;
    th::Run run;
    double started = 0;
};
