// The MQTT clients: a libmosquitto client per device, driven from the program's own poll loop so
// that it wakes only for traffic and timers, never blocks that loop (the connection is made
// asynchronously, and an attempt that hangs is given up), and tolerates a broker that is down,
// refuses the login or goes away.
#include "sinks/mqtt/client.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "export.h"

namespace tx {

namespace {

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
                      "the MQTT broker " + c.group.broker_name + " refused the login" +
                          (c.group.conf.user.empty() ? " (no --mqtt-user given)" : " of user ") +
                          c.group.conf.user + ": " + text_of(mosquitto_connack_string(rc)) +
                          "; retrying with a back-off");
        else if (!failing(c))
            warn_once(connection_of(c), "failing",
                      "the MQTT broker " + c.group.broker_name +
                          " refused the connection: " + text_of(mosquitto_connack_string(rc)));
        if (login) c.group.password_refused = true;
        return;  // the broker closes the connection; the disconnect schedules the retry
    }
    bool again = worked(connection_of(c));
    again = worked(login_of(c)) || again;
    if (again && !reported(session_of(c)))
        warn("connected to the MQTT broker " + c.group.broker_name + " again");
    c.state = link::connected;
    c.connected_at = monotonic_s();
    // The back-off is not reset yet: only once the connection has held (see held()).
    forget_in_flight(c);
    for (auto &[topic, r] : c.topics) r.acked = false;  // the broker may have lost them
    if (c.group.conf.ha_discovery && !c.forget)
        mosquitto_subscribe(c.m, nullptr, c.group.ha_status_topic().c_str(), 1);
    // What the broker holds comes back as retained messages, before the answers to the clears
    // sent after the subscriptions on the same connection.
    if (c.forget)
        for (const auto &[topic, r] : c.topics) mosquitto_subscribe(c.m, nullptr, topic.c_str(), 1);
    c.send_pending();
}

// Whether the connection has held long enough to count as working; then the back-off starts
// again from 1 s, and the end of a session taken over again and again is said.
bool held(mqtt_client &c) {
    if (c.state != link::connected || monotonic_s() - c.connected_at < held_s) return false;
    // A session taken over is said only after brief ones: no need to ask at every pass.
    if (c.brief_sessions > 0 && worked(session_of(c)))
        warn("the connection of " + shown(c.device) + " to the MQTT broker " + c.group.broker_name +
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
    if (c.group.shutting_down) return;  // the clean disconnect at the end
    ++c.group.failures;
    if (brief) ++c.brief_sessions;
    // The second connection in a row that the broker ends right after accepting it: most
    // likely another client with the same client id, which takes the session each time it
    // connects (the broker closes the older one). Said once, until a connection holds.
    bool taken =
        brief && c.brief_sessions >= 2 &&
        warn_once(
            session_of(c), "taken over",
            "the MQTT broker " + c.group.broker_name + " ended the connection of " +
                shown(c.device) + " right after accepting it, " + std::to_string(c.brief_sessions) +
                " times in a row: most likely another client uses the same client id " + c.id +
                " (a second exporter on a machine of the same name? give each its own "
                "--host); retrying with a back-off of up to " +
                std::to_string(static_cast<long>(max_backoff_s)) + " s");
    if (!taken && !c.refused && !failing(c)) {
        std::string why = reason(c, rc);
        warn_once(connection_of(c), "failing",
                  was == link::connected ? "lost the MQTT broker " + c.group.broker_name + " (" +
                                               why + "); reconnecting"
                                         : "cannot reach the MQTT broker " + c.group.broker_name +
                                               ": " + why + "; retrying");
    }
    schedule_retry(c);
}

void on_publish(mosquitto *, void *obj, int mid) {
    auto &c = *static_cast<mqtt_client *>(obj);
    for (auto &[topic, r] : c.topics) {
        if (r.mid != mid) continue;
        r.mid = -1;
        if (r.sent == r.payload) r.acked = true;
        c.group.last_ack = monotonic_s();
        break;
    }
    c.send_pending();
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
    if (msg->topic != c.group.ha_status_topic() || payload != "online") return;
    for (auto &[topic, r] : c.topics) {
        r.acked = false;
        r.sent.clear();  // one in flight now does not count for the new round
    }
    c.send_pending();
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
    if (!c.group.conf.user.empty() &&
        mosquitto_username_pw_set(c.m, c.group.conf.user.c_str(),
                                  c.group.have_password ? c.group.password.c_str() : nullptr) !=
            MOSQ_ERR_SUCCESS)
        return false;
    if (c.group.conf.tls) {
        // Without a CA of its own, the system's: a broker with a public certificate.
        bool own_ca = !c.group.conf.cafile.empty() || !c.group.conf.capath.empty();
        auto opt = [](const std::string &s) { return s.empty() ? nullptr : s.c_str(); };
        // The server's certificate and host name are always verified (libmosquitto's
        // default, SSL_VERIFY_PEER, and mosquitto_tls_insecure_set never called).
        if (mosquitto_tls_set(c.m, opt(c.group.conf.cafile),
                              own_ca ? opt(c.group.conf.capath) : "/etc/ssl/certs",
                              opt(c.group.conf.certfile), opt(c.group.conf.keyfile),
                              no_passphrase) != MOSQ_ERR_SUCCESS)
            return false;
    }
    return true;
}

// Gives up a connection that libmosquitto reports closed, or an attempt that takes too long.
void check_link(mqtt_client &c) {
    if (c.state == link::idle) return;
    if (mosquitto_socket(c.m) < 0) {
        on_disconnect(c.m, &c, MOSQ_ERR_CONN_LOST);
        return;
    }
    if (c.state == link::connecting && monotonic_s() >= c.connect_deadline) {
        ++c.group.failures;
        if (!failing(c))
            warn_once(connection_of(c), "failing",
                      "the MQTT broker " + c.group.broker_name + " did not answer within " +
                          std::to_string(static_cast<long>(connect_timeout_s)) + " s; retrying");
        c.state = link::idle;
        mosquitto_reinitialise(c.m, c.id.c_str(), true, &c);  // closes the socket
        schedule_retry(c);
    }
}

}  // namespace

