// Prometheus' text exposition: the one writer of a family (# HELP, # TYPE, the samples), and
// the devices' families that the textfile and /metrics share.
#include "export.h"

namespace tx {

namespace {

// The families of the devices, each described once.
constexpr prom_family limit_low_celsius_family{
    "templog_limit_low_celsius", prom_type::gauge,
    "Lowest temperature the sensor should read (--limit)."};
constexpr prom_family limit_high_celsius_family{
    "templog_limit_high_celsius", prom_type::gauge,
    "Highest temperature the sensor should read (--limit)."};
constexpr prom_family sensor_info_family{"templog_sensor_info", prom_type::gauge,
                                         "The name of the sensor (--sensor-name)."};
constexpr prom_family temperature_celsius_family{
    "templog_temperature_celsius", prom_type::gauge,
    "Temperature of a sensor in the newest data line of the log."};
constexpr prom_family sensor_present_family{
    "templog_sensor_present", prom_type::gauge,
    "Whether the sensor had a value in the newest data line (1) or not (0)."};
constexpr prom_family last_reading_timestamp_seconds_family{
    "templog_last_reading_timestamp_seconds", prom_type::gauge,
    "Unix time of the newest data line of the log."};
constexpr prom_family run_ended_family{
    "templog_run_ended", prom_type::gauge,
    "Whether the followed run ended on a communication error (1) or not (0)."};
constexpr prom_family skipped_lines_total_family{
    "templog_skipped_lines_total", prom_type::counter,
    "Lines of the log that were neither data lines nor the end notice."};
constexpr prom_family run_stopped_family{
    "templog_run_stopped", prom_type::gauge,
    "Whether the logger let go of the followed run's log without an end notice (1): "
    "stopped, not stalled."};
constexpr prom_family poll_period_seconds_family{
    "templog_poll_period_seconds", prom_type::gauge,
    "Poll period of the device: the median interval between its newest data lines."};

// The limits and names of the sensors that have them, with the labels of the temperature
// series (device, sensor), so that a rule compares each series with its own limit.
void settings_text(std::string &out, const std::vector<const device_state *> &ds) {
    std::vector<prom_sample> low, high, info;
    for (const auto *d : ds)
        for (int s = 0; s < sensors; ++s) {
            std::string sensor = std::to_string(s);
            std::string labels = prom_labels({{"device", d->name}, {"sensor", sensor}});
            const sensor_limit &l = d->settings.limit[s];
            if (l.set && l.has_low) low.push_back({labels, l.low});
            if (l.set && l.has_high) high.push_back({labels, l.high});
            if (!d->settings.name[s].empty())
                info.push_back({labels + "," + prom_labels({{"name", d->settings.name[s]}}), "1"});
        }
    if (!low.empty()) prom_write(out, limit_low_celsius_family, low);
    if (!high.empty()) prom_write(out, limit_high_celsius_family, high);
    if (!info.empty()) prom_write(out, sensor_info_family, info);
}

}  // namespace

std::string prom_labels(std::initializer_list<std::pair<std::string_view, std::string_view>> l) {
    std::string out;
    for (const auto &[name, value] : l) {
        if (!out.empty()) out += ',';
        out += name;
        out += "=\"";
        out += prom_label_value(value);
        out += '"';
    }
    return out;
}

void prom_write(std::string &out, const prom_family &f, const std::vector<prom_sample> &samples) {
    std::string_view type = f.type == prom_type::counter ? "counter" : "gauge";
    out += "# HELP ";
    out += f.name;
    out += ' ';
    out += f.help;
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += type;
    out += '\n';
    for (const auto &s : samples) {
        out += f.name;
        if (!s.labels.empty()) {
            out += '{';
            out += s.labels;
            out += '}';
        }
        out += ' ';
        out += s.value;
        out += '\n';
    }
}

std::string textfile_name(std::string_view device) {
    return "templog-" + percent_escaped(device, percent_keep::utf8_text) + ".prom";
}

std::string textfile_text(const device_state &d) { return devices_text({&d}); }

std::string devices_text(const std::vector<const device_state *> &ds) {
    auto dev = [](const device_state *d) { return prom_labels({{"device", d->name}}); };
    auto sensor = [&](const device_state *d, int s) {
        std::string n = std::to_string(s);
        return prom_labels({{"device", d->name}, {"sensor", n}});
    };
    // One sample per device, in the order of `ds`.
    auto each = [&](auto value) {
        std::vector<prom_sample> out;
        for (const auto *d : ds) out.push_back({dev(d), value(d)});
        return out;
    };
    bool any_reading = false;
    for (const auto *d : ds) any_reading = any_reading || d->have_reading;
    std::string out;
    if (any_reading) {
        std::vector<prom_sample> temperature, present, last;
        for (const auto *d : ds)
            for (int s = 0; d->have_reading && s < sensors; ++s)
                if (d->last.present[s]) temperature.push_back({sensor(d, s), d->last.text[s]});
        for (const auto *d : ds)
            for (int s = 0; d->have_reading && s < sensors; ++s)
                present.push_back({sensor(d, s), d->last.present[s] ? "1" : "0"});
        for (const auto *d : ds)
            if (d->have_reading) last.push_back({dev(d), std::to_string(d->last.time)});
        prom_write(out, temperature_celsius_family, temperature);
        prom_write(out, sensor_present_family, present);
        prom_write(out, last_reading_timestamp_seconds_family, last);
    }
    prom_write(out, run_ended_family,
               each([](const device_state *d) { return d->run_ended ? "1" : "0"; }));
    prom_write(out, skipped_lines_total_family,
               each([](const device_state *d) { return std::to_string(d->skipped); }));
    // A run that ended on a communication error has templog_run_ended: it is not stopped.
    prom_write(out, run_stopped_family, each([](const device_state *d) {
                   return d->state == run_state::stopped ? "1" : "0";
               }));
    settings_text(out, ds);
    std::vector<prom_sample> period;
    for (const auto *d : ds)
        if (d->period.seconds() > 0)
            period.push_back({dev(d), std::to_string(d->period.seconds())});
    if (!period.empty()) prom_write(out, poll_period_seconds_family, period);
    return out;
}

}  // namespace tx
