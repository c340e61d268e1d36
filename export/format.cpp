// The line parser and the formats the sinks write: node_exporter's textfile, InfluxDB's line
// protocol, the MQTT payloads and Home Assistant's discovery configs. Pure functions, no I/O.
#include <charconv>
#include <cstdio>

#include "export.h"

namespace tx {

namespace {

// "-?[0-9]{1,digits}" at the start of `s`; returns its length, 0 if there is none.
size_t integer_length(std::string_view s, size_t digits) {
    size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
    size_t start = i;
    while (i < s.size() && i - start < digits + 1 && s[i] >= '0' && s[i] <= '9') ++i;
    size_t n = i - start;
    return (n == 0 || n > digits) ? 0 : i;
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

std::string prom_label(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// The length of the valid UTF-8 sequence at the start of `s` (1 to 4), 0 when it is not one
// (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut off).
size_t utf8_length(std::string_view s) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = byte(0);
    if (c < 0x80) return 1;
    size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (n == 0 || c > 0xf4 || s.size() < n) return 0;
    for (size_t i = 1; i < n; ++i)
        if ((byte(i) & 0xc0) != 0x80) return 0;
    if (c == 0xe0 && byte(1) < 0xa0) return 0;   // overlong
    if (c == 0xed && byte(1) >= 0xa0) return 0;  // UTF-16 surrogates
    if (c == 0xf0 && byte(1) < 0x90) return 0;   // overlong
    if (c == 0xf4 && byte(1) >= 0x90) return 0;  // beyond U+10FFFF
    return n;
}

// A tag value in InfluxDB's line protocol (1.x and 2.x read it alike). Commas, equals signs
// and spaces get a backslash; a backslash of the value stays single, since InfluxDB takes a
// backslash as an escape only before one of those three and keeps it otherwise: a\b is
// written a\b, and a\,b is written a\\,b (its own backslash, then the escaped comma), which
// InfluxDB stores as a\,b. A backslash at the very end would escape the comma or space that
// ends the value, and no spelling of it survives, so it becomes '_'. Control characters (a
// newline ends the line) and bytes that are not UTF-8 (InfluxDB's JSON answers would carry
// them) become '_' too.
std::string influx_tag(std::string_view v) {
    std::string out;
    for (size_t i = 0; i < v.size();) {
        unsigned char c = static_cast<unsigned char>(v[i]);
        size_t n = utf8_length(v.substr(i));
        if (n == 0 || c < 0x20 || c == 0x7f || (c == '\\' && i + 1 == v.size())) {
            out += '_';
            i += n == 0 ? 1 : n;
            continue;
        }
        if (c == ',' || c == '=' || c == ' ') out += '\\';
        out.append(v.substr(i, n));
        i += n;
    }
    return out;
}

std::string json_string(std::string_view v) {
    std::string out = "\"";
    for (unsigned char c : v) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Letters, digits, '_' and '-' only: what an object id and a unique_id may hold.
std::string id_part(std::string_view v) {
    std::string out;
    for (char c : v) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        out += ok ? c : '_';
    }
    return out;
}

void family(std::string &out, const char *name, const char *type, const char *help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

}  // namespace

std::string topic_part(std::string_view v) {
    std::string out;
    for (unsigned char c : v) out += (c == '+' || c == '#' || c == '/' || c < 0x20) ? '_' : c;
    return out;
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
    if (integer_length(t, 18) != t.size()) return line_kind::skipped;
    reading out;
    std::from_chars(t.data(), t.data() + t.size(), out.time);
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

bool is_run_file(std::string_view n) {
    // <device>-YYYYmmdd-HHMMSS.log: 20 characters after the device name.
    constexpr std::string_view shape = "-dddddddd-dddddd.log";
    if (n.size() <= shape.size()) return false;
    std::string_view tail = n.substr(n.size() - shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
        bool digit = tail[i] >= '0' && tail[i] <= '9';
        if (shape[i] == 'd' ? !digit : tail[i] != shape[i]) return false;
    }
    return true;
}

std::string device_of_file(std::string_view n) {
    if (is_run_file(n)) return std::string(n.substr(0, n.size() - 20));
    if (n.size() > 4 && n.substr(n.size() - 4) == ".log")
        return std::string(n.substr(0, n.size() - 4));
    return std::string(n);
}

std::string textfile_text(const device_state &d) {
    std::string dev = "device=\"" + prom_label(d.name) + "\"";
    std::string out;
    if (d.have_reading) {
        family(out, "templog_temperature_celsius", "gauge",
               "Temperature of a sensor in the newest data line of the log.");
        for (int s = 0; s < sensors; ++s)
            if (d.last.present[s])
                out += "templog_temperature_celsius{" + dev + ",sensor=\"" + std::to_string(s) +
                       "\"} " + d.last.text[s] + "\n";
        family(out, "templog_sensor_present", "gauge",
               "Whether the sensor had a value in the newest data line (1) or not (0).");
        for (int s = 0; s < sensors; ++s)
            out += "templog_sensor_present{" + dev + ",sensor=\"" + std::to_string(s) + "\"} " +
                   (d.last.present[s] ? "1" : "0") + "\n";
        family(out, "templog_last_reading_timestamp_seconds", "gauge",
               "Unix time of the newest data line of the log.");
        out += "templog_last_reading_timestamp_seconds{" + dev + "} " +
               std::to_string(d.last.time) + "\n";
    }
    family(out, "templog_run_ended", "gauge",
           "Whether the followed run ended on a communication error (1) or not (0).");
    out += "templog_run_ended{" + dev + "} " + (d.run_ended ? "1" : "0") + "\n";
    family(out, "templog_skipped_lines_total", "counter",
           "Lines of the log that were neither data lines nor the end notice.");
    out += "templog_skipped_lines_total{" + dev + "} " + std::to_string(d.skipped) + "\n";
    return out;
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
    return "{\"time\":" + std::to_string(r.time) +
           ",\"temperature\":" + (r.present[sensor] ? r.text[sensor] : "null") + "}";
}

std::string ha_config_topic(const std::string &prefix, const std::string &device, int sensor) {
    return "homeassistant/sensor/" + id_part(prefix) + "_" + id_part(device) + "_sensor" +
           std::to_string(sensor) + "/config";
}

std::string ha_config_payload(const std::string &prefix, const std::string &device, int sensor) {
    std::string n = std::to_string(sensor);
    std::string base = prefix + "/" + topic_part(device);
    std::string id = id_part(prefix) + "_" + id_part(device);
    return "{\"name\":" + json_string(device + " sensor " + n) +
           ",\"unique_id\":" + json_string(id + "_sensor" + n) +
           ",\"object_id\":" + json_string(id + "_sensor" + n) +
           ",\"device_class\":\"temperature\",\"unit_of_measurement\":\"\u00b0C\""
           ",\"state_class\":\"measurement\""
           ",\"state_topic\":" +
           json_string(base + "/sensor" + n) +
           ",\"value_template\":\"{{ value_json.temperature }}\""
           ",\"availability_topic\":" +
           json_string(base + "/availability") + ",\"device\":{\"identifiers\":[" +
           json_string(id) + "],\"name\":" + json_string("templog " + device) +
           ",\"manufacturer\":\"templog\"}}";
}

}  // namespace tx