void mqtt_client::set(const std::string &topic, const std::string &payload) {
    retained &r = topics[topic];
    if (r.payload == payload) return;  // payloads are never empty: a new entry differs
    r.payload = payload;
    r.acked = false;
}

// Publishes every topic whose newest payload the broker has not acknowledged and that has no
// message in flight; the acknowledgement of one in flight sends the newer one after it, so that
// at most one message per topic waits and they arrive in order.
void mqtt_client::send_pending() {
    if (state != link::connected) return;
    for (auto &[topic, r] : topics) {
        if (r.acked || r.mid >= 0) continue;
        int mid = -1;
        int rc = mosquitto_publish(m, &mid, topic.c_str(), static_cast<int>(r.payload.size()),
                                   r.payload.data(), 1, true);
        if (rc == MOSQ_ERR_SUCCESS) {
            r.mid = mid;
            r.sent = r.payload;
        } else if (rc != MOSQ_ERR_NO_CONN) {
            ++group.failures;
            // Only a connected client publishes, and connecting ended its failure.
            warn("MQTT publish to " + topic + " failed: " + text_of(mosquitto_strerror(rc)));
        }
    }
}

size_t mqtt_client::unacked() const {
    size_t n = 0;
    for (const auto &[topic, r] : topics) n += r.acked ? 0 : 1;
    return n;
}

std::string old_attributes_topic(const mqtt_client &c, int sensor) {
    return c.base + "/sensor" + std::to_string(sensor) + "/attributes";
}

void mqtt_client::try_connect() {
    refused = false;
    tls_error.clear();
    // A refused login may have been mended in the password file meanwhile: no restart needed.
    if (group.password_refused && !group.conf.password_file.empty()) {
        std::string known = group.password;
        if (!group.read_password()) group.password = known;
        group.password_refused = false;
    }
    if (!setup(*this)) {
        ++group.failures;
        warn("cannot set up an MQTT client for " + shown(device) + ": " + strerror(errno) +
             "; it is not published");
        usable = false;
        return;
    }
    // The connection is made without waiting, its socket polled with the others. A host name
    // is still looked up with a blocking getaddrinfo() by libmosquitto: give the broker as an
    // address, or have a local resolver, where that matters.
    int rc = mosquitto_connect_async(m, group.conf.host.c_str(), group.conf.port,
                                     group.conf.keepalive_s);
    if (rc == MOSQ_ERR_SUCCESS) {
        state = link::connecting;
        tcp_up = false;
        connect_deadline = monotonic_s() + connect_timeout_s;
        return;  // the CONNACK completes it, in on_connect
    }
    ++group.failures;
    if (!failing(*this))
        warn_once(connection_of(*this), "failing",
                  "cannot reach the MQTT broker " + group.broker_name + ": " + reason(*this, rc) +
                      "; retrying");
    state = link::idle;
    schedule_retry(*this);
}

