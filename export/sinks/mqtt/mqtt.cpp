// The MQTT sink: a libmosquitto client per device, driven from the program's own poll loop so
// that it wakes only for traffic and timers, never blocks that loop (the connection is made
// asynchronously, and an attempt that hangs is given up), and tolerates a broker that is down,
// refuses the login or goes away. What the broker should hold is kept here, topic by topic:
// the newest payload of each retained topic stays until the broker has acknowledged it (QoS 1),
// so that nothing is lost by a reconnect and the exit can tell what was not delivered.
#include <fcntl.h>
#include <mosquitto.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "export.h"

namespace tx {

namespace {

// One retained topic of a device.
struct retained {
    std::string payload;  // the newest, which the broker should hold
    bool acked = false;   // the broker acknowledged `payload`
    int mid = -1;         // the message in flight on this connection, -1: none
    std::string sent;     // its payload
};

enum class link { idle, connecting, connected };

struct mqtt_client {
    std::string device, id, base;
    mosquitto *m = nullptr;
    bool usable = true;  // false once its client could not be set up: skipped, warned once
    link state = link::idle;
    double next_try = 0;  // monotonic time of the next connection attempt
    double connect_deadline = 0;
    bool tcp_up = false;  // while connecting: the socket was seen writable (TCP connected)
    double backoff_s = 1;
    double connected_at = 0;  // monotonic time of this connection's CONNACK
    int brief_sessions = 0;   // connections in a row that ended before they had held
    bool refused = false;     // this connection's CONNACK refused it
    std::string tls_error;    // libmosquitto's newest error message on this attempt
    std::map<std::string, retained> topics;
    std::array<bool, sensors> seen{};  // sensors that had a value in this exporter's life
    bool forget = false;  // --forget: clears the device's topics; no will, no "offline"
    // --forget: the topics the broker held a retained message of (subscribed before clearing).
    std::set<std::string> found;
    size_t poll_at = SIZE_MAX;  // its socket's entry in the poll, SIZE_MAX for none
    // The period last known: a new run's is not known before its second reading, and until
    // then the entities keep their expiry.
    int64_t period = 0;
};

mqtt_conf mqtt;
std::string password;
bool have_password = false;
bool password_refused = false;  // a login was refused: read the password file again
bool mqtt_on = false;
bool shutting_down = false;
std::deque<mqtt_client> clients;  // a deque: the callbacks hold pointers to its elements
// Publishes that failed, and connections that failed or were lost (attempts refused, not
// answered in time, broken off), all told: the sink's failures on /metrics.
uint64_t failure_count = 0;
double last_ack = 0;  // when the broker last acknowledged a message (monotonic)

constexpr double max_backoff_s = 30;
// A connection that lasts this long has held: the back-off starts again from 1 s. Any less,
// and a broker that drops the connection right after accepting it (another client taking the
// session with the same client id, again and again) would get a reconnection every second.
// Twice the longest back-off, so that two clients that take the session from each other
// never count as holding.
constexpr double held_s = 2 * max_backoff_s;
// An attempt without CONNACK by then is given up: a broker (or a full listen queue) that
// takes the TCP connection and never answers must not hold the sink until libmosquitto's
// keep-alive check gives up (60 s).
constexpr double connect_timeout_s = 10;
constexpr double shutdown_wait_s = 0.8;  // SIGTERM ends the exporter within a second
constexpr int silent_periods = 3;
constexpr double forget_wait_s = 10;

// Home Assistant's birth and last will: "online" there means it (re)started.
std::string ha_status_topic() { return mqtt.ha_prefix + "/status"; }

std::string broker_name;  // "host:port", for messages

// What a client's failures are reported about, each once until it works again: its connection
// (not made, refused or lost), its login (refused), and its session (taken over again and again
// by another client of the same id, until a connection holds).
std::string connection_of(const mqtt_client &c) { return "the MQTT connection of " + c.id; }
std::string login_of(const mqtt_client &c) { return "the MQTT login of " + c.id; }
std::string session_of(const mqtt_client &c) { return "the MQTT session of " + c.id; }

// A failure of the client was reported and no connection was made since (nor held, after a
// session taken over): its next failure is not said.
bool failing(const mqtt_client &c) {
    return reported(connection_of(c)) || reported(login_of(c)) || reported(session_of(c));
}

// libmosquitto's texts end in a full stop, which reads badly inside a message.
std::string text_of(const char *s) {
    std::string t = s;
    if (!t.empty() && t.back() == '.') t.pop_back();
    return t;
}

void set(mqtt_client &c, const std::string &topic, const std::string &payload) {
    retained &r = c.topics[topic];
    if (r.payload == payload) return;  // payloads are never empty: a new entry differs
    r.payload = payload;
    r.acked = false;
}

// Publishes every topic whose newest payload the broker has not acknowledged and that has no
// message in flight; the acknowledgement of one in flight sends the newer one after it, so that
// at most one message per topic waits and they arrive in order.
void send_pending(mqtt_client &c) {
    if (c.state != link::connected) return;
    for (auto &[topic, r] : c.topics) {
        if (r.acked || r.mid >= 0) continue;
        int mid = -1;
        int rc = mosquitto_publish(c.m, &mid, topic.c_str(), static_cast<int>(r.payload.size()),
                                   r.payload.data(), 1, true);
        if (rc == MOSQ_ERR_SUCCESS) {
            r.mid = mid;
            r.sent = r.payload;
        } else if (rc != MOSQ_ERR_NO_CONN) {
            ++failure_count;
            // Only a connected client publishes, and connecting ended its failure.
            warn("MQTT publish to " + topic + " failed: " + text_of(mosquitto_strerror(rc)));
        }
    }
}

// Where earlier versions of the exporter kept a sensor's attributes (the reading's time), one
// message per reading; the discovery config takes them from the state now. Whatever an earlier
// version left retained there is cleared once the sensor has a value: an empty payload, sent
// at each connection.
std::string old_attributes_topic(const mqtt_client &c, int sensor) {
    return c.base + "/sensor" + std::to_string(sensor) + "/attributes";
}

// What the broker should hold for the device now.
void refresh(mqtt_client &c, const device_state &d) {
    // Offline while the device's state (the exporter's one rule) says no reading is coming.
    bool up = d.state == run_state::waiting || d.state == run_state::running;
    set(c, c.base + "/availability", up ? "online" : "offline");
    if (!d.have_reading) return;
    int64_t period = c.period;
    for (int s = 0; s < sensors; ++s) {
        if (d.last.present[s] && !c.seen[s]) {
            c.seen[s] = true;
            c.topics[old_attributes_topic(c, s)] = retained{};
        }
        if (!c.seen[s]) continue;
        if (mqtt.ha_discovery) {
            ha_entity e{mqtt.prefix,     mqtt.machine,    c.device, s, silent_periods * period,
                        mqtt.sw_version, mqtt.support_url};
            e.name = d.settings.name[s];
            e.configuration_url = mqtt.configuration_url;
            e.ha_prefix = mqtt.ha_prefix;
            set(c, ha_config_topic(e), ha_config_payload(e));
        }
        set(c, c.base + "/sensor" + std::to_string(s), mqtt_state_payload(d.last, s));
    }
}

void schedule_retry(mqtt_client &c) {
    c.next_try = monotonic_s() + c.backoff_s;
    c.backoff_s = std::min(c.backoff_s * 2, max_backoff_s);
}

// This connection's messages in flight are gone with it: their topics are sent again.
void forget_in_flight(mqtt_client &c) {
    for (auto &[topic, r] : c.topics) r.mid = -1;
}

// Why a connection failed: libmosquitto's code, or the TLS handshake's error from its log.
std::string reason(const mqtt_client &c, int rc) {
    if (!c.tls_error.empty()) return "the TLS handshake failed: " + c.tls_error;
    return rc == MOSQ_ERR_ERRNO ? strerror(errno) : text_of(mosquitto_strerror(rc));
}

void on_connect(mosquitto *, void *obj, int rc) {
    auto &c = *static_cast<mqtt_client *>(obj);
    if (rc != 0) {
        c.refused = true;
        bool login = rc == 4 || rc == 5;  // bad user name or password; not authorised
        if (login)
            warn_once(login_of(c), "refused",
                      "the MQTT broker " + broker_name + " refused the login" +
                          (mqtt.user.empty() ? " (no --mqtt-user given)" : " of user ") +
                          mqtt.user + ": " + text_of(mosquitto_connack_string(rc)) +
                          "; retrying with a back-off");
        else if (!failing(c))
            warn_once(connection_of(c), "failing",
                      "the MQTT broker " + broker_name +
                          " refused the connection: " + text_of(mosquitto_connack_string(rc)));
        if (login) password_refused = true;
        return;  // the broker closes the connection; the disconnect schedules the retry
    }
    bool again = worked(connection_of(c));
    again = worked(login_of(c)) || again;
    if (again && !reported(session_of(c)))
        warn("connected to the MQTT broker " + broker_name + " again");
    c.state = link::connected;
    c.connected_at = monotonic_s();
    // The back-off is not reset yet: only once the connection has held (see held()).
    forget_in_flight(c);
    for (auto &[topic, r] : c.topics) r.acked = false;  // the broker may have lost them
    if (mqtt.ha_discovery && !c.forget)
        mosquitto_subscribe(c.m, nullptr, ha_status_topic().c_str(), 1);
    // What the broker holds comes back as retained messages, before the answers to the clears
    // sent after the subscriptions on the same connection.
    if (c.forget)
        for (const auto &[topic, r] : c.topics) mosquitto_subscribe(c.m, nullptr, topic.c_str(), 1);
    send_pending(c);
}

// Whether the connection has held long enough to count as working; then the back-off starts
// again from 1 s, and the end of a session taken over again and again is said.
bool held(mqtt_client &c) {
    if (c.state != link::connected || monotonic_s() - c.connected_at < held_s) return false;
    // A session taken over is said only after brief ones: no need to ask at every pass.
    if (c.brief_sessions > 0 && worked(session_of(c)))
        warn("the connection of " + shown(c.device) + " to the MQTT broker " + broker_name +
             " holds again");
    c.backoff_s = 1;
    c.brief_sessions = 0;
    return true;
}

void on_disconnect(mosquitto *, void *obj, int rc) {
    auto &c = *static_cast<mqtt_client *>(obj);
    bool brief = c.state == link::connected && !held(c);
    link was = c.state;
    c.state = link::idle;
    forget_in_flight(c);
    if (shutting_down) return;  // the clean disconnect at the end
    ++failure_count;
    if (brief) ++c.brief_sessions;
    // The second connection in a row that the broker ends right after accepting it: most
    // likely another client with the same client id, which takes the session each time it
    // connects (the broker closes the older one). Said once, until a connection holds.
    bool taken =
        brief && c.brief_sessions >= 2 &&
        warn_once(session_of(c), "taken over",
                  "the MQTT broker " + broker_name + " ended the connection of " + shown(c.device) +
                      " right after accepting it, " + std::to_string(c.brief_sessions) +
                      " times in a row: most likely another client uses the same client id " +
                      c.id +
                      " (a second exporter on a machine of the same name? give each its own "
                      "--host); retrying with a back-off of up to " +
                      std::to_string(static_cast<long>(max_backoff_s)) + " s");
    if (!taken && !c.refused && !failing(c)) {
        std::string why = reason(c, rc);
        warn_once(connection_of(c), "failing",
                  was == link::connected
                      ? "lost the MQTT broker " + broker_name + " (" + why + "); reconnecting"
                      : "cannot reach the MQTT broker " + broker_name + ": " + why + "; retrying");
    }
    schedule_retry(c);
}

void on_publish(mosquitto *, void *obj, int mid) {
    auto &c = *static_cast<mqtt_client *>(obj);
    for (auto &[topic, r] : c.topics) {
        if (r.mid != mid) continue;
        r.mid = -1;
        if (r.sent == r.payload) r.acked = true;
        last_ack = monotonic_s();
        break;
    }
    send_pending(c);
}

// Home Assistant's birth message: it has (re)started and needs the configs again.
void on_message(mosquitto *, void *obj, const mosquitto_message *msg) {
    auto &c = *static_cast<mqtt_client *>(obj);
    std::string_view payload(static_cast<const char *>(msg->payload),
                             static_cast<size_t>(std::max(msg->payloadlen, 0)));
    if (c.forget) {
        if (msg->retain && !payload.empty()) c.found.insert(msg->topic);
        return;
    }
    if (msg->topic != ha_status_topic() || payload != "online") return;
    for (auto &[topic, r] : c.topics) {
        r.acked = false;
        r.sent.clear();  // one in flight now does not count for the new round
    }
    send_pending(c);
}

// libmosquitto tells why a TLS handshake failed only through its log.
void on_log(mosquitto *, void *obj, int level, const char *text) {
    auto &c = *static_cast<mqtt_client *>(obj);
    if (level != MOSQ_LOG_ERR || !c.tls_error.empty()) return;
    std::string_view t = text;
    if (t.rfind("Error: ", 0) == 0) t.remove_prefix(7);
    c.tls_error = text_of(std::string(t).c_str());
}

// No passphrase prompt on the terminal for an encrypted client key: it is refused instead.
int no_passphrase(char *, int, int, void *) { return 0; }

// Sets up the client (anew for each attempt, which also drops the previous connection and
// what libmosquitto still held of it: this file decides what is sent again) and starts an
// asynchronous connection. False when the client cannot be set up at all.
bool setup(mqtt_client &c) {
    if (!c.m)
        c.m = mosquitto_new(c.id.c_str(), true, &c);
    else if (mosquitto_reinitialise(c.m, c.id.c_str(), true, &c) != MOSQ_ERR_SUCCESS)
        return false;
    if (!c.m) return false;
    mosquitto_connect_callback_set(c.m, on_connect);
    mosquitto_disconnect_callback_set(c.m, on_disconnect);
    mosquitto_publish_callback_set(c.m, on_publish);
    mosquitto_message_callback_set(c.m, on_message);
    mosquitto_log_callback_set(c.m, on_log);
    std::string will = c.base + "/availability";
    if (!c.forget &&
        mosquitto_will_set(c.m, will.c_str(), 7, "offline", 1, true) != MOSQ_ERR_SUCCESS)
        return false;
    if (!mqtt.user.empty() &&
        mosquitto_username_pw_set(c.m, mqtt.user.c_str(),
                                  have_password ? password.c_str() : nullptr) != MOSQ_ERR_SUCCESS)
        return false;
    if (mqtt.tls) {
        // Without a CA of its own, the system's: a broker with a public certificate.
        bool own_ca = !mqtt.cafile.empty() || !mqtt.capath.empty();
        auto opt = [](const std::string &s) { return s.empty() ? nullptr : s.c_str(); };
        // The server's certificate and host name are always verified (libmosquitto's
        // default, SSL_VERIFY_PEER, and mosquitto_tls_insecure_set never called).
        if (mosquitto_tls_set(c.m, opt(mqtt.cafile), own_ca ? opt(mqtt.capath) : "/etc/ssl/certs",
                              opt(mqtt.certfile), opt(mqtt.keyfile),
                              no_passphrase) != MOSQ_ERR_SUCCESS)
            return false;
    }
    return true;
}

bool read_password();

void try_connect(mqtt_client &c) {
    c.refused = false;
    c.tls_error.clear();
    // A refused login may have been mended in the password file meanwhile: no restart needed.
    if (password_refused && !mqtt.password_file.empty()) {
        std::string known = password;
        if (!read_password()) password = known;
        password_refused = false;
    }
    if (!setup(c)) {
        ++failure_count;
        warn("cannot set up an MQTT client for " + shown(c.device) + ": " + strerror(errno) +
             "; it is not published");
        c.usable = false;
        return;
    }
    // The connection is made without waiting, its socket polled with the others. A host name
    // is still looked up with a blocking getaddrinfo() by libmosquitto: give the broker as an
    // address, or have a local resolver, where that matters.
    int rc = mosquitto_connect_async(c.m, mqtt.host.c_str(), mqtt.port, mqtt.keepalive_s);
    if (rc == MOSQ_ERR_SUCCESS) {
        c.state = link::connecting;
        c.tcp_up = false;
        c.connect_deadline = monotonic_s() + connect_timeout_s;
        return;  // the CONNACK completes it, in on_connect
    }
    ++failure_count;
    if (!failing(c))
        warn_once(
            connection_of(c), "failing",
            "cannot reach the MQTT broker " + broker_name + ": " + reason(c, rc) + "; retrying");
    c.state = link::idle;
    schedule_retry(c);
}

mqtt_client &client_for(const std::string &device) {
    for (auto &c : clients)
        if (c.device == device) return c;
    mqtt_client &c = clients.emplace_back();
    c.device = device;
    c.id = mqtt_client_id(mqtt.prefix, mqtt.machine, device);
    c.base = mqtt_base_topic(mqtt.prefix, mqtt.machine, device);
    try_connect(c);
    return c;
}

// Gives up a connection that libmosquitto reports closed, or an attempt that takes too long.
void check_link(mqtt_client &c) {
    if (c.state == link::idle) return;
    if (mosquitto_socket(c.m) < 0) {
        on_disconnect(c.m, &c, MOSQ_ERR_CONN_LOST);
        return;
    }
    if (c.state == link::connecting && monotonic_s() >= c.connect_deadline) {
        ++failure_count;
        if (!failing(c))
            warn_once(connection_of(c), "failing",
                      "the MQTT broker " + broker_name + " did not answer within " +
                          std::to_string(static_cast<long>(connect_timeout_s)) + " s; retrying");
        c.state = link::idle;
        mosquitto_reinitialise(c.m, c.id.c_str(), true, &c);  // closes the socket
        schedule_retry(c);
    }
}

// The password, from --mqtt-password-file or the environment (read_secret); false (with a
// message) when the file cannot be read.
bool read_password() {
    if (mqtt.password_file.empty() && mqtt.user.empty()) {
        if (getenv("TEMPLOG_EXPORT_MQTT_PASSWORD"))
            warn("TEMPLOG_EXPORT_MQTT_PASSWORD is set, but without --mqtt-user there is no "
                 "login");
        return true;
    }
    secret s = read_secret({mqtt.password_file, "TEMPLOG_EXPORT_MQTT_PASSWORD",
                            "MQTT password file", secret_form::first_line});
    if (!s.warning.empty()) warn(s.warning);
    if (!s.error.empty()) {
        warn(s.error);
        return false;
    }
    if (!s.found) return true;
    password = s.value;
    have_password = true;
    return true;
}

bool readable(const std::string &path, const char *what) {
    if (path.empty() || access(path.c_str(), R_OK) == 0) return true;
    warn(std::string("cannot read the MQTT ") + what + " " + path + ": " + strerror(errno));
    return false;
}

bool mqtt_init(const mqtt_conf &c) {
    mqtt = c;
    broker_name = mqtt.host + ":" + std::to_string(mqtt.port);
    if (!read_password()) return false;
    if (!readable(mqtt.cafile, "CA file") || !readable(mqtt.capath, "CA folder") ||
        !readable(mqtt.certfile, "certificate") || !readable(mqtt.keyfile, "key"))
        return false;
    mqtt_on = true;
    mosquitto_lib_init();
    return true;
}

void mqtt_publish(const device_state &d) {
    if (!mqtt_on) return;
    mqtt_client &c = client_for(d.name);
    if (!c.usable) return;
    if (d.period.seconds() > 0) c.period = d.period.seconds();
    refresh(c, d);
    send_pending(c);
}

bool mqtt_pending() {
    for (const auto &c : clients) {
        if (!c.usable) continue;
        for (const auto &[topic, r] : c.topics)
            if (!r.acked) return true;
    }
    return false;
}

void mqtt_add_fds(std::vector<pollfd> &fds) {
    for (auto &c : clients) {
        c.poll_at = SIZE_MAX;
        if (!c.usable || c.state == link::idle) continue;
        int s = mosquitto_socket(c.m);
        if (s < 0) continue;
        short ev = POLLIN;
        // While connecting, writable means the TCP connection is made (or failed). After that
        // a TLS handshake goes on as the broker's answers come in, and the CONNECT queued
        // behind it cannot go yet: a socket that is always writable would wake the loop for
        // nothing until the handshake ends.
        bool handshake = c.state == link::connecting && c.tcp_up && mqtt.tls;
        if (c.state == link::connecting && !c.tcp_up) ev |= POLLOUT;
        else if (!handshake && mosquitto_want_write(c.m)) ev |= POLLOUT;
        c.poll_at = fds.size();
        fds.push_back({s, ev, 0});
    }
}

void mqtt_service(const std::vector<pollfd> &fds) {
    for (auto &c : clients) {
        if (!c.usable) continue;
        int s = c.state == link::idle ? -1 : mosquitto_socket(c.m);
        if (s >= 0) {
            bool hung_up = false;
            int err = 0;
            // Its own entry only: a loop over every descriptor for every client would cost
            // each wake-up the square of the number of devices.
            if (c.poll_at < fds.size() && fds[c.poll_at].fd == s) {
                const pollfd &p = fds[c.poll_at];
                hung_up = p.revents & (POLLHUP | POLLERR);
                socklen_t len = sizeof err;
                // Why the connection failed, before a write of libmosquitto takes the error.
                if (hung_up) getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
                bool made = (p.revents & POLLOUT) && c.state == link::connecting && !c.tcp_up;
                if (made) c.tcp_up = true;
                // libmosquitto drives its TLS handshake from its read call only, never from
                // its write call: the first step (the ClientHello, which could not be sent
                // while the TCP connection was being made) goes out when the connection is.
                if ((p.revents & (POLLIN | POLLHUP | POLLERR)) || made)
                    mosquitto_loop_read(c.m, 1);
                if ((p.revents & POLLOUT) && c.state != link::idle && mosquitto_socket(c.m) >= 0)
                    mosquitto_loop_write(c.m, 1);
            }
            // A connection refused or closed in the middle of a TLS handshake is not noticed
            // by libmosquitto 2.0, which would try its write again at every wake-up: it ends
            // here.
            if (hung_up && c.state != link::idle && mosquitto_socket(c.m) == s) {
                // Without an error left on the socket (libmosquitto's first write took it), a
                // connection closed before the broker answered is taken as refused.
                errno = err != 0 ? err : c.state == link::connecting ? ECONNREFUSED : ECONNRESET;
                on_disconnect(c.m, &c, MOSQ_ERR_ERRNO);
                mosquitto_reinitialise(c.m, c.id.c_str(), true, &c);  // closes the socket
                continue;
            }
            if (c.state != link::idle && mosquitto_socket(c.m) >= 0) mosquitto_loop_misc(c.m);
            // Write at once what the callbacks queued, rather than a poll round later; while
            // connecting, the CONNECT that a handshake just completed in a read released.
            if (c.state != link::idle && mosquitto_socket(c.m) >= 0 &&
                (c.state == link::connected || c.tcp_up) && mosquitto_want_write(c.m))
                mosquitto_loop_write(c.m, 1);
        }
        check_link(c);
        held(c);
        if (c.usable && c.state == link::idle && monotonic_s() >= c.next_try) try_connect(c);
    }
}

int mqtt_timeout_ms() {
    int t = -1;
    for (const auto &c : clients) {
        if (!c.usable) continue;
        if (c.state == link::connected)
            t = earliest(t, mqtt.keepalive_s * 1000 / 3);  // keep-alive pings are due
        else if (c.state == link::connecting)
            t = earliest(t, ms_until(c.connect_deadline));
        else
            t = earliest(t, ms_until(c.next_try));
    }
    return t;
}

// The end begins: "offline" for every device. The loop then waits (at most shutdown_wait_s)
// for the acknowledgements, reconnecting meanwhile if a retry falls due.
void mqtt_stop() {
    if (!mqtt_on) return;
    for (auto &c : clients) {
        if (!c.usable || c.forget) continue;
        set(c, c.base + "/availability", "offline");
        send_pending(c);
    }
}

// Disconnects every client; returns the number of messages the broker did not acknowledge
// (each device's count reported).
size_t mqtt_shutdown() {
    if (!mqtt_on) return 0;
    shutting_down = true;
    size_t total = 0;
    for (auto &c : clients) {
        size_t lost = 0;
        for (const auto &[topic, r] : c.topics) lost += r.acked ? 0 : 1;
        if (c.usable && lost > 0)
            warn(std::to_string(lost) + " MQTT message" + (lost == 1 ? "" : "s") + " of " +
                 shown(c.device) + " not acknowledged by the broker " + broker_name);
        total += c.usable ? lost : 0;
        if (c.m && c.state == link::connected) {
            // A clean disconnect: the broker then drops the will ("offline" was sent above).
            mosquitto_disconnect(c.m);
            mosquitto_loop_write(c.m, 1);
        }
        if (c.m) mosquitto_destroy(c.m);
    }
    clients.clear();
    mosquitto_lib_cleanup();
    mqtt_on = false;
    return total;
}

// Starts clearing every retained topic the exporter publishes for `device` on this host;
// the loop then waits for the broker's acknowledgements (at most forget_wait_s).
mqtt_client &mqtt_forget(const std::string &device) {
    mqtt_client &c = clients.emplace_back();
    c.device = device;
    c.forget = true;
    // An id of its own: an exporter still running under the usual id is not knocked off.
    c.id = mqtt_client_id(mqtt.prefix + "-forget", mqtt.machine, device);
    c.base = mqtt_base_topic(mqtt.prefix, mqtt.machine, device);
    // An empty retained message deletes the topic's retained one; an empty config removes the
    // entity from Home Assistant, and the device with its last entity.
    std::vector<std::string> topics = {c.base + "/availability"};
    for (int s = 0; s < sensors; ++s) {
        ha_entity e{mqtt.prefix, mqtt.machine, device, s, 0, "", ""};
        e.ha_prefix = mqtt.ha_prefix;
        topics.push_back(ha_config_topic(e));
        topics.push_back(c.base + "/sensor" + std::to_string(s));
        topics.push_back(old_attributes_topic(c, s));
    }
    for (const auto &t : topics) c.topics[t] = retained{};
    try_connect(c);
    return c;
}

// The status of a --forget run, with what it did said: 3 when the broker did not acknowledge
// every clear (or the client could not be set up), 1 when the broker held nothing of the device
// (a misspelt name, or one cleared before), 0 when what it held is cleared.
int forget_status(const mqtt_client &c) {
    size_t left = 0;
    for (const auto &[topic, r] : c.topics) left += r.acked ? 0 : 1;
    if (!c.usable) left = c.topics.size();
    if (left > 0) return 3;
    if (c.found.empty()) {
        warn("the MQTT broker " + broker_name + " held no retained topic of " + shown(c.device) +
             " on " + mqtt.machine + ": nothing to clear");
        return 1;
    }
    warn("cleared the " + std::to_string(c.found.size()) + " retained topics of " +
         shown(c.device) + " on " + broker_name);
    return 0;
}

std::string mqtt_status() {
    if (!mqtt_on) return "";
    size_t total = 0, connected = 0;
    for (const auto &c : clients) {
        if (!c.usable || c.forget) continue;
        ++total;
        if (c.state == link::connected) ++connected;
    }
    if (total == 0) return "";
    if (connected == total) return "MQTT connected";
    if (connected == 0) return "MQTT not connected";
    return "MQTT connected for " + std::to_string(connected) + " of " + std::to_string(total) +
           " devices";
}

struct mqtt_sink_impl : sink {
    const char *name() const override { return "mqtt"; }
    void flush(const std::vector<const device_state *> &changed) override {
        for (const auto *d : changed) mqtt_publish(*d);
    }
    void add_fds(std::vector<pollfd> &fds) override { mqtt_add_fds(fds); }
    int timeout_ms() override { return mqtt_timeout_ms(); }
    void service(const std::vector<pollfd> &fds) override { mqtt_service(fds); }
    bool pending() const override { return mqtt_pending(); }
    double progress() const override { return last_ack; }
    uint64_t failures() const override { return failure_count; }
    std::string status() const override { return mqtt_status(); }
    double stop() override {
        mqtt_stop();
        return shutdown_wait_s;
    }
    // Messages that never reached the broker: a status of their own (the count is reported).
    int shutdown() override { return mqtt_shutdown() > 0 ? 3 : 0; }
};

// --forget: clears one device's retained topics; status 3 when some are left.
struct forget_sink : mqtt_sink_impl {
    mqtt_client *c = nullptr;
    bool pending() const override { return c->usable && mqtt_pending(); }
    double stop() override { return 0; }
    int shutdown() override {
        int status = forget_status(*c);
        mqtt_shutdown();
        return status;
    }
};

}  // namespace

std::unique_ptr<sink> mqtt_sink(const mqtt_conf &c) {
    if (!mqtt_init(c)) return nullptr;
    return std::make_unique<mqtt_sink_impl>();
}

std::unique_ptr<sink> mqtt_forget_sink(const mqtt_conf &c, const std::string &device,
                                       double &wait_s) {
    if (!mqtt_init(c)) return nullptr;
    auto s = std::make_unique<forget_sink>();
    s->c = &mqtt_forget(device);
    wait_s = forget_wait_s;
    return s;
}

}  // namespace tx
