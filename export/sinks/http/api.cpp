// The HTTP sink's JSON API: /api/v1/devices from the exporter's device states, and the checks
// of the requests for /api/v1/readings and /api/v1/summary, whose answers the history worker
// writes (jobs.cpp).
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include "server.h"

namespace tx {

using json = nlohmann::ordered_json;

namespace {

double device_period(const device_state &d) { return static_cast<double>(d.period.seconds()); }

// The state the exporter holds for the device (run_state_of, on its one clock).
const char *device_status(const device_state &d) { return run_state_name(d.state); }

// Each value as the double the line parser read from the log's four decimals (the nearest one
// to them, which JSON writes back as the same digits).
json values_json(const reading &r) {
    json out = json::array();
    for (int s = 0; s < sensors; ++s)
        out.push_back(r.present[s] ? json(r.celsius[s]) : json(nullptr));
    return out;
}

}  // namespace

json period_json(double period) {
    if (period <= 0) return nullptr;
    return std::round(period * 10) / 10;
}

// The device that the API calls `name`, or null.
const device_state *http_server::device_named(std::string_view name) const {
    for (const auto &[raw, d] : *devices)
        if (api_name(raw) == name) return &d;
    return nullptr;
}

namespace {

// "sensor_names": [name or null, ...], "limits": [{"low":L,"high":H} or null, ...], an open
// end null; set on `out`.
void settings_json(json &out, const sensor_settings &st) {
    json names = json::array(), limits = json::array();
    for (int s = 0; s < sensors; ++s) {
        names.push_back(st.name[s].empty() ? json(nullptr) : json(valid_utf8(st.name[s])));
        const sensor_limit &l = st.limit[s];
        json limit = nullptr;
        if (l.set) {
            limit["low"] = l.has_low ? json_number(l.low) : json(nullptr);
            limit["high"] = l.has_high ? json_number(l.high) : json(nullptr);
        }
        limits.push_back(std::move(limit));
    }
    out["sensor_names"] = std::move(names);
    out["limits"] = std::move(limits);
}

}  // namespace

json device_json(const device_state &d) {
    json out;
    out["name"] = api_name(d.name);
    out["state"] = device_status(d);
    out["period_s"] = period_json(device_period(d));
    json last = nullptr;
    if (d.have_reading) {
        last["time"] = d.last.time;
        last["values"] = values_json(d.last);
    }
    out["last"] = std::move(last);
    out["run_start"] = d.run_start < 0 ? json(nullptr) : json(d.run_start);
    settings_json(out, d.settings);
    return out;
}

std::string state_event(const device_state &d) {
    return "event: state\ndata: " + json_text(device_json(d)) + "\n\n";
}

// The device's newest reading for the live clients, with its state.
std::string reading_event(const device_state &d) {
    json data;
    data["device"] = api_name(d.name);
    data["time"] = d.last.time;
    data["values"] = values_json(d.last);
    data["state"] = device_status(d);
    return "event: reading\ndata: " + json_text(data) + "\n\n";
}

MHD_Result http_server::serve_devices(MHD_Connection *c) {
    json list = json::array();
    for (const auto &[name, d] : *devices) list.push_back(device_json(d));
    json out;
    out["devices"] = std::move(list);
    out["host"] = valid_utf8(conf.host);
    return reply(c, MHD_HTTP_OK, json_text(out) + "\n", "application/json");
}

namespace {

// A query argument as Unix seconds; `fallback` when absent, false when not an integer.
bool time_argument(MHD_Connection *c, const char *key, int64_t fallback, int64_t &t) {
    const char *v = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, key);
    if (!v) {
        t = fallback;
        return true;
    }
    const char *end = v + strlen(v);
    auto res = std::from_chars(v, end, t);
    // Bounded far beyond any log (+-35000 years), so that no sum of two times can overflow.
    constexpr int64_t time_bound = int64_t{1} << 40;
    return res.ec == std::errc() && res.ptr == end && end != v && t > -time_bound && t < time_bound;
}

// The window a summary covers: ?window= 1h, 24h, 7d, 30d or seconds (a minute to 31 days);
// 0 when it is none of those.
int64_t summary_window(MHD_Connection *c) {
    constexpr std::pair<std::string_view, int64_t> names[] = {
        {"1h", 3600}, {"24h", 86400}, {"7d", 7 * 86400}, {"30d", 30 * 86400}};
    const char *v = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "window");
    if (!v) return 86400;
    for (const auto &[name, s] : names)
        if (name == v) return s;
    int64_t s = 0;
    const char *end = v + strlen(v);
    auto res = std::from_chars(v, end, s);
    if (res.ec != std::errc() || res.ptr != end || s < 60 || s > 31 * 86400) return 0;
    return s;
}

}  // namespace

