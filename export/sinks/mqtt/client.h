// Inside the MQTT sinks: one libmosquitto client per device, and the group of clients a sink
// owns (its configuration, password and counts), driven from the exporter's one loop. What the
// broker should hold is kept here, topic by topic: the newest payload of each retained topic
// stays until the broker has acknowledged it (QoS 1), so that nothing is lost by a reconnect and
// the end can tell what was not delivered.
#pragma once

#include <poll.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/loop.h"
#include "sinks/mqtt/mqtt.h"

struct mosquitto;

namespace tx {

struct mqtt_clients;

// One retained topic of a device.
struct retained {
    std::string payload;  // the newest, which the broker should hold
    bool acked = false;   // the broker acknowledged `payload`
    int mid = -1;         // the message in flight on this connection, -1: none
    std::string sent;     // its payload
};

enum class link { idle, connecting, connected };

// A device's client: its connection (made, lost, retried with a back-off) and its topics.
// Lives in its group's deque, whose elements never move: libmosquitto's callbacks hold it.
struct mqtt_client {
    mqtt_clients &group;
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

    explicit mqtt_client(mqtt_clients &g) : group(g) {}
    // Sets the payload the broker should hold on `topic` (unacknowledged when it is new).
    void set(const std::string &topic, const std::string &payload);
    // Publishes what the broker does not hold yet, when connected.
    void send_pending();
    // Starts a connection attempt (the client set up anew), or schedules the next one.
    void try_connect();
    // Topics not acknowledged by the broker.
    size_t unacked() const;
};

// Where earlier versions of the exporter kept a sensor's attributes (the reading's time), one
// message per reading; the discovery config takes them from the state now. Whatever an earlier
// version left there is cleared: an empty payload.
std::string old_attributes_topic(const mqtt_client &c, int sensor);

// The clients of one sink and what they share. start() reads the password and checks the TLS
// files (false with a message); attach() puts the clients' sockets into the loop, handed
// over by libmosquitto before each wait (add_fds, timeout_ms), and serviced after it when one
// fired, a time-out passed or soon() asked. Its destruction disconnects what is left.
struct mqtt_clients {
    mqtt_conf conf;
    std::string broker_name;  // "host:port", for messages
    std::string password;
    bool have_password = false;
    bool password_refused = false;  // a login was refused: read the password file again
    bool started = false;           // libmosquitto initialised for this group
    bool shutting_down = false;
    // Publishes that failed, and connections that failed or were lost (attempts refused, not
    // answered in time, broken off), all told: the sink's failures on /metrics.
    uint64_t failures = 0;
    double last_ack = 0;              // when the broker last acknowledged a message (monotonic)
    std::deque<mqtt_client> clients;  // a deque: the callbacks hold pointers to its elements

    explicit mqtt_clients(const mqtt_conf &c);
    mqtt_clients(const mqtt_clients &) = delete;
    mqtt_clients &operator=(const mqtt_clients &) = delete;
    ~mqtt_clients();
    bool start();
    // A new client of `device` under the client id `id`, its first attempt started.
    mqtt_client &add(const std::string &device, const std::string &id, bool forget);
    // Home Assistant's birth and last will: "online" there means it (re)started.
    std::string ha_status_topic() const { return conf.ha_prefix + "/status"; }
    // The password, from --mqtt-password-file or the environment (read_secret); false (with
    // a message) when the file cannot be read.
    bool read_password();
    void attach(event_loop &loop) { polled.attach(loop); }
    void detach() { polled.detach(); }
    // The clients are serviced in this pass (what a flush or the stop queued goes out).
    void soon() { polled.soon(); }
    bool pending() const;
    // Disconnects every client; returns the number of messages the broker did not acknowledge
    // (each device's count reported).
    size_t shutdown();

private:
    void add_fds(std::vector<pollfd> &fds);
    void service(const std::vector<pollfd> &fds);
    int timeout_ms() const;
    friend class polled_set;
    polled_set polled{this};
};

}  // namespace tx
