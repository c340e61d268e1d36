// --forget: a sink of one MQTT client that clears every retained topic the exporter publishes
// for one device on this host, and tells what the broker held of it.
#include <string>

#include "export.h"
#include "sinks/mqtt/client.h"

namespace tx {

namespace {

constexpr double forget_wait_s = 10;

class forget_sink : public sink {
public:
    explicit forget_sink(const mqtt_conf &c) : clients_(c) {}
    bool start(const std::string &device);

    const char *name() const override { return "mqtt"; }
    void attach(event_loop &loop) override { clients_.attach(loop); }
    void detach() override { clients_.detach(); }
    bool pending() const override { return c_->usable && clients_.pending(); }
    double progress() const override { return clients_.last_ack; }
    uint64_t failures() const override { return clients_.failures; }
    int shutdown() override {
        int s = status_of_run();
        clients_.shutdown();
        return s;
    }

private:
    mqtt_clients clients_;
    mqtt_client *c_ = nullptr;  // the one client, in clients_

    int status_of_run() const;
};

// Starts clearing every retained topic the exporter publishes for `device` on this host;
// the loop then waits for the broker's acknowledgements (at most forget_wait_s).
bool forget_sink::start(const std::string &device) {
    if (!clients_.start()) return false;
    const mqtt_conf &conf = clients_.conf;
    // An id of its own: an exporter still running under the usual id is not knocked off.
    mqtt_client &c =
        clients_.add(device, mqtt_client_id(conf.prefix + "-forget", conf.machine, device), true);
    // An empty retained message deletes the topic's retained one; an empty config removes the
    // entity from Home Assistant, and the device with its last entity.
    std::vector<std::string> topics = {c.base + "/availability"};
    for (int s = 0; s < sensors; ++s) {
        ha_entity e{conf.prefix, conf.machine, device, s, 0, "", ""};
        e.ha_prefix = conf.ha_prefix;
        topics.push_back(ha_config_topic(e));
        topics.push_back(c.base + "/sensor" + std::to_string(s));
        topics.push_back(old_attributes_topic(c, s));
    }
    for (const auto &t : topics) c.topics[t] = retained{};
    c.try_connect();
    c_ = &c;
    return true;
}

// The status of a --forget run, with what it did said: 3 when the broker did not acknowledge
// every clear (or the client could not be set up), 1 when the broker held nothing of the device
// (a misspelt name, or one cleared before), 0 when what it held is cleared.
int forget_sink::status_of_run() const {
    const mqtt_client &c = *c_;
    size_t left = c.usable ? c.unacked() : c.topics.size();
    if (left > 0) return 3;
    const std::string &broker = clients_.broker_name;
    if (c.found.empty()) {
        warn("the MQTT broker " + broker + " held no retained topic of " + shown(c.device) +
             " on " + clients_.conf.machine + ": nothing to clear");
        return 1;
    }
    warn("cleared the " + std::to_string(c.found.size()) + " retained topics of " +
         shown(c.device) + " on " + broker);
    return 0;
}

}  // namespace

std::unique_ptr<sink> mqtt_forget_sink(const mqtt_conf &c, const std::string &device,
                                       double &wait_s) {
    auto s = std::make_unique<forget_sink>(c);
    if (!s->start(device)) return nullptr;
    wait_s = forget_wait_s;
    return s;
}

}  // namespace tx
