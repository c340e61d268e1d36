// The sinks: node_exporter's textfile collector, an MQTT broker (libmosquitto, driven from
// the program's own poll loop so that it wakes only for traffic and the keep-alive), and an
// InfluxDB HTTP write endpoint (libcurl), each tolerant of a target that is down or goes away.
#include <curl/curl.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>

#include "export.h"

namespace tx {

// Hands device states and line data to each sink and keeps what is undelivered in file-level
// globals, with no locking. For MQTT, mqtt_init comes first, mqtt_publish creates a client per
// device on demand, and each poll round runs mqtt_add_fds, poll, then mqtt_service, which drives
// the callbacks and the reconnects. For InfluxDB, influx_queue fills a queue that influx_send
// empties in batches. Both schedule retries on this monotonic clock, so a change of the wall clock
// cannot shift them, and both turn the next deadline into a poll timeout. The textfile sink writes
// synchronously and keeps only a failure flag.
double monotonic_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

namespace {

// The added millisecond rounds up: 0.0004 s left gives 1, not 0, so poll does not return just
// before the deadline and spin. A deadline already past gives 0.
int ms_until(double when) {
    double left = when - monotonic_s();
    return left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
}

// A negative value means no deadline, as in poll, so it must not win the minimum: earliest(-1,
// 200) is 200, and -1 comes back only when neither side has a deadline.
int earliest(int a, int b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return std::min(a, b);
}

// ---- textfile ----

bool textfile_failing = false;

// ---- MQTT ----

struct mqtt_client {
    std::string device;
    mosquitto *m = nullptr;
    bool started = false;    // the first connect was tried (later ones reconnect)
    bool connected = false;  // the broker accepted the connection
    // On the clock of monotonic_s. 0 means that no retry was ever scheduled, which mqtt_service
    // tests.
    double next_try = 0;
    double backoff_s = 1;
    // Set from the first failure until the next accepted connection, so an outage is logged once
    // rather than at each retry.
    bool failing = false;
    // Set once latest holds a real state; until then publish_state sends nothing.
    bool have = false;
    bool published = false;    // the newest state went out on the current connection
    std::string availability;  // what the availability topic says on this connection
    device_state latest;
    std::array<bool, sensors> seen{};       // sensors that had a value in this exporter's life
    std::array<bool, sensors> announced{};  // discovery config published on this connection
};

mqtt_conf mqtt;
bool mqtt_on = false;
// Makes on_disconnect return before it logs or schedules a retry during the wanted disconnect.
bool shutting_down = false;
std::deque<mqtt_client> clients;  // a deque: the callbacks hold pointers to its elements

constexpr double max_backoff_s = 30;

// Sends with QoS 1 and retained, so a later subscriber gets the last value at once. A missing
// connection is not logged here: the connect and disconnect paths report it, and on_connect
// publishes the newest state again.
void publish(mqtt_client &c, const std::string &topic, const std::string &payload) {
    int rc = mosquitto_publish(c.m, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                               payload.data(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN)
        fprintf(stderr, "templog-export: MQTT publish to %s failed: %s\n", topic.c_str(),
                mosquitto_strerror(rc));
}

std::string base_topic(const mqtt_client &c) { return mqtt.prefix + "/" + topic_part(c.device); }

// Called both for a new state and after a connect. When offline it leaves published false, which
// makes mqtt_pending report the state as outstanding until on_connect comes back here.
void publish_state(mqtt_client &c) {
    if (!c.connected || !c.have) return;
    c.published = true;
    const device_state &d = c.latest;
    const char *availability = d.run_ended ? "offline" : "online";
    // Availability is sent only when it changes on this connection; on_connect clears the
    // remembered text to force a fresh send.
    if (c.availability != availability) {
        publish(c, base_topic(c) + "/availability", availability);
        c.availability = availability;
    }
    // A state without a reading still updates the availability above, but no sensor topic.
    if (!d.have_reading) return;
    for (int s = 0; s < sensors; ++s) {
        // Once seen, a sensor keeps being published even when the newest reading lacks it, so its
        // retained topic does not stay at an old value. Sensors never seen get no topic and no
        // discovery config.
        if (d.last.present[s]) c.seen[s] = true;
        if (!c.seen[s]) continue;
        if (mqtt.ha_discovery && !c.announced[s]) {
            publish(c, ha_config_topic(mqtt.prefix, c.device, s),
                    ha_config_payload(mqtt.prefix, c.device, s));
            c.announced[s] = true;
        }
        publish(c, base_topic(c) + "/sensor" + std::to_string(s), mqtt_state_payload(d.last, s));
    }
}

// Waits the current delay, then doubles it for the next failure: 1, 2, 4, 8, 16, then 30 s from
// there on.
void schedule_retry(mqtt_client &c) {
    c.next_try = monotonic_s() + c.backoff_s;
    c.backoff_s = std::min(c.backoff_s * 2, max_backoff_s);
}

void on_connect(mosquitto *, void *obj, int rc) {
    auto &c = *static_cast<mqtt_client *>(obj);
    if (rc != 0) {
        fprintf(stderr, "templog-export: the MQTT broker %s:%d refused the connection: %s\n",
                mqtt.host.c_str(), mqtt.port, mosquitto_connack_string(rc));
        return;  // the broker closes the connection; the disconnect schedules the retry
    }
    if (c.failing)
        fprintf(stderr, "templog-export: connected to the MQTT broker %s:%d again\n",
                mqtt.host.c_str(), mqtt.port);
    c.connected = true;
    c.failing = false;
    c.backoff_s = 1;
    // What was sent on the last connection no longer counts: the discovery configs go out again,
    // and so does the availability, which the broker may have set to "offline" through the will.
    c.announced = {};
    c.availability.clear();
    // Without a state there is no run_ended to judge by, so the device is called online. With one,
    // publish_state chooses the word, and an ended run never shows as online in between.
    if (!c.have) {
        publish(c, base_topic(c) + "/availability", "online");
        c.availability = "online";
    }
    publish_state(c);  // the newest value, which may have come while the broker was away
}

// Runs as the library's callback and is also called directly by mqtt_service for a loss the
// callback did not report.
void on_disconnect(mosquitto *, void *obj, int rc) {
    auto &c = *static_cast<mqtt_client *>(obj);
    c.connected = false;
    if (shutting_down) return;
    if (!c.failing)
        fprintf(stderr, "templog-export: lost the MQTT broker %s:%d (%s); reconnecting\n",
                mqtt.host.c_str(), mqtt.port, mosquitto_strerror(rc));
    c.failing = true;
    schedule_retry(c);
}

// Success here means only that the connection was begun; connected stays false until on_connect.
// The first attempt hands over host, port and keep-alive, which mosquitto_reconnect then reuses.
void try_connect(mqtt_client &c) {
    int rc = c.started ? mosquitto_reconnect(c.m)
                       : mosquitto_connect(c.m, mqtt.host.c_str(), mqtt.port, mqtt.keepalive_s);
    c.started = true;
    if (rc == MOSQ_ERR_SUCCESS) return;  // the CONNACK completes it, in on_connect
    if (!c.failing)
        fprintf(stderr, "templog-export: cannot reach the MQTT broker %s:%d: %s; retrying\n",
                mqtt.host.c_str(), mqtt.port,
                rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
    c.failing = true;
    schedule_retry(c);
}

// Finds the client by a linear search, or creates it and starts connecting at once. The returned
// reference stays valid as later devices are added, since the deque grows at its end.
mqtt_client &client_for(const std::string &device) {
    for (auto &c : clients)
        if (c.device == device) return c;
    mqtt_client &c = clients.emplace_back();
    c.device = device;
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    // Host and device are both in the id because a broker drops an existing connection when
    // another client arrives with the same id.
    std::string id = "templog-export-" + std::string(host) + "-" + device;
    c.m = mosquitto_new(id.c_str(), true, &c);
    if (!c.m) {
        fprintf(stderr, "templog-export: mosquitto_new failed: %s\n", strerror(errno));
        exit(1);
    }
    mosquitto_connect_callback_set(c.m, on_connect);
    mosquitto_disconnect_callback_set(c.m, on_disconnect);
    std::string will = base_topic(c) + "/availability";
    // The will must be set before connecting, as it travels in the CONNECT packet. 7 is the length
    // of "offline"; the broker publishes it, retained, if the connection dies without a proper
    // disconnect.
    mosquitto_will_set(c.m, will.c_str(), 7, "offline", 1, true);
    try_connect(c);
    return c;
}

// ---- InfluxDB ----

constexpr size_t max_queued_lines = 100000;
constexpr size_t lines_per_post = 5000;
constexpr double max_influx_backoff_s = 60;

std::string influx_url;
CURL *curl = nullptr;
curl_slist *influx_headers = nullptr;
std::deque<std::string> queued;  // one line each, '\n' included
double influx_next_try = 0;
double influx_backoff_s = 1;
bool influx_failing = false;
uint64_t influx_dropped = 0;

// Keeps only the start of the reply, for the log: at most 1023 bytes, when 511 are held and 512
// more arrive. It still returns the full size, since curl aborts the transfer on any smaller
// count.
size_t keep_body(char *p, size_t size, size_t n, void *obj) {
    auto *body = static_cast<std::string *>(obj);
    if (body->size() < 512) body->append(p, std::min(size * n, size_t(512)));
    return size * n;
}

// One POST of up to lines_per_post lines; true when InfluxDB took them or refused them for
// good (a malformed batch: sending it again would not help).
bool post_batch() {
    size_t n = std::min(queued.size(), lines_per_post);
    std::string body;
    for (size_t i = 0; i < n; ++i) body += queued[i];
    std::string reply;
    // curl does not copy the POST data, so body has to outlive curl_easy_perform. The same holds
    // for reply, which is why both are set again on each call.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    bool sent = rc == CURLE_OK && status >= 200 && status < 300;
    // Only 400 and 413 discard the batch. Any other status, such as 401 or 503, keeps the lines
    // queued for a retry.
    bool refused_for_good = rc == CURLE_OK && (status == 400 || status == 413);
    if (sent || refused_for_good) {
        if (refused_for_good)
            fprintf(stderr, "templog-export: InfluxDB refused %zu lines (HTTP %ld): %s\n", n,
                    status, reply.c_str());
        // Lines leave the queue only after the answer, so a failed post loses none and the order
        // is kept.
        queued.erase(queued.begin(), queued.begin() + static_cast<long>(n));
        if (influx_failing) fprintf(stderr, "templog-export: InfluxDB takes the lines again\n");
        influx_failing = false;
        influx_backoff_s = 1;
        return true;
    }
    if (!influx_failing) {
        if (rc != CURLE_OK)
            fprintf(stderr, "templog-export: cannot send to InfluxDB at %s: %s; retrying\n",
                    influx_url.c_str(), curl_easy_strerror(rc));
        else
            fprintf(stderr, "templog-export: InfluxDB at %s answered HTTP %ld: %s; retrying\n",
                    influx_url.c_str(), status, reply.c_str());
    }
    influx_failing = true;
    influx_next_try = monotonic_s() + influx_backoff_s;
    influx_backoff_s = std::min(influx_backoff_s * 2, max_influx_backoff_s);
    return false;
}

}  // namespace

// Writes a temporary file in the same folder and renames it over the final one, so a reader sees
// either the old text or the new, never half of it.
bool textfile_write(const std::string &dir, const device_state &d) {
    std::string final_path = dir + "/templog-" + d.name + ".prom";
    // A hidden name without the .prom ending: the collector never reads it.
    std::string tmp = dir + "/.templog-" + d.name + ".prom.tmp";
    std::string text = textfile_text(d);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Names the step that failed, for the message; later steps are skipped once ok is false,
    // though an open fd is still closed.
    const char *what = "open";
    bool ok = fd >= 0;
    if (ok && !write_all(fd, text)) what = "write", ok = false;
    if (fd >= 0 && close(fd) != 0 && ok) what = "close", ok = false;
    if (ok && rename(tmp.c_str(), final_path.c_str()) != 0) what = "rename", ok = false;
    if (!ok) {
        // Saved before unlink, which may change errno.
        int e = errno;
        if (fd >= 0) unlink(tmp.c_str());
        if (!textfile_failing)
            fprintf(stderr,
                    "templog-export: cannot write %s (%s: %s); trying again with the "
                    "next line\n",
                    final_path.c_str(), what, strerror(e));
        textfile_failing = true;
        return false;
    }
    if (textfile_failing) fprintf(stderr, "templog-export: %s written again\n", final_path.c_str());
    textfile_failing = false;
    return true;
}

bool mqtt_init(const mqtt_conf &c) {
    mqtt = c;
    mqtt_on = true;
    mosquitto_lib_init();
    return true;
}

void mqtt_publish(const device_state &d) {
    if (!mqtt_on) return;
    mqtt_client &c = client_for(d.name);
    c.latest = d;
    c.have = true;
    c.published = false;
    publish_state(c);
}

// True while a newest state has not gone out, including while its broker is away, or while a
// connected client has bytes to write.
bool mqtt_pending() {
    for (const auto &c : clients)
        if (!c.published || (mosquitto_socket(c.m) >= 0 && mosquitto_want_write(c.m))) return true;
    return false;
}

// To be called anew for each poll round: sockets change with reconnects, and POLLOUT is asked for
// only when there is something to write, as poll would otherwise return at once.
void mqtt_add_fds(std::vector<pollfd> &fds) {
    for (auto &c : clients) {
        int s = mosquitto_socket(c.m);
        if (s < 0) continue;
        short ev = POLLIN;
        if (mosquitto_want_write(c.m)) ev |= POLLOUT;
        fds.push_back({s, ev, 0});
    }
}

void mqtt_service(const std::vector<pollfd> &fds) {
    for (auto &c : clients) {
        int s = mosquitto_socket(c.m);
        if (s >= 0) {
            for (const auto &p : fds) {
                if (p.fd != s) continue;
                if (p.revents & (POLLIN | POLLHUP | POLLERR)) mosquitto_loop_read(c.m, 1);
                // The socket is checked again after each library call, because a read or write
                // that fails closes it.
                if ((p.revents & POLLOUT) && mosquitto_socket(c.m) >= 0)
                    mosquitto_loop_write(c.m, 1);
            }
            if (mosquitto_socket(c.m) >= 0) mosquitto_loop_misc(c.m);
            // Write at once what the callbacks queued, rather than a poll round later.
            if (mosquitto_socket(c.m) >= 0 && mosquitto_want_write(c.m))
                mosquitto_loop_write(c.m, 1);
        }
        if (mosquitto_socket(c.m) < 0) {
            // Covers a socket that vanished with no retry scheduled: still marked connected, or
            // lost before the first CONNACK. If the callback already ran, neither holds, and the
            // delay is not doubled twice.
            if (c.connected || c.next_try == 0) on_disconnect(c.m, &c, MOSQ_ERR_CONN_LOST);
            if (monotonic_s() >= c.next_try) try_connect(c);
        }
    }
}

// With a keep-alive of 60 s a connected client gives 20000 ms; a disconnected one gives the time
// to its next try. Without clients the result is -1.
int mqtt_timeout_ms() {
    int t = -1;
    for (const auto &c : clients) {
        if (mosquitto_socket(c.m) >= 0)
            t = earliest(t, mqtt.keepalive_s * 1000 / 3);  // keep-alive pings are due
        else
            t = earliest(t, ms_until(c.next_try));
    }
    return t;
}

void mqtt_shutdown() {
    if (!mqtt_on) return;
    shutting_down = true;
    for (auto &c : clients) {
        if (c.connected) {
            publish(c, base_topic(c) + "/availability", "offline");
            // A bounded wait for the broker's acknowledgement of what is in flight.
            double until = monotonic_s() + 2;
            // Ends after 2 s, on a lost socket, or as soon as nothing is left to write.
            while (mosquitto_socket(c.m) >= 0 && monotonic_s() < until &&
                   (mosquitto_want_write(c.m) || c.connected)) {
                mosquitto_loop(c.m, 100, 1);
                if (!mosquitto_want_write(c.m)) break;
            }
            mosquitto_disconnect(c.m);
            mosquitto_loop(c.m, 100, 1);
        }
        mosquitto_destroy(c.m);
    }
    // The clients are destroyed before the library is cleaned up, since each one belongs to it.
    clients.clear();
    mosquitto_lib_cleanup();
}

// A non-null curl is what switches this sink on; the other influx functions do nothing without it.
bool influx_url_init(const std::string &url) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    curl = curl_easy_init();
    if (!curl) {
        fprintf(stderr, "templog-export: curl_easy_init failed\n");
        return false;
    }
    influx_url = url;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Each post blocks its caller, so connecting is limited to 5 s and the whole transfer to 20 s.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
    influx_headers = curl_slist_append(nullptr, "Content-Type: text/plain");
    // curl keeps the pointer to the list without copying it, so the list must stay alive as long
    // as the handle is used.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, influx_headers);
    return true;
}

// Splits the text into one entry per line, newline kept: "a\nb\n" becomes "a\n" and "b\n". Nothing
// is sent until influx_send.
void influx_queue(const std::string &lines) {
    if (!curl) return;
    for (size_t start = 0; start < lines.size();) {
        size_t end = lines.find('\n', start);
        queued.push_back(lines.substr(start, end - start + 1));
        start = end + 1;
    }
    if (queued.size() > max_queued_lines) {
        // The oldest lines sit at the front: with 100003 queued, the first 3 go. The message
        // appears on the first drop only, as influx_dropped never returns to 0.
        size_t drop = queued.size() - max_queued_lines;
        queued.erase(queued.begin(), queued.begin() + static_cast<long>(drop));
        if (influx_dropped == 0)
            fprintf(stderr,
                    "templog-export: InfluxDB is away too long: dropping the oldest "
                    "queued lines (keeping %zu)\n",
                    max_queued_lines);
        influx_dropped += drop;
    }
}

// Posts until the queue is empty or a post fails: 12000 lines go as 5000, 5000 and 2000. During a
// backoff it returns without trying.
void influx_send() {
    if (!curl) return;
    while (!queued.empty() && monotonic_s() >= influx_next_try)
        if (!post_batch()) break;
}

int influx_timeout_ms() {
    if (!curl || queued.empty()) return -1;
    return ms_until(influx_next_try);
}

void influx_shutdown() {
    if (!curl) return;
    // Cancels any backoff for a last attempt; the first failed post ends it, and what is left is
    // counted and given up.
    influx_next_try = 0;
    influx_send();
    if (!queued.empty())
        fprintf(stderr, "templog-export: %zu lines not sent to InfluxDB\n", queued.size());
    curl_easy_cleanup(curl);
    curl = nullptr;
}

// A write may take only part of the text: if 6 of 10 bytes go, the next call sends the 4 from
// offset 6. An interrupted call is repeated.
bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so one is supplied for the caller's message.
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace tx
