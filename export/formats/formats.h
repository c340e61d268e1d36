// What the sinks write, made from a device's state: text made valid and names made safe for
// each target, the Prometheus exposition (textfile and /metrics), InfluxDB's line protocol,
// MQTT and Home Assistant payloads and topics, and JSON through nlohmann-json.
#pragma once

#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/device.h"

namespace tx {

// ---- Text made safe for each target (escape.cpp) ----
// One function per form. Each keeps what its target takes as it is and writes the rest in
// a form that keeps two different names apart; none fails.

// `v` with each byte that is not part of valid UTF-8 written as the four characters "\xHH"
// (lowercase hex), so that every sink is handed valid text and two names stay apart.
std::string valid_utf8(std::string_view v);
// A file's path or a device's name as a message shows it: valid_utf8, and control characters
// (C0, DEL) written "\xHH" too, so that no name can forge a line of the journal.
std::string shown(const std::string &path);
// A device's name as the HTTP API shows it: valid UTF-8, where a byte that is not stands as
// "\xHH" (valid_utf8), and a backslash that would read as such an escape stands as "\x5c", so
// that no two devices share a name: "bad" and the byte 0xff is "bad\xff", the literal
// "bad\xff" is "bad\x5cxff". Any other backslash stays: most names show as they are.
std::string api_name(std::string_view raw);
// The bytes that a "%HH" form (uppercase hex, '%' itself always written "%25") keeps.
enum class percent_keep {
    // Valid UTF-8 without C0 controls and DEL: a file name node_exporter shows in a label.
    utf8_text,
    // Printable ASCII without the space: a word of a line-oriented file (the positions file).
    ascii_word,
};
std::string percent_escaped(std::string_view v, percent_keep keep);
// The bytes a "%HH" form stands for (either form, either case of hex) into `out`; false, with
// `out` unspecified, at a '%' not followed by two hex digits.
bool percent_decoded(std::string_view text, std::string &out);
// A label value as the exposition format wants it: valid UTF-8, with backslash, double quote
// and line feed escaped (other control characters may stand as they are).
std::string prom_label_value(std::string_view v);
// A tag value in InfluxDB's line protocol (1.x and 2.x read it alike). Commas, equals signs
// and spaces get a backslash; a backslash of the value stays single, since InfluxDB takes a
// backslash as an escape only before one of those three and keeps it otherwise: a\b is
// written a\b, and a\,b is written a\\,b (its own backslash, then the escaped comma), which
// InfluxDB stores as a\,b. A backslash at the very end would escape the comma or space that
// ends the value, and no spelling of it survives, so it becomes '_'. Control characters (a
// newline ends the line) and bytes that are not UTF-8 (InfluxDB's JSON answers would carry
// them) become '_' too.
std::string influx_tag(std::string_view v);
// FNV-1a of `v` as 8 hex digits: tells apart two names that the same characters were replaced
// in.
std::string name_hash(std::string_view v);
// `v` with every byte but letters, digits, '_' and '-' replaced by '_' (a file name to
// download, the start of an MQTT client id).
std::string id_chars(std::string_view v);
// id_chars, and a name that needed a replacement gets "_" and its name_hash appended, so that
// "a.b" and "a_b" stay two ids: what an object id and a unique_id may hold.
std::string id_part(std::string_view v);
// A name as it may stand in one level of an MQTT topic: valid UTF-8 without control
// characters (C0, DEL, C1; libmosquitto refuses them), '+', '#' and '/'; a name that needed
// replacements ('_') ends in "-" and its name_hash, so that two names never share a topic.
std::string topic_part(std::string_view name);

// ---- Prometheus' text exposition (prometheus.cpp) ----
// The one writer of families: the textfile, /metrics and every sink's own part of it.

enum class prom_type { gauge, counter };
struct prom_family {
    std::string_view name;
    prom_type type;
    std::string_view help;
};
// One sample: its labels as prom_labels writes them ("" for none) and its value as written.
struct prom_sample {
    std::string labels;
    std::string value;
};
// `name="value",...` with each value written prom_label_value.
std::string prom_labels(std::initializer_list<std::pair<std::string_view, std::string_view>> l);
// Appends the family's "# HELP" and "# TYPE" lines, then each sample as "name{labels} value".
void prom_write(std::string &out, const prom_family &f, const std::vector<prom_sample> &samples);

// The textfile's name for a device: "templog-<device>.prom", the name written
// percent_escaped(utf8_text), so that node_exporter, which names the file in a label of its
// own, can read every name, and two names stay apart.
std::string textfile_name(std::string_view device);
// The node_exporter textfile for one device (the whole file).
std::string textfile_text(const device_state &d);
// The same families for several devices: each family's # HELP and # TYPE once, then the
// samples of every device (what /metrics serves).
std::string devices_text(const std::vector<const device_state *> &ds);

// ---- InfluxDB and MQTT (format.cpp) ----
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
