// The InfluxDB sink: the line protocol POSTed to a write endpoint with libcurl's multi
// interface, one POST at a time. The lines come from the logs themselves (backlog.cpp), a
// batch of one device at a time and at most one per device until InfluxDB has answered it for
// good, so that little is held while InfluxDB is away, however long that lasts, and a device
// whose batch waits or is refused holds up no other. InfluxDB's answers are taken as its own
// clients (Telegraf, the client libraries) take them: 2xx stored, 413 split in halves, its own
// 400 or 422 error a refusal of the points it names, anything else sent again after a
// back-off (influx_classify, transfer_ended). libcurl never
// waits here: its sockets and its time-out join the exporter's one poll (the socket and timer
// callbacks below keep what it asked for), so that a server that accepts and never answers
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>

#include "export.h"
#include "sinks/influx/writer.h"

namespace tx {

namespace {

// Enough of an answer to count every line a 400 names (about 200 bytes each).
constexpr size_t max_reply_bytes = 2 << 20;

}  // namespace

influx_writer::influx_writer(const influx_conf &c, const backlog_conf &b, bool run_once)
    : conf(c),
      shown_url(influx_shown_url(c.url)),
      once(run_once),
      logs(b, [this] { caught_up = false; }) {}

influx_writer::~influx_writer() {
    if (multi && in_flight) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
}

int influx_writer::on_socket(CURL *, curl_socket_t s, int what, void *userp, void *) {
    auto &sockets = static_cast<influx_writer *>(userp)->sockets;
    if (what == CURL_POLL_REMOVE)
        sockets.erase(s);
    else
        sockets[s] = static_cast<short>(((what & CURL_POLL_IN) ? POLLIN : 0) |
                                        ((what & CURL_POLL_OUT) ? POLLOUT : 0));
    return 0;
}

int influx_writer::on_timer(CURLM *, long ms, void *userp) {
    static_cast<influx_writer *>(userp)->curl_due =
        ms < 0 ? -1 : monotonic_s() + static_cast<double>(ms) / 1000;
    return 0;
}

size_t influx_writer::keep_reply(char *p, size_t size, size_t n, void *userp) {
    std::string &reply = static_cast<influx_writer *>(userp)->reply;
    size_t len = size * n;
    if (reply.size() < max_reply_bytes)
        reply.append(p, std::min(len, max_reply_bytes - reply.size()));
    return len;
}

bool influx_writer::start() {
    last_done = monotonic_s();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (!multi || !easy) {
        warn("cannot set up libcurl (curl_multi_init failed)");
        return false;
    }
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_easy_setopt(easy, CURLOPT_URL, conf.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A whole POST, answer included, may take 20 s: a batch of 5000 lines is about 400 KB.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep_reply);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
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

void influx_writer::read_results() {
    int left = 0;
    while (CURLMsg *m = curl_multi_info_read(multi, &left))
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy) transfer_ended(m->data.result);
}

void influx_writer::act(curl_socket_t s, int events) {
    int running = 0;
    curl_multi_socket_action(multi, s, events, &running);
    read_results();
}

void influx_writer::run_timers_and_start() {
    if (curl_due >= 0 && monotonic_s() >= curl_due) {
        curl_due = -1;
        act(CURL_SOCKET_TIMEOUT, 0);
    }
    if (!in_flight && work_waiting() && monotonic_s() >= next_start()) start_batch();
}

void influx_writer::new_run(const device_state &d, const std::string &path) {
    logs.new_run(d.name, path);
    polled.soon();
}

void influx_writer::flush(const std::vector<const device_state *> &changed) {
    for (const auto *d : changed) logs.appended(d->name);
    polled.soon();
}

void influx_writer::add_fds(std::vector<pollfd> &fds) {
    for (const auto &[s, events] : sockets) fds.push_back({s, events, 0});
    logs.add_fds(fds);
}

void influx_writer::service(const std::vector<pollfd> &fds) {
    if (multi) {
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
    logs.service();
}

int influx_writer::timeout_ms() {
    int t = -1;
    if (multi) {
        t = curl_due < 0 ? -1 : ms_until(curl_due);
        if (!in_flight && work_waiting()) t = earliest(t, ms_until(next_start()));
    }
    return earliest(t, logs.timeout_ms());
}

bool influx_writer::idle() const { return !multi || (!in_flight && held.empty() && caught_up); }

// Whether the last try goes on: a batch on its way, or one to start, and no failure yet.
bool influx_writer::trying() const {
    return multi && failed_posts == failures_at_stop && (in_flight || work_waiting());
}

bool influx_writer::pending() const { return stopping ? trying() : !idle() || logs.saving(); }

std::string influx_writer::metrics_text() const {
    std::string out;
    if (!logs.state_file().empty()) {
        char age[32];
        snprintf(age, sizeof age, "%.3f", logs.save_age_s());
        prom_write(out,
                   {"templog_export_state_save_seconds", prom_type::gauge,
                    "The age of the save of the InfluxDB positions on its way (0 when none)."},
                   {{"", age}});
    }
    std::vector<prom_sample> dropped;
    for (size_t k = 0; k < influx_drop_names.size(); ++k)
        dropped.push_back({prom_labels({{"reason", influx_drop_names[k]}}),
                           std::to_string(dropped_points[k])});
    prom_write(out,
               {"templog_export_influx_dropped_total", prom_type::counter,
                "Points InfluxDB refused for good, by reason: too_large, a single line still "
                "too big (HTTP 413); unparsable, a line it could not parse; retention, beyond "
                "its retention policy; partial, another point of a partial write; other, "
                "another refusal in InfluxDB's own words."},
               dropped);
    return out;
}

// The last try: what is on its way may finish and what is queued may follow, within the
// loop's bound; a failure ends it (no back-off to wait out now). It may take half a second, so
// that a silent server cannot hold up a stop (systemd waits 90 s, a person less).
double influx_writer::stop() {
    stopping = true;
    failures_at_stop = failed_posts;
    not_before = 0;
    for (auto &b : held) b.next_try = 0;
    polled.soon();
    return 0.5;
}

// What is left said, the positions saved; with --once, lines that InfluxDB did not get make
// the run a failure.
int influx_writer::shutdown() {
    bool ok = true;
    if (multi) {
        size_t left = 0;
        for (const auto &b : held)
            for (const auto &p : b.pieces) left += lines_in(p);
        bool more = !caught_up;
        if (in_flight) curl_multi_remove_handle(multi, easy);
        in_flight = false;
        if (left > 0 || more)
            warn(std::to_string(left) + (more ? " or more" : "") +
                 " lines not sent to InfluxDB at " + shown_url +
                 (more ? " (they stay in the logs, for the next start to send)" : ""));
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
        curl_slist_free_all(headers);
        easy = nullptr;
        multi = nullptr;
        headers = nullptr;
        ok = left == 0 && !more && !refused_any;
    }
    logs.save_at_end();
    return !ok && once ? 1 : 0;
}

std::unique_ptr<sink> influx_sink(const influx_conf &c, const backlog_conf &b, bool once) {
    auto s = std::make_unique<influx_writer>(c, b, once);
    if (!s->start()) return nullptr;
    return s;
}

}  // namespace tx
