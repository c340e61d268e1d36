// The HTTP server's door: the password checks on a pool of worker threads (see door.h), so
// that the loop never runs a bcrypt hash, limited in all, per user name and per client address,
// so that a flood of wrong logins costs a bounded share of the CPU and holds up nobody else;
// and the door itself before every route (door_refuses, at the end): the client certificate
// that the --web-config asks for, the login when it names users (a wrong one delays the next
// try from that address, by suspending the connection, never the loop), and, on a loopback
// listener without logins, a Host header that names the loopback, so that a page of another
// site cannot read the exporter through DNS rebinding.
#include "door.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "server.h"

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

namespace {

// A wrong login slows down the next tries from its address: each waits for `next_try`, which
// moves further off with each failure (doubling from login_delay_s up to login_delay_max_s).
// The counts are forgotten after login_forget_s without a failure.
constexpr double login_delay_s = 0.5;
constexpr double login_delay_max_s = 16;
constexpr double login_forget_s = 600;
constexpr size_t login_addresses = 4096;  // addresses remembered at most
// Logins already checked, so that a page's requests do not each cost a bcrypt hash (tens of
// milliseconds of the loop): the user and a SHA-256 of the password, to the hash they matched.
constexpr size_t login_cache_entries = 64;

// Whether the Host header `host` names the loopback: localhost, 127.0.0.0/8 or ::1 (in brackets),
// with or without a port.
bool names_loopback(std::string_view host) {
    std::string name;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        size_t end = host.find(']');
        if (end == std::string_view::npos) return false;
        name = host.substr(1, end - 1);
        std::string_view rest = host.substr(end + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        if (!rest.empty()) port = rest.substr(1);
        in6_addr a6;
        if (inet_pton(AF_INET6, name.c_str(), &a6) != 1 || !IN6_IS_ADDR_LOOPBACK(&a6)) return false;
    } else {
        size_t colon = host.rfind(':');
        name = host.substr(0, colon);
        if (colon != std::string_view::npos) port = host.substr(colon + 1);
        for (char &ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        in_addr a4;
        bool local = name == "localhost" || name == "localhost.";
        if (!local &&
            (inet_pton(AF_INET, name.c_str(), &a4) != 1 || (ntohl(a4.s_addr) >> 24) != 127))
            return false;
    }
    for (char ch : port)
        if (ch < '0' || ch > '9') return false;
    return port.size() <= 5;
}

}  // namespace

std::string client_address(MHD_Connection *c) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    char text[INET6_ADDRSTRLEN] = "?";
    if (info && info->client_addr) {
        const sockaddr *sa = info->client_addr;
        if (sa->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text,
                      sizeof text);
        else if (sa->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, text,
                      sizeof text);
    }
    return text;
}

MHD_Result http_server::ask_login(MHD_Connection *c) {
    std::string body = "login needed\n";
    MHD_Response *r =
        MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    add_headers(r, "text/plain; charset=utf-8", "no-store");
    MHD_add_response_header(r, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                            "Basic realm=\"templog\", charset=\"UTF-8\"");
    return queue(c, MHD_HTTP_UNAUTHORIZED, r);
}

namespace {

// The key of a login in the cache: the user and a SHA-256 of the password.
std::string login_key(const std::string &user, const std::string &password) {
    unsigned char digest[32];
    gnutls_hash_fast(GNUTLS_DIG_SHA256, password.data(), password.size(), digest);
    return user + '\0' + std::string(reinterpret_cast<char *>(digest), sizeof digest);
}

// A wrong login from an address is reported once, and again only after a login from there
// succeeded or its failures were forgotten.
std::string login_from(const std::string &address) { return "a login from " + address; }

}  // namespace

// Workers for the password checks: one more than the users (unknown names share one), so that
// checks of one user name never hold another's; a few at most.
unsigned http_server::login_workers() const {
    return static_cast<unsigned>(std::clamp<size_t>(conf.web.users.size() + 1, 2, 4));
}

// Too many requests (rate_limit), or password checks at once (in all, of the user, or from the
// address): 429, to try again later.
MHD_Result http_server::too_many_requests(MHD_Connection *c, int retry_after_s,
                                          const std::string &what) {
    std::string body = what + ", try again later\n";
    MHD_Response *r =
        MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    add_headers(r, "text/plain; charset=utf-8", "no-store");
    MHD_add_response_header(r, MHD_HTTP_HEADER_RETRY_AFTER,
                            std::to_string(std::max(1, retry_after_s)).c_str());
    return queue(c, MHD_HTTP_TOO_MANY_REQUESTS, r);
}

// A user whose hash costs so much that each check takes seconds of a CPU is named once, with
// the time one check took here (measured on the pool, said when it is done).
void http_server::measure_slow_hashes() {
    std::set<int> costs;
    for (const auto &[user, hash] : conf.web.users)
        if (bcrypt_cost(hash) > 12) costs.insert(bcrypt_cost(hash));
    for (int cost : costs) logins.measure(dummy_bcrypt_hash(cost), login_workers());
}

// The users' hashes in force changed: the dummy hash follows their highest cost.
void http_server::logins_changed() {
    request_rate = token_bucket(conf.web.rate_interval_s > 0 ? 1 / conf.web.rate_interval_s : 0,
                                conf.web.rate_burst);
    int cost = 4;
    for (const auto &[user, hash] : conf.web.users) cost = std::max(cost, bcrypt_cost(hash));
    dummy_hash = dummy_bcrypt_hash(cost);
    logins.set_rate(conf.logins_per_s);
    logins_ok.clear();
    measure_slow_hashes();
}

