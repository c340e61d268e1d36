// The one event loop (loop.h): registrations by id, one ppoll() per pass, then the handlers of
// what fired.
#include "core/loop.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>

#include "core/core.h"

namespace tx {

event_loop::id event_loop::add_fd(int fd, short events, fd_handler h) {
    fds_[next_] = {fd, events, std::move(h)};
    return next_++;
}

void event_loop::set_events(id fd_id, short events) {
    if (auto it = fds_.find(fd_id); it != fds_.end()) it->second.events = events;
}

void event_loop::set_fd(id fd_id, int fd, short events) {
    if (auto it = fds_.find(fd_id); it != fds_.end()) {
        it->second.fd = fd;
        it->second.events = events;
    }
}

event_loop::id event_loop::add_timer(double at, handler h) {
    timers_[next_] = {at, std::move(h)};
    return next_++;
}

void event_loop::set_timer(id timer_id, double at) {
    if (auto it = timers_.find(timer_id); it != timers_.end()) it->second.at = at;
}

void event_loop::set_timer_ms(id timer_id, int ms) {
    set_timer(timer_id, ms < 0 ? INFINITY : monotonic_s() + ms / 1000.0);
}

event_loop::id event_loop::add_before_wait(handler h) {
    hooks_[next_] = std::move(h);
    return next_++;
}

void event_loop::remove(id r) {
    fds_.erase(r);
    timers_.erase(r);
    hooks_.erase(r);
}

bool event_loop::pass(double deadline, const sigset_t *mask) {
    // By id, as each may go in another's call.
    std::vector<id> ids;
    for (const auto &[i, h] : hooks_) ids.push_back(i);
    for (id i : ids)
        if (auto it = hooks_.find(i); it != hooks_.end()) {
            handler h = it->second;  // a copy: the hook may remove itself
            h();
        }
    polled_.clear();
    polled_ids_.clear();
    for (const auto &[i, e] : fds_) {
        polled_.push_back({e.fd, e.events, 0});
        polled_ids_.push_back(i);
    }
    double first = deadline;
    for (const auto &[i, t] : timers_) first = std::min(first, t.at);
    int t = std::isfinite(first) ? ms_until(first) : -1;
    timespec ts{t / 1000, (t % 1000) * 1000000L};
    int n = ppoll(polled_.data(), polled_.size(), t < 0 ? nullptr : &ts, mask);
    if (n < 0 && errno != EINTR) return false;
    const double woke = monotonic_s();
    for (size_t k = 0; n > 0 && k < polled_.size(); ++k) {
        if (polled_[k].revents == 0) continue;
        auto it = fds_.find(polled_ids_[k]);
        if (it == fds_.end()) continue;  // removed by a handler before
        fd_handler h = it->second.h;
        h(polled_[k].revents);
    }
    // The timers due now, those armed by the handlers above for this pass included.
    const double now = monotonic_s();
    ids.clear();
    for (const auto &[i, tm] : timers_)
        if (tm.at <= now) ids.push_back(i);
    for (id i : ids) {
        auto it = timers_.find(i);
        if (it == timers_.end() || it->second.at > now) continue;
        it->second.at = INFINITY;
        handler h = it->second.h;
        h();
    }
    handlers_s_ = monotonic_s() - woke;
    return true;
}

polled_set::polled_set(std::function<void(std::vector<pollfd> &)> collect,
                       std::function<int()> timeout,
                       std::function<void(const std::vector<pollfd> &)> service)
    : collect_(std::move(collect)), timeout_(std::move(timeout)), service_(std::move(service)) {}

polled_set::~polled_set() { detach(); }

void polled_set::detach() {
    if (!loop_) return;
    for (auto i : ids_) loop_->remove(i);
    loop_->remove(timer_);
    loop_->remove(hook_);
    ids_.clear();
    loop_ = nullptr;
}

void polled_set::attach(event_loop &loop) {
    detach();
    loop_ = &loop;
    // Serviced in the first pass, as after every pass of the loop before it.
    asked_ = true;
    timer_ = loop.add_timer(0, [this] {
        asked_ = false;
        service_(fds_);
    });
    hook_ = loop.add_before_wait([this] { before_wait(); });
}

void polled_set::soon() {
    asked_ = true;
    if (loop_) loop_->set_timer(timer_, 0);
}

void polled_set::before_wait() {
    fds_.clear();
    collect_(fds_);
    // The n-th descriptor keeps the n-th registration: no handler is made anew each pass.
    for (size_t k = 0; k < fds_.size(); ++k) {
        if (k < ids_.size()) {
            loop_->set_fd(ids_[k], fds_[k].fd, fds_[k].events);
            continue;
        }
        ids_.push_back(loop_->add_fd(fds_[k].fd, fds_[k].events, [this, k](short revents) {
            fds_[k].revents = revents;
            soon();
        }));
    }
    for (size_t k = fds_.size(); k < ids_.size(); ++k) loop_->remove(ids_[k]);
    ids_.resize(fds_.size());
    // Asked for between two passes (a stop, a flush before the loop runs): at once.
    loop_->set_timer_ms(timer_, asked_ ? 0 : timeout_());
}

}  // namespace tx
