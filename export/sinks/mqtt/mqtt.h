// The MQTT sink: a libmosquitto client per device in the one loop, retained states and Home
// Assistant's discovery; and --forget, which clears what it published.
//
// Principles of operation: each sink object owns all it keeps (its configuration and password,
// its clients, their topics, its counts), so that two of them (two prefixes, or a --forget
// beside a running sink) live in one process without touching each other. client.h/.cpp hold
// the clients and their connections (made, refused, lost, retried), mqtt.cpp what the broker
// should hold for each device, forget.cpp the --forget run.
#pragma once

#include <string>

#include "sinks/sink.h"

namespace tx {

struct mqtt_conf {
    std::string host;
    int port = 1883;
    std::string prefix = "templog";
    std::string machine;  // --host: this machine's name in topics, ids and discovery
    bool ha_discovery = false;
    int keepalive_s = 60;
    std::string user;           // empty: no login
    std::string password_file;  // empty: the environment's TEMPLOG_EXPORT_MQTT_PASSWORD
    bool tls = false;
    std::string cafile, capath, certfile, keyfile;
    std::string sw_version, support_url;      // for Home Assistant's device and origin blocks
    std::string ha_prefix = "homeassistant";  // discovery under it, its birth on PREFIX/status
    std::string configuration_url;            // the device page's link; empty: none
    settings_table settings;                  // the entity names
};
// The MQTT sink: null (with a message) when the password or a TLS file cannot be
// read. A client of its own per device, since each device has its own availability topic and
// last will; its sockets join the loop's poll, with reading, writing, keep-alive, reconnects,
// a connection attempt that takes too long; the availability is the device state's (offline
// unless waiting or running). The newest payload of each retained topic is kept until the
// broker has acknowledged it, and sent again on the next connection (pending until then).
// Its end publishes "offline", gives the loop 0.8 s for the acknowledgements and disconnects;
// status 3 when messages were not acknowledged (each device's count reported). A failure: a
// publish, or a connection attempt or connection, that failed. Its status: "MQTT connected", "MQTT
// not connected", "MQTT connected for 1 of 2 devices".
std::unique_ptr<sink> mqtt_sink(const mqtt_conf &c);
// --forget: clears every retained topic the exporter publishes for `device` on this host (its
// discovery configs, states, attributes and availability), so that Home Assistant removes its
// entities; pending until the broker acknowledged them all, which the loop waits for at most
// `wait_s` (set here). Its end: status 3 when topics were not acknowledged, 1 when the broker
// held none of them.
std::unique_ptr<sink> mqtt_forget_sink(const mqtt_conf &c, const std::string &device,
                                       double &wait_s);

}  // namespace tx
