// The InfluxDB sink: the line protocol POSTed to a write endpoint with libcurl's multi
// interface, one batch at a time. The lines come from the logs themselves (backlog.cpp), a
// batch when the last one is done, so that nothing but the batch on its way is held while
// InfluxDB is away, however long that lasts. libcurl never
// waits here: its sockets and its time-out join the exporter's one poll (the socket and timer
// callbacks below keep what it asked for), so that a server that accepts and never answers
// costs the other sinks nothing, and SIGTERM is seen at once.
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "export.h"

namespace tx {

namespace {

constexpr size_t lines_per_post = 5000;
constexpr double max_influx_backoff_s = 60;
// Enough of an answer to count every line a 400 names (about 200 bytes each).
constexpr size_t max_reply_bytes = 2 << 20;

influx_conf conf;
std::string shown_url;
CURLM *multi = nullptr;
CURL *easy = nullptr;
curl_slist *headers = nullptr;
// What libcurl waits for on each of its sockets (POLLIN, POLLOUT), and when its time-out is
// due (monotonic seconds, negative for none).
std::map<curl_socket_t, short> sockets;
double curl_due = -1;

influx_source *source = nullptr;
// Whether the source had nothing to send when last asked (and was not woken since).
bool caught_up = false;
// The batch being sent, or to be sent again after a failure: it stays until InfluxDB has
// answered it for good.
std::string batch;
size_t batch_lines = 0;
bool in_flight = false;
std::string reply;

double next_try = 0;
double backoff_s = 1;
uint64_t refused_more = 0;  // batches with refused lines after the one reported
bool refused_any = false;   // in this run, for --once's exit status
double last_done = 0;       // when InfluxDB last answered a batch for good (monotonic)
uint64_t failed_posts = 0;  // POSTs that failed, all told
uint64_t refused_batches = 0;  // batches InfluxDB refused lines of, all told
bool stopping = false;         // the last try is on
uint64_t failures_at_stop = 0;

// What the reports are about: InfluxDB failing (not reached, or answering with an error), and
// InfluxDB refusing lines. Each is said once, and again only after it worked in between.
std::string failing() { return "InfluxDB at " + shown_url; }
std::string refusing() { return "lines refused by InfluxDB at " + shown_url; }

int on_socket(CURL *, curl_socket_t s, int what, void *, void *) {
    if (what == CURL_POLL_REMOVE)
        sockets.erase(s);
    else
        sockets[s] = static_cast<short>(((what & CURL_POLL_IN) ? POLLIN : 0) |
                                        ((what & CURL_POLL_OUT) ? POLLOUT : 0));
    return 0;
}

int on_timer(CURLM *, long ms, void *) {
    curl_due = ms < 0 ? -1 : monotonic_s() + static_cast<double>(ms) / 1000;
    return 0;
}

size_t keep_reply(char *p, size_t size, size_t n, void *) {
    size_t len = size * n;
    if (reply.size() < max_reply_bytes)
        reply.append(p, std::min(len, max_reply_bytes - reply.size()));
    return len;
}

// What a message may show of an answer: one line, not too long.
std::string one_line(std::string_view body, size_t max = 300) {
    std::string out;
    for (char c : body.substr(0, max)) out += (c == '\n' || c == '\r') ? ' ' : c;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (body.size() > max) out += " ...";
    return out;
}

size_t count_of(std::string_view hay, std::string_view needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string_view::npos;
         at = hay.find(needle, at + needle.size()))
        ++n;
    return n;
}

void start_batch() {
    if (batch.empty()) {
        batch_lines = source->next_batch(batch, lines_per_post);
        if (batch_lines == 0) {
            batch.clear();
            caught_up = true;
            return;
        }
    }
    reply.clear();
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, batch.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(batch.size()));
    CURLMcode rc = curl_multi_add_handle(multi, easy);
    if (rc != CURLM_OK) {
        warn(std::string("cannot start a write to InfluxDB: ") + curl_multi_strerror(rc));
        next_try = monotonic_s() + max_influx_backoff_s;
        return;
    }
    in_flight = true;
}

