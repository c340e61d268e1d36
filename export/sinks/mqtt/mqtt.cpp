// The MQTT sink: what the broker should hold for each device (its availability, each sensor's
// retained state and, with Home Assistant's discovery, each sensor's config), handed to the
// device's client (client.h), which publishes it and keeps it until the broker acknowledged it.
#include <string>

#include "export.h"
#include "sinks/mqtt/client.h"

namespace tx {

namespace {

constexpr double shutdown_wait_s = 0.8;  // SIGTERM ends the exporter within a second
constexpr int silent_periods = 3;

class mqtt_publisher : public sink {
public:
    explicit mqtt_publisher(const mqtt_conf &c) : clients_(c) {}
    bool start() { return clients_.start(); }

    const char *name() const override { return "mqtt"; }
    void flush(const std::vector<const device_state *> &changed) override {
        for (const auto *d : changed) publish(*d);
        clients_.soon();
    }
    void attach(event_loop &loop) override { clients_.attach(loop); }
    void detach() override { clients_.detach(); }
    bool pending() const override { return clients_.pending(); }
    double progress() const override { return clients_.last_ack; }
    uint64_t failures() const override { return clients_.failures; }
    std::string status() const override;
    // The end begins: "offline" for every device. The loop then waits (at most
    // shutdown_wait_s) for the acknowledgements, reconnecting meanwhile if a retry falls due.
    double stop() override {
        for (auto &c : clients_.clients) {
            if (!c.usable) continue;
            c.set(c.base + "/availability", "offline");
            c.send_pending();
        }
        clients_.soon();
        return shutdown_wait_s;
    }
    // Messages that never reached the broker: a status of their own (the count is reported).
    int shutdown() override { return clients_.shutdown() > 0 ? 3 : 0; }

private:
    mqtt_clients clients_;

    mqtt_client &client_for(const std::string &device);
    void refresh(mqtt_client &c, const device_state &d) const;
    void publish(const device_state &d);
};

mqtt_client &mqtt_publisher::client_for(const std::string &device) {
    for (auto &c : clients_.clients)
        if (c.device == device) return c;
    const mqtt_conf &conf = clients_.conf;
    mqtt_client &c = clients_.add(device, mqtt_client_id(conf.prefix, conf.machine, device), false);
    c.try_connect();
    return c;
}

// What the broker should hold for the device now.
void mqtt_publisher::refresh(mqtt_client &c, const device_state &d) const {
    const mqtt_conf &conf = clients_.conf;
    // Offline while the device's state (the exporter's one rule) says no reading is coming.
    bool up = d.state == run_state::waiting || d.state == run_state::running;
    c.set(c.base + "/availability", up ? "online" : "offline");
    if (!d.have_reading) return;
    for (int s = 0; s < sensors; ++s) {
        // Whatever an earlier version left in the attributes topic is cleared once the sensor
        // has a value, at each connection.
        if (d.last.present[s] && !c.seen[s]) {
            c.seen[s] = true;
            c.topics[old_attributes_topic(c, s)] = retained{};
        }
        if (!c.seen[s]) continue;
        if (conf.ha_discovery) {
            ha_entity e{conf.prefix,     conf.machine,    c.device, s, silent_periods * c.period,
                        conf.sw_version, conf.support_url};
            e.name = d.settings.name[s];
            e.configuration_url = conf.configuration_url;
            e.ha_prefix = conf.ha_prefix;
            c.set(ha_config_topic(e), ha_config_payload(e));
        }
        c.set(c.base + "/sensor" + std::to_string(s), mqtt_state_payload(d.last, s));
    }
}

void mqtt_publisher::publish(const device_state &d) {
    if (!clients_.started) return;  // after its end
    mqtt_client &c = client_for(d.name);
    if (!c.usable) return;
    if (d.period.seconds() > 0) c.period = d.period.seconds();
    refresh(c, d);
    c.send_pending();
}

std::string mqtt_publisher::status() const {
    size_t total = 0, connected = 0;
    for (const auto &c : clients_.clients) {
        if (!c.usable) continue;
        ++total;
        if (c.state == link::connected) ++connected;
    }
    if (total == 0) return "";
    if (connected == total) return "MQTT connected";
    if (connected == 0) return "MQTT not connected";
    return "MQTT connected for " + std::to_string(connected) + " of " + std::to_string(total) +
           " devices";
}

}  // namespace

std::unique_ptr<sink> mqtt_sink(const mqtt_conf &c) {
    auto s = std::make_unique<mqtt_publisher>(c);
    if (!s->start()) return nullptr;
    return s;
}

}  // namespace tx
