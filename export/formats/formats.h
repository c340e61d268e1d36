// What the sinks write, made from a device's state: text made valid and names made safe for
// each target, the Prometheus exposition (textfile and /metrics), InfluxDB's line protocol,
// MQTT and Home Assistant payloads and topics, and JSON through nlohmann-json.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/device.h"

namespace tx {

// `v` with each byte that is not part of valid UTF-8 written as the four characters "\xHH"
// (lowercase hex), so that every sink is handed valid text and two names stay apart.
std::string valid_utf8(std::string_view v);

// The textfile's name for a device: "templog-<device>.prom", where bytes of the name that
// are not valid UTF-8, control characters and '%' are written "%HH", so that node_exporter,
// which names the file in a label of its own, can read every name, and two names stay apart.
std::string textfile_name(std::string_view device);
// The node_exporter textfile for one device (the whole file).
std::string textfile_text(const device_state &d);
// The same families for several devices: each family's # HELP and # TYPE once, then the
// samples of every device (what /metrics serves).
std::string devices_text(const std::vector<const device_state *> &ds);
// The unit of the time stamps in InfluxDB lines (the write URL's precision=).
enum class influx_precision { s, ms, us, ns };
// One InfluxDB line per sensor with a value, each ending in '\n': measurement templog, tags
// device, host and sensor, field temperature.
std::string influx_lines(const std::string &host, const std::string &device, const reading &r,
                         influx_precision p = influx_precision::ns);
// The retained state payload of one sensor: {"time":T,"temperature":V}, V null without value.
std::string mqtt_state_payload(const reading &r, int sensor);
// What Home Assistant makes of a state payload as the entity's attributes (its config's
// json_attributes_template): {"time":"2026-12-20T10:15:00Z"}, the reading's time in ISO 8601
// (UTC), shown beside the value.
inline constexpr const char *ha_attributes_template =
    "{{ {\"time\": value_json.time | timestamp_custom('%Y-%m-%dT%H:%M:%SZ', false)} | tojson }}";
// A name as it may stand in one level of an MQTT topic: valid UTF-8 without control
// characters, '+', '#' and '/'; a name that needed replacements ('_') ends in "-" and a hash
// of the original, so that two names never share a topic.
std::string topic_part(std::string_view name);
// "<prefix>/<host>/<device>": the topics of one device on one machine.
std::string mqtt_base_topic(const std::string &prefix, const std::string &host,
                            const std::string &device);
// "templog-export-<prefix>-<host>-<device>" in letters, digits, '-' and '_', at most 64
// characters (a hash of the whole at the end when it had to be changed).
std::string mqtt_client_id(const std::string &prefix, const std::string &host,
                           const std::string &device);
// One Home Assistant sensor entity: sensor N of a device on a host.
struct ha_entity {
    std::string prefix, host, device;
    int sensor = 0;
    int64_t expire_after_s = 0;  // 0: not given
    std::string sw_version;
    std::string support_url;                  // empty: not given
    std::string name{};                       // the entity's name; empty: "Sensor N"
    std::string configuration_url{};          // the device's page; empty: not given
    std::string ha_prefix = "homeassistant";  // Home Assistant's discovery prefix
};
// "<prefix>_<host>_<device>_sensorN" in [A-Za-z0-9_-]: the unique_id and the config topic's id.
std::string ha_object_id(const ha_entity &e);
// Home Assistant's link to the device's page: `public_url` when given, else "http://ADDR:PORT/"
// ("https://" with `tls`) of the first listening address that others can reach (not a loopback
// or wildcard one); "" for none.
std::string ha_configuration_url(const std::string &public_url,
                                 const std::vector<std::string> &listen, bool tls = false);
// The discovery config topic and payload of one sensor: "<ha_prefix>/sensor/<id>/config".
std::string ha_config_topic(const ha_entity &e);
std::string ha_config_payload(const ha_entity &e);

// ---- JSON (format.cpp) ----
// Every JSON payload (discovery, the MQTT state and attributes, the HTTP API and its events)
// is built as an nlohmann::ordered_json, whose objects keep their keys in the order they were
// set, and written with json_text. A name goes in as valid UTF-8 (valid_utf8), so that two
// names stay apart and nothing is lost to a replacement.

// `j` as compact JSON text, with its control characters escaped. A byte that is not UTF-8,
// which no caller puts in, would be written as U+FFFD: never an exception.
std::string json_text(const nlohmann::ordered_json &j);
// A plain decimal number as the log or an option writes it ("21.5085", "-30", "8.5"): an
// integer without a point, otherwise the double nearest to it, which JSON text reads back as
// the same double (21.5085 stays 21.5085, 21.5000 is written 21.5); null when it is no number.
nlohmann::ordered_json json_number(std::string_view text);

}  // namespace tx
