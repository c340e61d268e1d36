// The state of one device, held once by the exporter and read by every sink and the page: its
// newest reading, the period the data shows, the settings people gave it (--sensor-name,
// --limit), and the one rule of what its run is doing (waiting, running, stale, stopped,
// ended), with the watching of the loggers' locks that tells stopped from stalled.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "logs/logs.h"

namespace tx {

// A sensor's limits from --limit: either end may be open.
struct sensor_limit {
    bool set = false;  // a --limit names the sensor
    bool has_low = false, has_high = false;
    // As given ("-30", "8.5"): a plain decimal number, which the exposition format takes
    // unchanged and JSON as the same number (json_number).
    std::string low, high;
};
// What the administrator said of a device's sensors (--sensor-name, --limit).
struct sensor_settings {
    std::array<std::string, sensors> name;  // empty: none given
    std::array<sensor_limit, sensors> limit;
};
// The settings of each device, by the device's name as the sinks show it.
using settings_table = std::map<std::string, sensor_settings>;

// "DEVICE:N=VALUE" (--sensor-name, --limit): the device, the sensor (0 or 1) and the value,
// split at the first ":N=" so that a value may hold ':' and '='. Returns why `arg` is not one,
// "" when it is.
std::string parse_sensor_option(std::string_view arg, std::string &device, int &sensor,
                                std::string &value);
// "LOW..HIGH", "LOW.." or "..HIGH" into `l`; why it is not one, "" when it is.
std::string parse_limit(std::string_view text, sensor_limit &l);
// Why `name` cannot name a sensor (empty, a control character, not UTF-8, too long), "" when
// it can.
std::string sensor_name_problem(std::string_view name);

// What a device's run is doing, as every sink and the page says it (device.cpp): no reading
// yet; readings coming; none for three poll periods while its logger holds its log (stalled);
// its log no longer held by a logger, without an end notice (stopped, whenever the exporter
// started); the end notice read.
enum class run_state { waiting, running, stale, stopped, ended };

// The state of one device, held once by the exporter and read by every sink and the page.
struct device_state {
    std::string name;
    bool have_reading = false;
    reading last;
    period_estimate period;  // of the run followed now
    bool run_ended = false;
    uint64_t skipped = 0;
    sensor_settings settings;
    // The run followed now: its file, and the time of its first reading (-1 before one).
    std::string run_path;
    int64_t run_start = -1;
    // The looks in a row (lock_watch) that found the run's log without templog's exclusive
    // flock, which it holds while it runs; starts afresh with a run.
    int free_looks = 0;
    // The state as update_state last set it: what every sink shows.
    run_state state = run_state::waiting;
};

// "waiting", "running", "stale", "stopped", "ended": as the API and the page name them.
const char *run_state_name(run_state s);
// The one rule: the state of `d` at the Unix time `now` (the wall clock, against which the
// readings' own times are read). Stale: no reading for three periods (a period known).
run_state run_state_of(const device_state &d, int64_t now);
// Sets d.state to run_state_of(d, now); whether it changed.
bool update_state(device_state &d, int64_t now);
// The Unix time at which the newest reading turns stale; 0 while no period is known.
int64_t stale_at(const device_state &d);
// Milliseconds until the first running device turns stale, -1 for none.
int next_stale_ms(const std::map<std::string, device_state> &devices);
// Looks at /proc/locks (at most every 2 s; `now` monotonic) for each followed run that has
// not ended, and counts the looks that found its log free (free_looks). Without /proc/locks
// nothing is counted: no device shows as stopped.
struct lock_watch {
    double next_check = 0;
    void check(std::map<std::string, device_state> &devices, double now);
    // Until the next look, -1 while no run is watched.
    int timeout_ms(const std::map<std::string, device_state> &devices) const;
};

}  // namespace tx
