// The InfluxDB sink: the line protocol POSTed to a write endpoint with libcurl's multi
// interface, one POST at a time. The lines come from the logs themselves (backlog.cpp), a
// batch of one device at a time and at most one per device until InfluxDB has answered it for
// good, so that little is held while InfluxDB is away, however long that lasts, and a device
// whose batch waits or is refused holds up no other. InfluxDB's answers are taken as its own
// clients (Telegraf, the client libraries) take them: 2xx stored, 413 split in halves, its own
// 400 or 422 error a refusal of the points it names, anything else sent again after a
// back-off (influx_classify, transfer_ended). libcurl never waits here: its socket and timer
// callbacks register its sockets and its time-out with the exporter's one loop, each with a
// handler that hands libcurl what fired, so that a server that accepts and never answers holds
// up no other sink.
#include <curl/curl.h>

#include <algorithm>
#include <cmath>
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
      logs(b, [this] { lines_waiting(); }) {}

// The backlog's word that new lines may be there: asked again at once, unless InfluxDB is
// being waited for after a failure.
void influx_writer::lines_waiting() {
    caught_up = false;
    arm_start();
}

influx_writer::~influx_writer() {
    // Out of the loop first: libcurl's cleanup below reports its sockets' removal.
    detach();
    if (multi && in_flight) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
}

// libcurl's word on a socket: what it waits for, or that it no longer uses it. Called from
// inside curl_multi_socket_action too, the socket's own handler among them, which the loop
// allows (it keeps a copy of the handler it is running).
int influx_writer::on_socket(CURL *, curl_socket_t s, int what, void *userp, void *) {
    auto *w = static_cast<influx_writer *>(userp);
    if (what == CURL_POLL_REMOVE) {
        if (auto it = w->sockets.find(s); it != w->sockets.end()) {
            if (w->loop) w->loop->remove(it->second.reg);
            w->sockets.erase(it);
        }
        return 0;
    }
    curl_socket &c = w->sockets[s];
    c.events = static_cast<short>(((what & CURL_POLL_IN) ? POLLIN : 0) |
                                  ((what & CURL_POLL_OUT) ? POLLOUT : 0));
    if (!w->loop) return 0;  // registered by attach
    if (c.reg)
        w->loop->set_events(c.reg, c.events);
    else
        w->watch(s, c);
    return 0;
}

int influx_writer::on_timer(CURLM *, long ms, void *userp) {
    auto *w = static_cast<influx_writer *>(userp);
    w->curl_due = ms < 0 ? -1 : monotonic_s() + static_cast<double>(ms) / 1000;
    if (w->loop) w->loop->set_timer(w->curl_timer, w->curl_due < 0 ? INFINITY : w->curl_due);
    return 0;
}

// The registration of libcurl's socket `s`: what fired goes to libcurl.
void influx_writer::watch(curl_socket_t s, curl_socket &c) {
    c.reg = loop->add_fd(s, c.events, [this, s](short revents) {
        act(s, ((revents & (POLLIN | POLLHUP)) ? CURL_CSELECT_IN : 0) |
                   ((revents & POLLOUT) ? CURL_CSELECT_OUT : 0) |
                   ((revents & POLLERR) ? CURL_CSELECT_ERR : 0));
    });
}

void influx_writer::attach(event_loop &l) {
    detach();
    loop = &l;
    for (auto &[s, c] : sockets) watch(s, c);
    curl_timer = l.add_timer(curl_due < 0 ? INFINITY : curl_due, [this] {
        curl_due = -1;
        act(CURL_SOCKET_TIMEOUT, 0);
    });
    // Looked at in the first pass, as every change of the work is.
    start_timer = l.add_timer(0, [this] { start_if_due(); });
    logs.attach(l);
}

void influx_writer::detach() {
    if (!loop) return;
    for (auto &[s, c] : sockets) {
        loop->remove(c.reg);
        c.reg = 0;
    }
    loop->remove(curl_timer);
    loop->remove(start_timer);
    curl_timer = start_timer = 0;
    logs.detach();
    loop = nullptr;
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

// libcurl's work on what fired (a socket, or CURL_SOCKET_TIMEOUT), the answers it finished
// acted on, and the next POST started when it may.
void influx_writer::act(curl_socket_t s, int events) {
    if (!multi) return;
    int running = 0;
    curl_multi_socket_action(multi, s, events, &running);
    read_results();
    start_if_due();
}

void influx_writer::start_if_due() {
    if (multi && !in_flight && work_waiting() && monotonic_s() >= next_start()) start_batch();
    arm_start();
}

// The start timer at next_start(), while no POST is on its way and work waits.
void influx_writer::arm_start() {
    if (!loop) return;
    loop->set_timer(start_timer, multi && !in_flight && work_waiting() ? next_start() : INFINITY);
}

// After work was queued (a flush, a new run, the stop): looked at in this pass.
void influx_writer::soon() {
    if (loop) loop->set_timer(start_timer, 0);
}

void influx_writer::new_run(const device_state &d, const std::string &path) {
    logs.new_run(d.name, path);
    soon();
}

void influx_writer::flush(const std::vector<const device_state *> &changed) {
    for (const auto *d : changed) logs.appended(d->name);
    soon();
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
    soon();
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
