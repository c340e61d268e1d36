// The line parser and the formats the sinks write beside Prometheus' (prometheus.cpp):
// InfluxDB's line protocol, the MQTT payloads and Home Assistant's discovery configs, the
// options' values (--limit, --sensor-name) and JSON. Pure functions, no I/O.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "export.h"

namespace tx {

namespace {

using json = nlohmann::ordered_json;

// The latest time a data line may carry: one whose nanosecond stamp (InfluxDB's) still fits in
// a signed 64-bit integer. templog writes ten digits now; this bound lasts until the year 2262.
constexpr int64_t max_time_s = INT64_MAX / 1000000000;

// "-?(0|[1-9][0-9]{0,digits-1})" at the start of `s`, as printf's %ld and %.4f write a number:
// returns its length, 0 if there is none. A leading zero ("021.5085") is refused: templog
// never writes one, so such a line is no data line.
size_t integer_length(std::string_view s, size_t digits) {
    size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
    size_t start = i;
    while (i < s.size() && i - start < digits + 1 && s[i] >= '0' && s[i] <= '9') ++i;
    size_t n = i - start;
    if (n == 0 || n > digits || (n > 1 && s[start] == '0')) return 0;
    return i;
}

// One value as templog writes it with "%.4f": digits, a point, exactly four decimals.
bool parse_value(std::string_view s, double &v) {
    size_t i = integer_length(s, 6);
    if (i == 0 || s.size() != i + 5 || s[i] != '.') return false;
    for (size_t k = i + 1; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') return false;
    auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

// Home Assistant's entity ids hold only [a-z0-9_]: sensor.templog_freezer_pc_ttyusb0_sensor0.
std::string lower(std::string v) {
    for (char &c : v) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '-') c = '_';
    }
    return v;
}

// The device name Home Assistant shows: "templog freezer"; a kernel port name repeats on every
// machine, so "templog ttyUSB0 on labpc" tells two hosts' ports apart.
std::string ha_device_name(const ha_entity &e) {
    std::string name = "templog " + e.device;
    if (e.device.rfind("tty", 0) == 0) name += " on " + e.host;
    return name;
}

// A plain decimal number as JSON and the exposition format both take it: "-30", "8.5", at
// most four decimals as the log writes them.
bool plain_number(std::string_view v) {
    size_t i = integer_length(v, 6);
    if (i == 0) return false;
    if (i == v.size()) return true;
    if (v[i] != '.' || i + 1 == v.size() || v.size() - i - 1 > 4) return false;
    for (size_t k = i + 1; k < v.size(); ++k)
        if (v[k] < '0' || v[k] > '9') return false;
    return true;
}

}  // namespace

std::string parse_sensor_option(std::string_view arg, std::string &device, int &sensor,
                                std::string &value) {
    for (size_t i = 1; i + 2 < arg.size(); ++i) {
        if (arg[i] != ':' || (arg[i + 1] != '0' && arg[i + 1] != '1') || arg[i + 2] != '=')
            continue;
        device = std::string(arg.substr(0, i));
        sensor = arg[i + 1] - '0';
        value = std::string(arg.substr(i + 3));
        if (value.empty()) return "nothing after '=' in '" + valid_utf8(arg) + "'";
        return "";
    }
    return "not DEVICE:N=VALUE with N 0 or 1: '" + valid_utf8(arg) + "'";
}

std::string parse_limit(std::string_view text, sensor_limit &l) {
    size_t dots = text.find("..");
    std::string shown = "'" + valid_utf8(text) + "'";
    if (dots == std::string_view::npos) return "not LOW..HIGH: " + shown;
    std::string_view low = text.substr(0, dots), high = text.substr(dots + 2);
    if (low.empty() && high.empty()) return "neither LOW nor HIGH in " + shown;
    if ((!low.empty() && !plain_number(low)) || (!high.empty() && !plain_number(high)))
        return "not a temperature (such as -18 or 4.5) in " + shown;
    sensor_limit out;
    out.set = true;
    out.has_low = !low.empty();
    out.has_high = !high.empty();
    out.low = std::string(low);
    out.high = std::string(high);
    double lo = 0, hi = 0;
    std::from_chars(low.data(), low.data() + low.size(), lo);
    std::from_chars(high.data(), high.data() + high.size(), hi);
    if (out.has_low && out.has_high && lo > hi) return "LOW above HIGH in " + shown;
    l = out;
    return "";
}

std::string sensor_name_problem(std::string_view name) {
    if (name.empty()) return "an empty sensor name";
    if (name.size() > 64) return "a sensor name longer than 64 bytes";
    if (valid_utf8(name) != name) return "a sensor name that is not UTF-8";
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return "a control character in a sensor name";
    return "";
}

std::string json_text(const nlohmann::ordered_json &j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

nlohmann::ordered_json json_number(std::string_view text) {
    const char *end = text.data() + text.size();
    if (text.find('.') == std::string_view::npos) {
        int64_t i = 0;
        auto res = std::from_chars(text.data(), end, i);
        if (res.ec == std::errc() && res.ptr == end) return i;
    } else {
        double d = 0;
        auto res = std::from_chars(text.data(), end, d);
        if (res.ec == std::errc() && res.ptr == end) return d;
    }
    return nullptr;
}

std::string mqtt_base_topic(const std::string &prefix, const std::string &host,
                            const std::string &device) {
    return prefix + "/" + topic_part(host) + "/" + topic_part(device);
}

std::string mqtt_client_id(const std::string &prefix, const std::string &host,
                           const std::string &device) {
    // Brokers take long ids (mosquitto up to 65535 bytes); MQTT 3.1.1 only promises 23
    // characters of [0-9a-zA-Z]. Letters, digits, '-' and '_' within 64 characters serve every
    // broker in use; an id that had to be shortened or changed ends in a hash of the whole.
    std::string raw = "templog-export-" + prefix + "-" + host + "-" + device;
    std::string out = id_chars(raw);
    constexpr size_t max_id = 64;
    if (out == raw && out.size() <= max_id) return out;
    return out.substr(0, max_id - 9) + "-" + name_hash(raw);
}

line_kind parse_line(std::string_view line, reading &r) {
    if (line.empty()) return line_kind::blank;
    if (line == end_notice) return line_kind::notice;
    size_t tab1 = line.find('\t');
    if (tab1 == std::string_view::npos) return line_kind::skipped;
    size_t tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) return line_kind::skipped;
    std::string_view t = line.substr(0, tab1);
    std::array<std::string_view, sensors> v = {line.substr(tab1 + 1, tab2 - tab1 - 1),
                                               line.substr(tab2 + 1)};
    if (integer_length(t, 10) != t.size() || t == "-0") return line_kind::skipped;
    reading out;
    std::from_chars(t.data(), t.data() + t.size(), out.time);
    if (out.time > max_time_s || out.time < -max_time_s) return line_kind::skipped;
    for (int s = 0; s < sensors; ++s) {
        double value = 0;
        if (!parse_value(v[s], value)) return line_kind::skipped;
        out.present[s] = v[s] != no_value;
        out.celsius[s] = out.present[s] ? value : 0;
        out.text[s] = out.present[s] ? std::string(v[s]) : std::string();
    }
    r = std::move(out);
    return line_kind::data;
}

std::string influx_lines(const std::string &host, const std::string &device, const reading &r,
                         influx_precision p) {
    // The log's times are whole seconds: the finer precisions only append zeros.
    constexpr std::array<std::string_view, 4> zeros = {"", "000", "000000", "000000000"};
    std::string_view z = zeros[static_cast<size_t>(p)];
    std::string tags = "templog,device=" + influx_tag(device) + ",host=" + influx_tag(host);
    std::string out;
    for (int s = 0; s < sensors; ++s)
        if (r.present[s]) {
            out += tags + ",sensor=" + std::to_string(s) + " temperature=" + r.text[s] + " " +
                   std::to_string(r.time);
            out += z;
            out += '\n';
        }
    return out;
}

std::string mqtt_state_payload(const reading &r, int sensor) {
    json out;
    out["time"] = r.time;
    // The double the line parser read from the log's four decimals.
    out["temperature"] = r.present[sensor] ? json(r.celsius[sensor]) : json(nullptr);
    return json_text(out);
}

std::string ha_configuration_url(const std::string &public_url,
                                 const std::vector<std::string> &listen, bool tls) {
    if (!public_url.empty()) return public_url;
    for (const auto &addr : listen) {
        std::string host = addr.substr(0, addr.rfind(':'));
        bool local = host.rfind("127.", 0) == 0 || host == "0.0.0.0" || host == "[::1]" ||
                     host == "[::]" || host == "[0:0:0:0:0:0:0:1]" || host == "[0:0:0:0:0:0:0:0]" ||
                     host.rfind("[::ffff:127.", 0) == 0;
        if (!local) return (tls ? "https://" : "http://") + addr + "/";
    }
    return "";
}

std::string ha_config_topic(const ha_entity &e) {
    return e.ha_prefix + "/sensor/" + ha_object_id(e) + "/config";
}

std::string ha_object_id(const ha_entity &e) {
    return id_part(e.prefix) + "_" + id_part(e.host) + "_" + id_part(e.device) + "_sensor" +
           std::to_string(e.sensor);
}

std::string ha_config_payload(const ha_entity &e) {
    // The ids are letters, digits, '_' and '-' (id_part); the rest is made valid UTF-8.
    std::string n = std::to_string(e.sensor);
    std::string base = mqtt_base_topic(e.prefix, e.host, e.device);
    std::string id = ha_object_id(e);
    std::string device_id = id_part(e.prefix) + "_" + id_part(e.host) + "_" + id_part(e.device);
    json out;
    out["name"] = valid_utf8(e.name.empty() ? "Sensor " + n : e.name);
    out["unique_id"] = id;
    out["default_entity_id"] = "sensor." + lower(id);
    out["device_class"] = "temperature";
    out["unit_of_measurement"] = "\u00b0C";
    out["state_class"] = "measurement";
    out["suggested_display_precision"] = 1;
    out["state_topic"] = valid_utf8(base + "/sensor" + n);
    out["qos"] = 1;
    out["value_template"] = "{{ value_json.temperature }}";
    // The reading's time beside the value, in ISO 8601 (UTC), taken by Home Assistant from the
    // state itself: one message per sensor and reading, no attributes topic of its own.
    out["json_attributes_topic"] = out["state_topic"];
    out["json_attributes_template"] = ha_attributes_template;
    out["availability_topic"] = valid_utf8(base + "/availability");
    if (e.expire_after_s > 0) out["expire_after"] = e.expire_after_s;
    json device;
    device["identifiers"] = json::array({device_id});
    device["name"] = valid_utf8(ha_device_name(e));
    device["manufacturer"] = "templog";
    device["model"] = "templog temperature logger";
    device["sw_version"] = valid_utf8(e.sw_version);
    if (!e.configuration_url.empty()) device["configuration_url"] = valid_utf8(e.configuration_url);
    out["device"] = std::move(device);
    json origin;
    origin["name"] = "templog-export";
    origin["sw_version"] = valid_utf8(e.sw_version);
    if (!e.support_url.empty()) origin["support_url"] = valid_utf8(e.support_url);
    out["origin"] = std::move(origin);
    return json_text(out);
}

}  // namespace tx