mqtt_clients::mqtt_clients(const mqtt_conf &c)
    : conf(c), broker_name(c.host + ":" + std::to_string(c.port)) {}

bool mqtt_clients::read_password() {
    if (conf.password_file.empty() && conf.user.empty()) {
        if (getenv("TEMPLOG_EXPORT_MQTT_PASSWORD"))
            warn(
                "TEMPLOG_EXPORT_MQTT_PASSWORD is set, but without --mqtt-user there is no "
                "login");
        return true;
    }
    secret s = read_secret({conf.password_file, "TEMPLOG_EXPORT_MQTT_PASSWORD",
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

namespace {

bool readable(const std::string &path, const char *what) {
    if (path.empty() || access(path.c_str(), R_OK) == 0) return true;
    warn(std::string("cannot read the MQTT ") + what + " " + path + ": " + strerror(errno));
    return false;
}

}  // namespace

bool mqtt_clients::start() {
    if (!read_password()) return false;
    if (!readable(conf.cafile, "CA file") || !readable(conf.capath, "CA folder") ||
        !readable(conf.certfile, "certificate") || !readable(conf.keyfile, "key"))
        return false;
    // Counted by libmosquitto: each group initialises it and cleans it up once.
    mosquitto_lib_init();
    started = true;
    return true;
}

mqtt_client &mqtt_clients::add(const std::string &device, const std::string &id, bool forget) {
    mqtt_client &c = clients.emplace_back(*this);
    c.device = device;
    c.id = id;
    c.base = mqtt_base_topic(conf.prefix, conf.machine, device);
    c.forget = forget;
    return c;
}

bool mqtt_clients::pending() const {
    for (const auto &c : clients)
        if (c.usable && c.unacked() > 0) return true;
    return false;
}

void mqtt_clients::add_fds(std::vector<pollfd> &fds) {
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
        bool handshake = c.state == link::connecting && c.tcp_up && conf.tls;
        if (c.state == link::connecting && !c.tcp_up)
            ev |= POLLOUT;
        else if (!handshake && mosquitto_want_write(c.m))
            ev |= POLLOUT;
        c.poll_at = fds.size();
        fds.push_back({s, ev, 0});
    }
}

void mqtt_clients::service(const std::vector<pollfd> &fds) {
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
                if ((p.revents & (POLLIN | POLLHUP | POLLERR)) || made) mosquitto_loop_read(c.m, 1);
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
        if (c.usable && c.state == link::idle && monotonic_s() >= c.next_try) c.try_connect();
    }
}

int mqtt_clients::timeout_ms() const {
    int t = -1;
    for (const auto &c : clients) {
        if (!c.usable) continue;
        if (c.state == link::connected)
            t = earliest(t, conf.keepalive_s * 1000 / 3);  // keep-alive pings are due
        else if (c.state == link::connecting)
            t = earliest(t, ms_until(c.connect_deadline));
        else
            t = earliest(t, ms_until(c.next_try));
    }
    return t;
}

size_t mqtt_clients::shutdown() {
    if (!started) return 0;
    shutting_down = true;
    size_t total = 0;
    for (auto &c : clients) {
        size_t lost = c.unacked();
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
    started = false;
    return total;
}

// A sink dropped without its end (a failed start of the exporter): its clients still go.
mqtt_clients::~mqtt_clients() {
    if (!started) return;
    shutting_down = true;
    for (auto &c : clients)
        if (c.m) mosquitto_destroy(c.m);
    mosquitto_lib_cleanup();
}

}  // namespace tx
