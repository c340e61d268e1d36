// The MQTT sink: a libmosquitto client per device, driven from the program's own poll loop so
// that it wakes only for traffic and the keep-alive, tolerant of a broker that is down or goes
// away.
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "export.h"

namespace tx {

namespace {

struct mqtt_client {
    std::string device;
    mosquitto *m = nullptr;
    bool started = false;    // the first connect was tried (later ones reconnect)
    bool connected = false;  // the broker accepted the connection
    double next_try = 0;
    double backoff_s = 1;
    bool failing = false;
    bool have = false;
    bool published = false;    // the newest state went out on the current connection
    std::string availability;  // what the availability topic says on this connection
    device_state latest;
    std::array<bool, sensors> seen{};       // sensors that had a value in this exporter's life
    std::array<bool, sensors> announced{};  // discovery config published on this connection
};

mqtt_conf mqtt;
bool mqtt_on = false;
bool shutting_down = false;
std::deque<mqtt_client> clients;  // a deque: the callbacks hold pointers to its elements

constexpr double max_backoff_s = 30;

void publish(mqtt_client &c, const std::string &topic, const std::string &payload) {
    int rc = mosquitto_publish(c.m, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                               payload.data(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN)
        fprintf(stderr, "templog-export: MQTT publish to %s failed: %s\n", topic.c_str(),
                mosquitto_strerror(rc));
}

std::string base_topic(const mqtt_client &c) { return mqtt.prefix + "/" + topic_part(c.device); }

void publish_state(mqtt_client &c) {
    if (!c.connected || !c.have) return;
    c.published = true;
    const device_state &d = c.latest;
    const char *availability = d.run_ended ? "offline" : "online";
    if (c.availability != availability) {
        publish(c, base_topic(c) + "/availability", availability);
        c.availability = availability;
    }
    if (!d.have_reading) return;
    for (int s = 0; s < sensors; ++s) {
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
    c.announced = {};
    c.availability.clear();
    if (!c.have) {
        publish(c, base_topic(c) + "/availability", "online");
        c.availability = "online";
    }
    publish_state(c);  // the newest value, which may have come while the broker was away
}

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

mqtt_client &client_for(const std::string &device) {
    for (auto &c : clients)
        if (c.device == device) return c;
    mqtt_client &c = clients.emplace_back();
    c.device = device;
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    std::string id = "templog-export-" + std::string(host) + "-" + device;
    c.m = mosquitto_new(id.c_str(), true, &c);
    if (!c.m) {
        fprintf(stderr, "templog-export: mosquitto_new failed: %s\n", strerror(errno));
        exit(1);
    }
    mosquitto_connect_callback_set(c.m, on_connect);
    mosquitto_disconnect_callback_set(c.m, on_disconnect);
    std::string will = base_topic(c) + "/availability";
    mosquitto_will_set(c.m, will.c_str(), 7, "offline", 1, true);
    try_connect(c);
    return c;
}

}  // namespace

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

bool mqtt_pending() {
    for (const auto &c : clients)
        if (!c.published || (mosquitto_socket(c.m) >= 0 && mosquitto_want_write(c.m))) return true;
    return false;
}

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
                if ((p.revents & POLLOUT) && mosquitto_socket(c.m) >= 0)
                    mosquitto_loop_write(c.m, 1);
            }
            if (mosquitto_socket(c.m) >= 0) mosquitto_loop_misc(c.m);
            // Write at once what the callbacks queued, rather than a poll round later.
            if (mosquitto_socket(c.m) >= 0 && mosquitto_want_write(c.m))
                mosquitto_loop_write(c.m, 1);
        }
        if (mosquitto_socket(c.m) < 0) {
            if (c.connected || c.next_try == 0) on_disconnect(c.m, &c, MOSQ_ERR_CONN_LOST);
            if (monotonic_s() >= c.next_try) try_connect(c);
        }
    }
}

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
    clients.clear();
    mosquitto_lib_cleanup();
}

}  // namespace tx