// Checks the request and queues its job for the worker, the connection suspended meanwhile
// (a CSV download: its answer queued, the reader asks the worker for each block).
MHD_Result http_server::serve_readings(MHD_Connection *c, void **req_cls) {
    const char *device = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "device");
    if (!device) return error(c, MHD_HTTP_BAD_REQUEST, "no device given");
    const device_state *d = device_named(device);
    if (!d) return error(c, MHD_HTTP_NOT_FOUND, "no such device");
    int64_t until = 0, since = 0;
    if (!time_argument(c, "until", time(nullptr), until) ||
        !time_argument(c, "since", until - 86400, since) || since > until)
        return error(c, MHD_HTTP_BAD_REQUEST, "since and until: Unix seconds, since <= until");
    const char *format = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "format");
    if (format && strcmp(format, "csv") != 0 && strcmp(format, "json") != 0)
        return error(c, MHD_HTTP_BAD_REQUEST, "format: json or csv");
    bool csv = format && strcmp(format, "csv") == 0;
    MHD_Result refused = MHD_NO;
    history_job *taken = new_job(c, csv, refused);
    if (!taken) return refused;
    history_job &job = *taken;
    job.name = device;
    // With --run-files the one device's runs are named after it, not after the device.
    job.files = run_naming::given(conf.device, conf.run_files).files_of(d->name);
    job.picked = run_naming::given(conf.device, conf.run_files).picked;
    job.since = since;
    job.until = until;
    *req_cls = &job;
    if (csv) return serve_csv(c, job);
    queue_job(job);
    MHD_suspend_connection(c);
    return MHD_YES;
}

// /api/v1/summary: every device's state as /api/v1/devices gives it, the counts of each
// state, and a sparkline of the window per device (summary_points values a sensor). The
// states are taken here, on the loop, in one pass; the runs are sampled by the worker, which
// writes the answer out a block at a time (summary_writer).
MHD_Result http_server::serve_summary(MHD_Connection *c, void **req_cls) {
    int64_t window = summary_window(c);
    if (window <= 0)
        return error(c, MHD_HTTP_BAD_REQUEST, "window: 1h, 24h, 7d, 30d or 60 to 2678400 s");
    MHD_Result refused = MHD_NO;
    history_job *taken = new_job(c, false, refused);
    if (!taken) return refused;
    history_job &job = *taken;
    job.summary = true;
    job.until = time(nullptr);
    job.since = job.until - window + 1;
    std::vector<json> list;
    std::vector<std::string> files;
    json counts;
    for (const char *state : {"running", "stale", "stopped", "ended", "waiting"}) counts[state] = 0;
    const run_naming naming = run_naming::given(conf.device, conf.run_files);
    for (const auto &[name, d] : *devices) {
        json one = device_json(d);
        json &n = counts[one["state"].get<std::string>()];
        n = n.get<int>() + 1;
        list.push_back(std::move(one));
        files.push_back(naming.files_of(d.name));
    }
    json head;
    head["host"] = valid_utf8(conf.host);
    head["since"] = job.since;
    head["until"] = job.until;
    head["spark_points"] = summary_points(list.size());
    head["counts"] = counts;
    job.summary_answer =
        std::make_unique<summary_writer>(std::move(head), std::move(list), std::move(files),
                                         naming.picked, conf.inputs, job.since, job.until, &ranges);
    job.done = true;
    *req_cls = &job;
    MHD_Response *r =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, csv_read, &job, nullptr);
    if (!r) return MHD_NO;
    add_headers(r, "application/json", "no-store");
    return queue(c, MHD_HTTP_OK, r);
}

}  // namespace tx