void batch_done() {
    source->batch_done();
    batch.clear();
    batch_lines = 0;
    backoff_s = 1;
    last_done = monotonic_s();
    if (worked(failing())) warn("InfluxDB at " + shown_url + " takes the lines again");
}

// The end of a POST: sent, refused for good (sending it again would not help), or failed
// (kept, and tried again after a back-off).
void transfer_ended(CURLcode rc) {
    curl_multi_remove_handle(multi, easy);
    in_flight = false;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    bool answered = rc == CURLE_OK;
    if (answered && status >= 200 && status < 300) {
        if (worked(refusing()))
            warn("InfluxDB at " + shown_url + " stores whole batches again (" +
                 std::to_string(refused_more) + " more had lines refused meanwhile)");
        refused_more = 0;
        batch_done();
        return;
    }
    if (answered && (status == 400 || status == 413)) {
        if (!warn_once(refusing(), "refused", influx_refusal(status, reply, batch_lines)))
            ++refused_more;
        refused_any = true;
        ++refused_batches;
        batch_done();
        return;
    }
    warn_once(failing(), "failing",
              answered ? "InfluxDB at " + shown_url + " answered HTTP " + std::to_string(status) +
                             ": " + one_line(reply) + "; retrying"
                       : "cannot send to InfluxDB at " + shown_url + ": " + curl_easy_strerror(rc) +
                             "; retrying");
    ++failed_posts;
    next_try = monotonic_s() + backoff_s;
    backoff_s = std::min(backoff_s * 2, max_influx_backoff_s);
}

void read_results() {
    int left = 0;
    while (CURLMsg *m = curl_multi_info_read(multi, &left))
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy) transfer_ended(m->data.result);
}

void act(curl_socket_t s, int events) {
    int running = 0;
    curl_multi_socket_action(multi, s, events, &running);
    read_results();
}

bool work_waiting() { return !batch.empty() || !caught_up; }

void run_timers_and_start() {
    if (curl_due >= 0 && monotonic_s() >= curl_due) {
        curl_due = -1;
        act(CURL_SOCKET_TIMEOUT, 0);
    }
    if (!in_flight && work_waiting() && monotonic_s() >= next_try) start_batch();
}

// The value of the query parameter `key` of `url`, and whether it is there.
bool query_value(std::string_view url, std::string_view key, std::string_view &value) {
    size_t q = url.find('?');
    if (q == std::string_view::npos) return false;
    std::string_view query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view param = query.substr(0, amp);
        size_t eq = param.find('=');
        if (param.substr(0, eq) == key) {
            value = eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1);
            return true;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

constexpr std::array<std::string_view, 4> secret_keys = {"u", "p", "token", "password"};

// Where the user information of `url` is ("user:password" before '@'), npos if none.
std::pair<size_t, size_t> userinfo_of(std::string_view url) {
    size_t scheme = url.find("://");
    size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", from);
    if (end == std::string_view::npos) end = url.size();
    size_t at = url.substr(from, end - from).rfind('@');
    if (at == std::string_view::npos) return {std::string_view::npos, 0};
    return {from, at};
}

}  // namespace

std::string influx_shown_url(std::string_view url) {
    std::string out;
    auto [from, len] = userinfo_of(url);
    if (from != std::string_view::npos) {
        out = std::string(url.substr(0, from)) + "***";
        url.remove_prefix(from + len);
    }
    size_t q = url.find('?');
    out += url.substr(0, q == std::string_view::npos ? url.size() : q + 1);
    if (q == std::string_view::npos) return out;
    std::string_view query = url.substr(q + 1);
    std::string_view fragment;
    if (size_t hash = query.find('#'); hash != std::string_view::npos) {
        fragment = query.substr(hash);
        query = query.substr(0, hash);
    }
    for (bool first = true; first || !query.empty(); first = false) {
        size_t amp = query.find('&');
        std::string_view param = query.substr(0, amp);
        size_t eq = param.find('=');
        std::string_view key = param.substr(0, eq);
        bool secret = std::find(secret_keys.begin(), secret_keys.end(), key) != secret_keys.end();
        if (!first) out += '&';
        out +=
            secret && eq != std::string_view::npos ? std::string(key) + "=***" : std::string(param);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
        if (query.empty()) out += '&';
    }
    return out + std::string(fragment);
}

