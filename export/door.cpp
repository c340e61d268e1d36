// The HTTP server's password checks on a pool of worker threads (see door.h): the loop never
// runs a bcrypt hash, and the checks are limited in all, per user name and per client address,
// so that a flood of wrong logins costs a bounded share of the CPU and holds up nobody else.
#include "door.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "export.h"

namespace tx {

std::string dummy_bcrypt_hash(int cost) {
    cost = std::clamp(cost, 4, 31);
    // bcrypt's base64 of zero bytes: a salt and a hash that every implementation takes as
    // canonical, and that no password hashes to.
    std::string h = "$2b$00$" + std::string(53, '.');
    h[4] = static_cast<char>('0' + cost / 10);
    h[5] = static_cast<char>('0' + cost % 10);
    return h;
}

int bcrypt_cost(const std::string &hash) {
    if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[4] < '0' ||
        hash[4] > '9' || hash[5] < '0' || hash[5] > '9')
        return 0;
    return (hash[4] - '0') * 10 + (hash[5] - '0');
}

login_checks::~login_checks() { stop(); }

login_checks::shared::~shared() {
    if (done_fd >= 0) close(done_fd);
}

bool login_checks::start(unsigned workers) {
    if (s_) return true;
    auto s = std::make_shared<shared>();
    s->done_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->done_fd < 0) return false;
    s_ = s;
    // The threads inherit the loop's signal mask: the signals stay the loop's.
    for (unsigned i = 0; i < std::max(1u, workers); ++i) workers_.emplace_back(work, s_);
    return true;
}

void login_checks::work(std::shared_ptr<shared> s) {
    for (;;) {
        check c;
        {
            std::unique_lock<std::mutex> hold(s->lock);
            s->wake.wait(hold, [&] { return s->stop || !s->queued.empty(); });
            if (s->stop) return;
            c = std::move(s->queued.front());
            s->queued.pop_front();
        }
        double start = monotonic_s();
        c.matches = bcrypt_matches(c.password, c.hash);
        c.took_s = monotonic_s() - start;
        c.password.clear();
        {
            std::lock_guard<std::mutex> hold(s->lock);
            if (s->stop) return;
            s->done.push_back(std::move(c));
        }
        uint64_t one = 1;
        if (write(s->done_fd, &one, sizeof one) < 0) {
            // Full only after 2^64 - 2 checks: the loop picks them up at its next wake-up.
        }
    }
}

login_checks::taken login_checks::submit(check c, unsigned workers, int &retry_after_s) {
    retry_after_s = 1;
    // Unknown names count as one: a flood of invented names holds one worker at most.
    std::string who = c.known ? c.user : std::string("\0", 1);
    for (const auto &f : in_flight_)
        if (f.user == who || f.address == c.address) return taken::busy;
    if (in_flight_.size() >= login_queue_max) return taken::busy;
    double now = monotonic_s();
    tokens_ = std::min(login_checks_burst, tokens_ + (now - tokens_at_) * login_checks_per_s);
    tokens_at_ = now;
    if (tokens_ < 1) {
        retry_after_s = static_cast<int>(std::ceil((1 - tokens_) / login_checks_per_s));
        return taken::busy;
    }
    if (!start(workers)) return taken::busy;
    tokens_ -= 1;
    in_flight_.push_back({c.connection, who, c.address});
    {
        std::lock_guard<std::mutex> hold(s_->lock);
        s_->queued.push_back(std::move(c));
    }
    s_->wake.notify_one();
    return taken::queued;
}

void login_checks::measure(const std::string &hash, unsigned workers) {
    if (!start(workers)) return;
    check c;
    c.hash = hash;
    c.password = "a password to time the hash";
    {
        std::lock_guard<std::mutex> hold(s_->lock);
        s_->queued.push_back(std::move(c));
    }
    s_->wake.notify_one();
}

void login_checks::add_fds(std::vector<pollfd> &fds) const {
    if (s_) fds.push_back({s_->done_fd, POLLIN, 0});
}

std::vector<login_checks::check> login_checks::pick_up() {
    std::vector<check> done;
    if (!s_) return done;
    uint64_t n;
    if (read(s_->done_fd, &n, sizeof n) < 0) return done;
    {
        std::lock_guard<std::mutex> hold(s_->lock);
        done.swap(s_->done);
    }
    for (const auto &c : done)
        std::erase_if(in_flight_, [&](const flight &f) {
            return c.connection && f.connection == c.connection;
        });
    return done;
}

bool login_checks::waiting(MHD_Connection *c) const {
    return std::any_of(in_flight_.begin(), in_flight_.end(),
                       [c](const flight &f) { return f.connection == c; });
}

std::vector<MHD_Connection *> login_checks::connections() const {
    std::vector<MHD_Connection *> out;
    for (const auto &f : in_flight_) out.push_back(f.connection);
    return out;
}

void login_checks::stop() {
    if (!s_) return;
    {
        std::lock_guard<std::mutex> hold(s_->lock);
        s_->stop = true;
        s_->queued.clear();
    }
    s_->wake.notify_all();
    // A worker in a hash of a high cost could take minutes: it ends on its own, with the
    // shared part it holds, and the process does not wait for it.
    for (auto &w : workers_) w.detach();
    workers_.clear();
    in_flight_.clear();
    // The eventfd is closed by the last one holding the shared part.
    s_.reset();
}

}  // namespace tx
