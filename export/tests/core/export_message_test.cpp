// templog-export's messages: each a whole line of its own, even from several threads at once,
// and a failure said once per target and cause, again only when the cause changes or after
// the target worked in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "export.h"
#include "scratch.h"

namespace {

// One call: warn_once(target, cause), or worked(target) where `cause` is null; `said`: what
// it returns (written; for worked, whether a failure of the target stood reported).
struct step {
    const char *target;
    const char *cause;
    bool said;
};

TEST(ExportMessages, SaidOncePerTargetAndCauseAndAgainAfterItWorked) {
    const step steps[] = {
        {"lab/a.log", "open: Permission denied", true},
        {"lab/a.log", "open: Permission denied", false},  // the same cause, still failing
        {"lab/b.log", "open: Permission denied", true},   // another target
        {"lab/a.log", "read: Input/output error", true},  // another cause of the same target
        {"lab/a.log", "read: Input/output error", false},
        {"lab/a.log", "open: Permission denied", true},   // the cause changed back
        {"lab/a.log", nullptr, true},                     // it worked
        {"lab/a.log", nullptr, false},                    // and nothing stands reported now
        {"lab/a.log", "open: Permission denied", true},   // failing again after it worked
        {"lab/b.log", "open: Permission denied", false},  // b never worked
    };
    tt::scratch s;
    std::string want;
    std::string said = tt::stderr_of(s, [&] {
        for (size_t i = 0; i < std::size(steps); ++i) {
            const step &st = steps[i];
            if (!st.cause) {
                EXPECT_EQ(tx::worked(st.target), st.said) << "step " << i;
                continue;
            }
            std::string text =
                std::string(st.target) + ": " + st.cause + " (step " + std::to_string(i) + ")";
            EXPECT_EQ(tx::warn_once(st.target, st.cause, text), st.said) << "step " << i;
            if (st.said) want += "templog-export: " + text + "\n";
        }
    });
    EXPECT_EQ(said, want);
    EXPECT_TRUE(tx::reported("lab/a.log"));
    EXPECT_TRUE(tx::reported("lab/b.log"));
    EXPECT_FALSE(tx::reported("lab/c.log"));
}

// The history's worker warns while the loop does: no line is ever cut into by another.
TEST(ExportMessages, LinesFromThreadsAtOnceNeverMix) {
    constexpr int threads = 4, lines = 300;
    // Long lines, so that a line written in pieces would be cut into by the others.
    auto text = [](int t, int k) {
        return "thread " + std::to_string(t) + " line " + std::to_string(k) + " " +
               std::string(1000, static_cast<char>('a' + t));
    };
    tt::scratch s;
    std::string said = tt::stderr_of(s, [&] {
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t)
            running.emplace_back([&, t] {
                std::string target = "thread " + std::to_string(t);
                for (int k = 0; k < lines; ++k) {
                    if (k % 2)
                        tx::warn(text(t, k));
                    else
                        EXPECT_TRUE(tx::warn_once(target, "failing", text(t, k)));
                    tx::worked(target);
                }
            });
        for (auto &r : running) r.join();
    });
    std::vector<std::string> got, want;
    for (size_t at = 0, end; (end = said.find('\n', at)) != std::string::npos; at = end + 1)
        got.push_back(said.substr(at, end - at));
    for (int t = 0; t < threads; ++t)
        for (int k = 0; k < lines; ++k) want.push_back("templog-export: " + text(t, k));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(got == want) << said.substr(0, 4000);
}

}  // namespace
