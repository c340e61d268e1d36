// The HTTP server's password checks on a pool of worker threads (see door.h): the loop never
// runs a bcrypt hash, and the checks are limited in all, per user name and per client address,
// so that a flood of wrong logins costs a bounded share of the CPU and holds up nobody else.
#include "door.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "export.h"

namespace tx {

bool token_bucket::take(double now, double &wait_s) {
    if (at_ >= 0) tokens_ = std::min(burst_, tokens_ + (now - at_) * per_s_);
    at_ = now;
    if (tokens_ >= 1) {
        tokens_ -= 1;
        return true;
    }
    // With no burst at all nothing ever passes (as Go's rate limiter with a burst of 0).
    wait_s = burst_ < 1 || per_s_ <= 0 ? 60 : (1 - tokens_) / per_s_;
    return false;
}

std::string door_lowered(const web_config &now, const web_config &next) {
    if (now.tls && !next.tls)
        return "it has no TLS (cert_file and key_file, or cert and key) and would serve plain "
               "HTTP";
    if (!now.users.empty() && next.users.empty())
        return "it names no user in basic_auth_users and would serve everything without a login";
    return "";
}

std::string door_metrics_text(const web_config &w) {
    if (!w.tls || w.cert_not_after <= 0) return "";
    std::string out;
    prom_write(out,
               {"templog_export_tls_cert_expiry_seconds", prom_type::gauge,
                "The end of the validity of the certificate served (its notAfter), Unix seconds."},
               {{"", std::to_string(w.cert_not_after)}});
    return out;
}

client_certs::~client_certs() {
    if (system_) gnutls_x509_trust_list_deinit(system_, 1);
}

void client_certs::ask(gnutls_session_t session, const web_config &w) {
    if (!session || !w.tls || w.client_auth_type == client_auth::none) return;
    if (!w.client_ca_pem.empty()) return;  // libmicrohttpd asks, naming the CAs
    gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUEST);
    // No list of CAs: a client (Go's, Prometheus) then sends whatever certificate it has.
    gnutls_certificate_send_x509_rdn_sequence(session, 1);
}

namespace {

// Whether the certificate `crt` names one of `sans` (a DNS name, an e-mail address, an IP
// address as text or a URI), as the toolkit's client_allowed_sans wants.
bool names_a_san(gnutls_x509_crt_t crt, const std::vector<std::string> &sans) {
    for (unsigned seq = 0;; ++seq) {
        char buf[1024];
        size_t size = sizeof buf;
        int type = gnutls_x509_crt_get_subject_alt_name(crt, seq, buf, &size, nullptr);
        if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) return false;
        if (type < 0) continue;
        std::string name;
        if (type == GNUTLS_SAN_IPADDRESS) {
            char text[INET6_ADDRSTRLEN] = "";
            if (size == 4 || size == 16)
                inet_ntop(size == 4 ? AF_INET : AF_INET6, buf, text, sizeof text);
            name = text;
        } else if (type == GNUTLS_SAN_DNSNAME || type == GNUTLS_SAN_RFC822NAME ||
                   type == GNUTLS_SAN_URI) {
            name.assign(buf, size);
        }
        if (!name.empty() && std::find(sans.begin(), sans.end(), name) != sans.end()) return true;
    }
}

}  // namespace

std::string client_certs::problem(gnutls_session_t session, const web_config &w) {
    if (!w.tls || w.client_auth_type == client_auth::none) return "";
    unsigned n = 0;
    const gnutls_datum_t *chain = session ? gnutls_certificate_get_peers(session, &n) : nullptr;
    bool given = chain && n > 0;
    bool required = w.client_auth_type == client_auth::require_any ||
                    w.client_auth_type == client_auth::require_and_verify ||
                    !w.client_allowed_sans.empty();
    bool verify = w.client_auth_type == client_auth::require_and_verify ||
                  (w.client_auth_type == client_auth::verify_if_given && given);
    if (required && !given) return "a client certificate is needed";
    if (!given) return "";
    if (verify) {
        unsigned status = 0;
        if (w.system_cas) {
            if (!system_) {
                if (gnutls_x509_trust_list_init(&system_, 0) < 0) return "cannot verify now";
                gnutls_x509_trust_list_add_system_trust(system_, 0, 0);
            }
            std::vector<gnutls_x509_crt_t> crts;
            for (unsigned i = 0; i < n; ++i) {
                gnutls_x509_crt_t crt = nullptr;
                if (gnutls_x509_crt_init(&crt) < 0) break;
                crts.push_back(crt);
                if (gnutls_x509_crt_import(crt, &chain[i], GNUTLS_X509_FMT_DER) < 0) {
                    status = GNUTLS_CERT_INVALID;
                    break;
                }
            }
            if (status == 0 && gnutls_x509_trust_list_verify_crt(system_, crts.data(),
                                                                 static_cast<unsigned>(crts.size()),
                                                                 0, &status, nullptr) < 0)
                status = GNUTLS_CERT_INVALID;
            for (auto crt : crts) gnutls_x509_crt_deinit(crt);
        } else if (gnutls_certificate_verify_peers2(session, &status) < 0) {
            status = GNUTLS_CERT_INVALID;
        }
        if (status != 0) return "the client certificate is not trusted";
    }
    if (!w.client_allowed_sans.empty()) {
        gnutls_x509_crt_t crt = nullptr;
        bool ok = gnutls_x509_crt_init(&crt) >= 0 &&
                  gnutls_x509_crt_import(crt, &chain[0], GNUTLS_X509_FMT_DER) >= 0 &&
                  names_a_san(crt, w.client_allowed_sans);
        if (crt) gnutls_x509_crt_deinit(crt);
        if (!ok) return "the client certificate names none of the allowed names";
    }
    return "";
}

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
    for (auto &f : in_flight_)
        if (!c.key.empty() && f.key == c.key && f.waiters.size() < login_waiters_max) {
            f.waiters.push_back(c.connection);
            return taken::queued;
        }
    // Unknown names count as one: a flood of invented names holds one worker at most.
    std::string who = c.known ? c.user : std::string("\0", 1);
    for (const auto &f : in_flight_)
        if (f.user == who || f.address == c.address) return taken::busy;
    if (in_flight_.size() >= login_queue_max) return taken::busy;
    if (!start(workers)) return taken::busy;
    double wait_s = 0;
    if (!rate_.take(monotonic_s(), wait_s)) {
        retry_after_s = static_cast<int>(std::ceil(wait_s));
        return taken::busy;
    }
    in_flight_.push_back({c.connection, who, c.address, c.key, {}});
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
    std::vector<check> answers;
    for (auto &c : done) {
        auto f = std::find_if(in_flight_.begin(), in_flight_.end(), [&](const flight &fl) {
            return c.connection && fl.connection == c.connection;
        });
        if (f != in_flight_.end()) {
            for (MHD_Connection *w : f->waiters) {
                check same = c;
                same.connection = w;
                answers.push_back(std::move(same));
            }
            in_flight_.erase(f);
        }
        answers.push_back(std::move(c));
    }
    return answers;
}

std::vector<MHD_Connection *> login_checks::connections() const {
    std::vector<MHD_Connection *> out;
    for (const auto &f : in_flight_) {
        out.push_back(f.connection);
        out.insert(out.end(), f.waiters.begin(), f.waiters.end());
    }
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