// The checks the pool finished: each request's connection resumed, so that libmicrohttpd calls
// on_request for it again and the door finds its answer.
void http_server::pick_up_logins() {
    for (auto &c : logins.pick_up()) {
        if (!c.connection) {
            slow_hash_measured(c);
            continue;
        }
        MHD_Connection *conn = c.connection;
        logins_checked[conn] = std::move(c);
        MHD_resume_connection(conn);
    }
}

void http_server::slow_hash_measured(const login_checks::check &m) {
    int cost = bcrypt_cost(m.hash);
    for (const auto &[user, hash] : conf.web.users) {
        if (bcrypt_cost(hash) != cost || !slow_hashes_said.insert(user + '\0' + hash).second)
            continue;
        char took[32];
        snprintf(took, sizeof took, "%.2f", m.took_s);
        warn("--web-config: the bcrypt hash of user " + shown(user) + " has cost " +
             std::to_string(cost) + ": one password check takes " + took +
             " s here; a cost of 10 to 12 is enough (htpasswd -nBC 10 " + shown(user) + ")");
    }
}

void http_server::forget_failures(std::map<std::string, login_failures>::iterator f) {
    worked(login_from(f->first));
    failed_logins.erase(f);
}

// The door before every route (see the top of the file). True when it answered the request
// itself (`res` is what to return), or held it back for a later call.
bool http_server::door_refuses(MHD_Connection *c, const server &s, MHD_Result &res) {
    if (conf.web.rate_interval_s > 0) {
        double wait_s = 0;
        if (!request_rate.take(monotonic_s(), wait_s)) {
            res = too_many_requests(c, static_cast<int>(std::ceil(wait_s)), "too many requests");
            return true;
        }
    }
    if (s.web->tls && s.web->client_auth_type != client_auth::none) {
        const MHD_ConnectionInfo *info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_GNUTLS_SESSION);
        auto session = info ? static_cast<gnutls_session_t>(info->tls_session) : nullptr;
        if (std::string why = s.certs->problem(session, *s.web); !why.empty()) {
            res = error(c, MHD_HTTP_FORBIDDEN, why);
            return true;
        }
    }
    if (conf.web.users.empty()) {
        const char *host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
        if (s.loopback && host && !names_loopback(host)) {
            res = error(c, MHD_HTTP_MISDIRECTED_REQUEST,
                        "this server answers only requests for localhost or its loopback address");
            return true;
        }
        return false;
    }
    char *password = nullptr;
    char *user = MHD_basic_auth_get_username_password(c, &password);
    if (!user) {
        MHD_free(password);
        res = ask_login(c);
        return true;
    }
    std::string name = user, pass = password ? password : "";
    MHD_free(user);
    MHD_free(password);
    std::string address = client_address(c);
    double now = monotonic_s();
    auto f = failed_logins.find(address);
    if (f != failed_logins.end() && now - f->second.last > login_forget_s) {
        forget_failures(f);
        f = failed_logins.end();
    }
    auto user_it = conf.web.users.find(name);
    bool known = user_it != conf.web.users.end();
    // The answer of the check made for this request while its connection waited; a good one
    // counts only while the user still has the hash it was checked against.
    if (auto done = logins_checked.find(c); done != logins_checked.end()) {
        bool ok = done->second.known && done->second.matches && known &&
                  user_it->second == done->second.hash;
        logins_checked.erase(done);
        if (ok) {
            if (logins_ok.size() >= login_cache_entries) logins_ok.clear();
            logins_ok[login_key(name, pass)] = user_it->second;
            if (f != failed_logins.end()) forget_failures(f);
            return false;
        }
        if (f == failed_logins.end()) {
            if (failed_logins.size() >= login_addresses) forget_failures(failed_logins.begin());
            f = failed_logins.emplace(address, login_failures{}).first;
        }
        login_failures &lf = f->second;
        ++lf.count;
        lf.last = now;
        lf.next_try =
            now + std::min(login_delay_max_s, login_delay_s * std::pow(2.0, lf.count - 1));
        warn_once(login_from(address), "failed",
                  "a login as " + shown(name.substr(0, 64)) + " from " + address +
                      " failed (wrong user or password); further failures from there are slowed "
                      "down and not reported until a login succeeds");
        res = ask_login(c);
        return true;
    }
    if (f != failed_logins.end() && now < f->second.next_try) {
        MHD_suspend_connection(c);
        delayed.push_back({c, f->second.next_try});
        res = MHD_YES;
        return true;
    }
    if (known) {
        auto cached = logins_ok.find(login_key(name, pass));
        if (cached != logins_ok.end() && cached->second == user_it->second) {
            if (f != failed_logins.end()) forget_failures(f);
            return false;
        }
    }
    // The hash is checked on the pool, the connection suspended until the answer is there. A
    // name that is no user is checked against a hash of the highest cost in use, so that the
    // time of a 401 does not tell names apart.
    login_checks::check check;
    check.connection = c;
    check.user = name;
    check.password = pass;
    check.hash = known ? user_it->second : dummy_hash;
    check.address = address;
    check.known = known;
    check.key = login_key(name, pass);
    int retry_after_s = 1;
    if (logins.submit(std::move(check), login_workers(), retry_after_s) ==
        login_checks::taken::busy) {
        res = too_many_requests(c, retry_after_s, "too many logins at once");
        return true;
    }
    MHD_suspend_connection(c);
    res = MHD_YES;
    return true;
}

}  // namespace tx