std::string influx_url_problem(std::string_view url, influx_precision &p) {
    std::string shown = influx_shown_url(url);
    if (url.substr(0, 7) != "http://" && url.substr(0, 8) != "https://")
        return "--influx-url " + shown + ": not an http:// or https:// URL";
    std::string_view v;
    bool in_query = false;
    for (auto key : secret_keys) in_query = in_query || query_value(url, key, v);
    if (userinfo_of(url).first != std::string_view::npos || in_query)
        return "--influx-url " + shown +
               ": credentials do not belong in the URL, which every process list shows; use "
               "--influx-user with --influx-password-file, or --influx-token-file (see "
               "templog-export(1))";
    p = influx_precision::ns;
    if (!query_value(url, "precision", v)) return "";
    // InfluxDB 2's /api/v2/write names the units ns, us, ms, s; 1.x's /write n, u, ms, s
    // (and reads an unknown name, "us" among them, as nanoseconds: a time 1000 times off).
    bool v2 = url.find("/api/v2/") != std::string_view::npos;
    if (v == "s")
        p = influx_precision::s;
    else if (v == "ms")
        p = influx_precision::ms;
    else if (v == (v2 ? "us" : "u"))
        p = influx_precision::us;
    else if (v == (v2 ? "ns" : "n") || (!v2 && v == "ns"))
        p = influx_precision::ns;
    else
        return "--influx-url " + shown + ": precision=" + std::string(v) + " is not one of " +
               (v2 ? "s, ms, us, ns" : "s, ms, u, n") + " (the log's times are whole seconds)";
    return "";
}

std::string influx_refusal(long status, std::string_view body, size_t lines) {
    std::string said = one_line(body);
    char head[160];
    // InfluxDB 1.x: a partial write names the points it dropped ("dropped=N"), and every
    // line it could not parse ("unable to parse '...'"); the rest were stored.
    size_t refused = count_of(body, "unable to parse");
    size_t at = body.find("dropped=");
    if (at != std::string_view::npos) refused += strtoul(body.data() + at + 8, nullptr, 10);
    if (refused >= lines || (lines == 1 && status == 400))
        snprintf(head, sizeof head, "InfluxDB refused all %zu lines (HTTP %ld)", lines, status);
    else if (body.find("partial write") != std::string_view::npos && refused > 0)
        snprintf(head, sizeof head, "InfluxDB stored %zu of %zu lines and refused %zu (HTTP %ld)",
                 lines - refused, lines, refused, status);
    else
        snprintf(head, sizeof head,
                 "InfluxDB did not store the %zu lines, or some of them (HTTP %ld)", lines, status);
    return std::string(head) + ": " + (said.empty() ? "no reason given" : said);
}

