// The exporter's one event loop, in the form of Redis' ae.c: whoever owns a descriptor or a
// timer registers it with a handler, and the loop calls the handlers of what fired, knowing
// nothing of who registered them.
//
// Principles of operation: a pass runs the before-the-wait hooks (ae.c's beforesleep: the
// libraries that hand their sockets over per pass re-register them there), waits once in
// ppoll() over every registered descriptor, bounded by the earliest armed timer, then calls
// the handler of each descriptor that fired, then the handler of each timer whose deadline
// passed (disarmed before its call; it may arm itself again). A handler may add, change or
// remove any registration, its own included: one removed before its turn is not called. One
// thread; the threads beside the loop report through an eventfd registered like any other.
#pragma once

#include <poll.h>
#include <signal.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace tx {

class event_loop {
public:
    using id = uint64_t;  // a registration; 0 is none
    using fd_handler = std::function<void(short revents)>;
    using handler = std::function<void()>;

    // `fd` watched for `events` (POLLIN, POLLOUT, POLLRDHUP...); `h` gets what poll() returned.
    id add_fd(int fd, short events, fd_handler h);
    void set_events(id fd_id, short events);
    // The registration now watches another descriptor (a library's socket that changed).
    void set_fd(id fd_id, int fd, short events);
    // A timer due at the monotonic time `at` (INFINITY: not armed).
    id add_timer(double at, handler h);
    void set_timer(id timer_id, double at);
    // Due `ms` milliseconds from now, as poll() takes a time-out (-1: not armed).
    void set_timer_ms(id timer_id, int ms);
    // Called at the start of every pass, before the wait.
    id add_before_wait(handler h);
    // Any registration; an id of none, or one already removed, is ignored.
    void remove(id r);

    // One pass as above; the wait ends at the monotonic time `deadline` at the latest, and
    // `mask` is the signal mask during it (the signals let through only there). False (errno
    // set, nothing called) when the poll failed; EINTR is a pass in which nothing fired.
    bool pass(double deadline, const sigset_t *mask);
    // The seconds the last pass spent in its handlers, its wait and hooks left out.
    double handlers_s() const { return handlers_s_; }

private:
    struct fd_entry {
        int fd;
        short events;
        fd_handler h;
    };
    struct timer_entry {
        double at;
        handler h;
    };
    id next_ = 1;
    std::map<id, fd_entry> fds_;
    std::map<id, timer_entry> timers_;
    std::map<id, handler> hooks_;
    std::vector<pollfd> polled_;  // kept between passes: no allocation per pass
    std::vector<id> polled_ids_;
    double handlers_s_ = 0;
};

// The descriptors of a library that hands them over per pass rather than through callbacks
// (libmosquitto, libmicrohttpd in its external epoll mode; libcurl, which tells of each socket
// and time-out by a callback, registers them directly instead): before each wait `collect` lists
// them and `timeout` gives the time-out (ms, -1: none); after the wait `service` runs once with
// their revents when one fired, when the time-out passed, or when soon() asked for it. Its
// registrations end with it: the loop must outlive it.
class polled_set {
public:
    polled_set(std::function<void(std::vector<pollfd> &)> collect, std::function<int()> timeout,
               std::function<void(const std::vector<pollfd> &)> service);
    // The same over an owner's add_fds(fds), timeout_ms() and service(fds) (a friend, where
    // they are private).
    template <class owner>
    explicit polled_set(owner *o)
        : polled_set([o](std::vector<pollfd> &fds) { o->add_fds(fds); },
                     [o] { return o->timeout_ms(); },
                     [o](const std::vector<pollfd> &fds) { o->service(fds); }) {}
    polled_set(const polled_set &) = delete;
    polled_set &operator=(const polled_set &) = delete;
    ~polled_set();
    void attach(event_loop &loop);
    // Its registrations removed (the loop it was attached to still there).
    void detach();
    // service() runs in this pass, after the descriptors' handlers (after work was queued
    // outside it: a flush, a reload, the stop).
    void soon();

private:
    std::function<void(std::vector<pollfd> &)> collect_;
    std::function<int()> timeout_;
    std::function<void(const std::vector<pollfd> &)> service_;
    event_loop *loop_ = nullptr;
    std::vector<pollfd> fds_;
    std::vector<event_loop::id> ids_;  // fds_[i]'s registration
    event_loop::id timer_ = 0, hook_ = 0;
    bool asked_ = false;  // serviced in the next pass, whatever the time-out
    void before_wait();
};

}  // namespace tx
