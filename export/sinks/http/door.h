// The password checks of the HTTP server's door, off the loop: bcrypt runs on a small pool of
// worker threads, so that a slow hash (cost 18 takes seconds) never holds the exporter.
//
// Principles of operation: the loop hands a check (user, password, the hash to check against)
// to `login_checks`, which queues it for the pool or refuses it at once (`busy`): beyond the
// checks allowed per second in all, beyond a bounded queue, or with a check of the same user
// name or from the same client address already waiting or running; the same login (user and
// password) asked again meanwhile waits for its check. The request's connection is suspended
// meanwhile (by the caller); a worker that finished writes to an eventfd in the loop's poll,
// and `pick_up` hands the loop the finished checks, one per connection, which it resumes.
// The workers touch only the checks and the queue; everything else is the loop's. The door's
// other parts live here too: the rate of a configuration's rate_limit, the check of a client
// certificate, the refusal of a reload that would lower the door, its lines of /metrics.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <microhttpd.h>
#include <poll.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tx {

struct web_config;

// Tokens that come at `per_s` a second up to `burst`: a try takes one when there is one.
class token_bucket {
public:
    token_bucket(double per_s, double burst) : per_s_(per_s), burst_(burst), tokens_(burst) {}
    // Whether a token was there (and is taken); otherwise the seconds until one is.
    bool take(double now, double &wait_s);

private:
    double per_s_, burst_, tokens_, at_ = -1;
};

// Why the web configuration `next` read on SIGHUP would lower the door that `now` keeps (TLS
// dropped, or every user), "" when it does not.
std::string door_lowered(const web_config &now, const web_config &next);

// The door's lines of /metrics: the certificate's end while TLS is in force.
std::string door_metrics_text(const web_config &w);

// The client certificate of a TLS connection as `w` asks for it: "" when it passes, otherwise
// why not (for a 403). The system's CAs are loaded at the first certificate to verify with them.
class client_certs {
public:
    client_certs() = default;
    client_certs(const client_certs &) = delete;
    client_certs &operator=(const client_certs &) = delete;
    ~client_certs();
    std::string problem(gnutls_session_t session, const web_config &w);
    // At a new connection, before its handshake: asks the client for its certificate where
    // libmicrohttpd would not (no CA of the configuration's own to name).
    static void ask(gnutls_session_t session, const web_config &w);

private:
    gnutls_x509_trust_list_t system_ = nullptr;
};

// A bcrypt hash of cost `cost` that no password matches: checking a password against it takes
// as long as against a user's hash of that cost (unknown user names are checked against it).
std::string dummy_bcrypt_hash(int cost);
// The cost of a bcrypt hash ("$2y$10$..." -> 10); 0 when it has none.
int bcrypt_cost(const std::string &hash);

// Checks waiting for a worker at most, and requests of one login waiting for its check.
constexpr size_t login_queue_max = 16;
constexpr size_t login_waiters_max = 64;

class login_checks {
public:
    struct check {
        MHD_Connection *connection = nullptr;  // null: a measurement of a cost
        std::string user, password, hash, address;
        bool known = false;  // `user` is a user of the configuration
        // The user and a digest of the password: the same login asked again while its check
        // runs (a page's parallel requests) waits for that check instead of being refused.
        std::string key;
        // Written by the worker.
        bool matches = false;
        double took_s = 0;
    };
    enum class taken { queued, busy };

    login_checks() = default;
    login_checks(const login_checks &) = delete;
    login_checks &operator=(const login_checks &) = delete;
    ~login_checks();

    // Queues `c` for the pool (its workers started with `workers` threads at the first one), or
    // joins it to the check of the same login under way; `busy` when it is refused, with
    // `retry_after_s` the seconds to wait before another try.
    taken submit(check c, unsigned workers, int &retry_after_s);
    // A measurement of one check at `hash`'s cost, for the warning about slow hashes: not
    // limited, never refused.
    void measure(const std::string &hash, unsigned workers);
    // The eventfd, for the loop's poll (none before the first check).
    void add_fds(std::vector<pollfd> &fds) const;
    // The checks the workers finished since the last call.
    std::vector<check> pick_up();
    // The connections whose checks wait or run, for the server's stop.
    std::vector<MHD_Connection *> connections() const;
    // Stops the workers: those in a hash are left to finish it on their own.
    void stop();
    // At most `per_s` checks a second in all, twice as many at once after a quiet while.
    void set_rate(double per_s) { rate_ = token_bucket(per_s, 2 * per_s); }

private:
    // What the workers share with the loop: kept alive by the workers themselves, so that a
    // worker still in a long hash at the stop finds it after the checker is gone.
    struct shared {
        std::mutex lock;
        std::condition_variable wake;
        std::deque<check> queued;
        std::vector<check> done;
        bool stop = false;
        int done_fd = -1;
        ~shared();
    };
    static void work(std::shared_ptr<shared> s);
    bool start(unsigned workers);

    std::shared_ptr<shared> s_;
    std::vector<std::thread> workers_;
    // The loop's: the checks handed over and not yet picked up, and the rate's budget.
    struct flight {
        MHD_Connection *connection;
        std::string user, address, key;
        std::vector<MHD_Connection *> waiters;  // the same login, answered with it
    };
    std::vector<flight> in_flight_;
    token_bucket rate_{4, 8};
};

}  // namespace tx
