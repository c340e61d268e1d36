// The event loop (core/loop.h): what fired has its handler called, nothing else; handlers may
// remove registrations; the earliest timer bounds the wait.
#include "core/loop.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cmath>
#include <vector>

#include "core/core.h"

namespace {

// An eventfd, readable once signalled.
struct event_fd {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~event_fd() { close(fd); }
    void signal() const {
        uint64_t one = 1;
        ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }
};

// A bound that only stops a hang: no pass of these tests waits for it.
constexpr double hang_s = 30;

TEST(ExportLoop, OnlyTheDescriptorsThatFiredHaveTheirHandlersCalled) {
    tx::event_loop loop;
    event_fd ready, quiet;
    std::vector<short> got_ready, got_quiet;
    loop.add_fd(ready.fd, POLLIN, [&](short ev) { got_ready.push_back(ev); });
    loop.add_fd(quiet.fd, POLLIN, [&](short ev) { got_quiet.push_back(ev); });
    ready.signal();
    ASSERT_TRUE(loop.pass(tx::monotonic_s() + hang_s, nullptr));
    EXPECT_EQ(got_ready, std::vector<short>{POLLIN});
    EXPECT_TRUE(got_quiet.empty());
    // A pass that ends at its deadline calls nothing.
    uint64_t n;
    ASSERT_EQ(read(ready.fd, &n, sizeof n), static_cast<ssize_t>(sizeof n));
    ASSERT_TRUE(loop.pass(tx::monotonic_s() + 0.01, nullptr));
    EXPECT_EQ(got_ready.size(), 1u);
    EXPECT_TRUE(got_quiet.empty());
}

TEST(ExportLoop, AHandlerMayRemoveItselfOrAnotherBeforeItsTurn) {
    tx::event_loop loop;
    event_fd a, b;
    int calls_a = 0, calls_b = 0;
    tx::event_loop::id id_a = 0, id_b = 0;
    // Whichever runs first removes both: the other is not called, in this pass or later.
    id_a = loop.add_fd(a.fd, POLLIN, [&](short) {
        ++calls_a;
        loop.remove(id_a);
        loop.remove(id_b);
    });
    id_b = loop.add_fd(b.fd, POLLIN, [&](short) {
        ++calls_b;
        loop.remove(id_b);
        loop.remove(id_a);
    });
    a.signal();
    b.signal();
    ASSERT_TRUE(loop.pass(tx::monotonic_s() + hang_s, nullptr));
    EXPECT_EQ(calls_a + calls_b, 1);
    ASSERT_TRUE(loop.pass(tx::monotonic_s() + 0.01, nullptr));  // both still readable
    EXPECT_EQ(calls_a + calls_b, 1);
    // A timer removed by a descriptor's handler in the pass it falls due is not called.
    int timer_calls = 0;
    auto t = loop.add_timer(0, [&] { ++timer_calls; });
    loop.add_fd(a.fd, POLLIN, [&](short) { loop.remove(t); });
    ASSERT_TRUE(loop.pass(tx::monotonic_s() + hang_s, nullptr));
    EXPECT_EQ(timer_calls, 0);
}

TEST(ExportLoop, TheEarliestTimerBoundsTheWaitAndFiresOnce) {
    tx::event_loop loop;
    int soon = 0, late = 0;
    const double start = tx::monotonic_s();
    tx::event_loop::id soon_id = 0;
    soon_id = loop.add_timer(start + 0.05, [&] { ++soon; });
    loop.add_timer(start + hang_s, [&] { ++late; });
    loop.add_timer(INFINITY, [&] { ADD_FAILURE() << "a timer not armed fired"; });
    // No deadline of the pass's own: only the timers end its wait.
    while (soon == 0 && tx::monotonic_s() < start + hang_s)
        ASSERT_TRUE(loop.pass(INFINITY, nullptr));
    EXPECT_EQ(soon, 1);
    EXPECT_EQ(late, 0);
    EXPECT_GE(tx::monotonic_s(), start + 0.05);
    // Disarmed by its call: the next pass waits for the deadline given, and fires nothing.
    ASSERT_TRUE(loop.pass(tx::monotonic_s() + 0.01, nullptr));
    EXPECT_EQ(soon, 1);
    // A handler arms its own timer again.
    loop.remove(soon_id);
    int ticks = 0;
    tx::event_loop::id tick = 0;
    tick = loop.add_timer(0, [&] {
        if (++ticks < 3) loop.set_timer_ms(tick, 1);
    });
    const double again = tx::monotonic_s();
    while (ticks < 3 && tx::monotonic_s() < again + hang_s)
        ASSERT_TRUE(loop.pass(INFINITY, nullptr));
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(late, 0);
}

TEST(ExportLoop, APolledSetIsServicedOnceWhenOneOfItsDescriptorsFiredOrWhenAsked) {
    tx::event_loop loop;
    event_fd a, b;
    int collected = 0;
    std::vector<std::vector<pollfd>> serviced;
    tx::polled_set set(
        [&](std::vector<pollfd> &fds) {
            ++collected;
            fds.push_back({a.fd, POLLIN, 0});
            fds.push_back({b.fd, POLLIN, 0});
        },
        [] { return -1; }, [&](const std::vector<pollfd> &fds) { serviced.push_back(fds); });
    set.attach(loop);
    // The first pass services it, as every pass of the old loop did.
    ASSERT_TRUE(loop.pass(tx::monotonic_s() + hang_s, nullptr));
    ASSERT_EQ(serviced.size(), 1u);
    EXPECT_EQ(collected, 1);
    // Nothing fired: no service.
    ASSERT_TRUE(loop.pass(tx::monotonic_s() + 0.01, nullptr));
    EXPECT_EQ(serviced.size(), 1u);
    EXPECT_EQ(collected, 2);
    // Both fired: one service, with both descriptors' revents.
    a.signal();
    b.signal();
    ASSERT_TRUE(loop.pass(tx::monotonic_s() + hang_s, nullptr));
    ASSERT_EQ(serviced.size(), 2u);
    ASSERT_EQ(serviced[1].size(), 2u);
    EXPECT_EQ(serviced[1][0].revents, POLLIN);
    EXPECT_EQ(serviced[1][1].revents, POLLIN);
    // Asked from outside (a flush): serviced in the next pass without waiting.
    uint64_t n;
    ASSERT_EQ(read(a.fd, &n, sizeof n), static_cast<ssize_t>(sizeof n));
    ASSERT_EQ(read(b.fd, &n, sizeof n), static_cast<ssize_t>(sizeof n));
    set.soon();
    ASSERT_TRUE(loop.pass(tx::monotonic_s() + hang_s, nullptr));
    EXPECT_EQ(serviced.size(), 3u);
    // Detached: its descriptors are no longer watched.
    set.detach();
    a.signal();
    ASSERT_TRUE(loop.pass(tx::monotonic_s() + 0.01, nullptr));
    EXPECT_EQ(serviced.size(), 3u);
}

}  // namespace