namespace {

bool influx_init(const influx_conf &c, influx_source &src) {
    conf = c;
    source = &src;
    last_done = monotonic_s();
    shown_url = influx_shown_url(c.url);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (!multi || !easy) {
        warn("cannot set up libcurl (curl_multi_init failed)");
        return false;
    }
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_easy_setopt(easy, CURLOPT_URL, conf.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A whole POST, answer included, may take 20 s: a batch of 5000 lines is about 400 KB.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep_reply);
    headers = curl_slist_append(nullptr, "Content-Type: text/plain; charset=utf-8");
    if (!conf.token.empty())
        headers = curl_slist_append(headers, ("Authorization: Token " + conf.token).c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (!conf.user.empty()) {
        // libcurl writes "Authorization: Basic ..." with the first request.
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(easy, CURLOPT_USERNAME, conf.user.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, conf.password.c_str());
    }
    return true;
}

}  // namespace

void influx_wake() { caught_up = false; }

namespace {

void influx_add_fds(std::vector<pollfd> &fds) {
    for (const auto &[s, events] : sockets) fds.push_back({s, events, 0});
}

void influx_service(const std::vector<pollfd> &fds) {
    if (!multi) return;
    for (const auto &p : fds) {
        // Only what is libcurl's still (an action before may have closed a socket).
        if (p.revents == 0 || sockets.find(p.fd) == sockets.end()) continue;
        int ev = ((p.revents & (POLLIN | POLLHUP)) ? CURL_CSELECT_IN : 0) |
                 ((p.revents & POLLOUT) ? CURL_CSELECT_OUT : 0) |
                 ((p.revents & POLLERR) ? CURL_CSELECT_ERR : 0);
        act(p.fd, ev);
    }
    run_timers_and_start();
}

int influx_timeout_ms() {
    if (!multi) return -1;
    int t = curl_due < 0 ? -1 : ms_until(curl_due);
    if (!in_flight && work_waiting()) t = earliest(t, ms_until(next_try));
    return t;
}

bool influx_idle() { return !multi || (!in_flight && batch.empty() && caught_up); }

// The last try: what is on its way may finish and what is queued may follow, within the
// loop's bound (the sink's stop()); a failure ends it (no back-off to wait out now).
void influx_stop() {
    stopping = true;
    failures_at_stop = failed_posts;
    next_try = 0;
}

// Whether the last try goes on: a batch on its way, or one to start, and no failure yet.
bool influx_trying() {
    return multi && failed_posts == failures_at_stop && (in_flight || work_waiting());
}

// What is left said; false when lines are left or InfluxDB refused some in this run.
bool influx_shutdown() {
    if (!multi) return true;
    size_t left = batch_lines;
    bool more = !caught_up;
    if (in_flight) curl_multi_remove_handle(multi, easy);
    if (left > 0 || more)
        warn(std::to_string(left) + (more ? " or more" : "") + " lines not sent to InfluxDB at " +
             shown_url + (more ? " (they stay in the logs, for the next start to send)" : ""));
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    easy = nullptr;
    multi = nullptr;
    return left == 0 && !more && !refused_any;
}

struct influx_sink_impl : sink {
    bool once = false;
    const char *name() const override { return "influx-url"; }
    void new_run(const device_state &d, const std::string &path) override {
        backlog_new_run(d.name, path);
    }
    void flush(const std::vector<const device_state *> &changed) override {
        for (const auto *d : changed) backlog_wake(d->name);
    }
    void add_fds(std::vector<pollfd> &fds) override {
        influx_add_fds(fds);
        backlog_add_fds(fds);
    }
    std::string status() const override { return backlog_status(); }
    int timeout_ms() override { return earliest(influx_timeout_ms(), backlog_timeout_ms()); }
    void service(const std::vector<pollfd> &fds) override {
        influx_service(fds);
        backlog_service();
    }
    bool pending() const override {
        return stopping ? influx_trying() : !influx_idle() || backlog_saving();
    }
    double progress() const override { return last_done; }
    // Batches refused (all or some of their lines) or not taken (no connection, an error
    // status, a time-out): each try counts.
    uint64_t failures() const override { return failed_posts + refused_batches; }
    // At the end of the run the last try may take half a second, so that a silent server
    // cannot hold up a stop (systemd waits 90 s, a person less).
    double stop() override {
        influx_stop();
        return 0.5;
    }
    // --once: lines that InfluxDB did not get make the run a failure.
    int shutdown() override {
        bool ok = influx_shutdown();
        backlog_save();
        return !ok && once ? 1 : 0;
    }
};

}  // namespace

std::unique_ptr<sink> influx_sink(const influx_conf &c, const backlog_conf &b, bool once) {
    if (!influx_init(c, backlog_init(b))) return nullptr;
    auto s = std::make_unique<influx_sink_impl>();
    s->once = once;
    return s;
}

}  // namespace tx
