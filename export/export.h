// templog-export: follows templog's log files and hands each data line on to the monitoring
// people already run (node_exporter's textfile collector, an MQTT broker, InfluxDB).
//
// Principles of operation: one thread, one poll() over an inotify descriptor (and the MQTT
// socket when a broker is configured). The follower reads what was appended to each followed
// file, splits it into lines, and the parser turns each line into a reading, the run's end
// notice, or a skipped line. The lines of one read (up to 64 KiB) update the device's state;
// after it every sink is flushed once, so that a back-fill of a million lines renames the
// textfile a few hundred times, not a million, while a line appended on its own goes out at
// once.
// Nothing here keeps the history: each device holds only its newest reading and its counters.
#pragma once

#include <poll.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tx {

inline constexpr int sensors = 2;
// The value templog writes for a sensor without a converted value.
inline constexpr std::string_view no_value = "-300.0000";
// The notice templog writes into the log when the run ends on a communication failure.
inline constexpr std::string_view end_notice = "Exit on communication error";
// A data line is at most about 40 bytes; anything much longer is not one.
inline constexpr size_t max_line_bytes = 256;

struct reading {
    int64_t time = 0;  // Unix seconds
    std::array<bool, sensors> present{};
    std::array<double, sensors> celsius{};
    // The values as the log wrote them (four decimals), handed on unchanged so that no
    // conversion to binary and back can alter a digit.
    std::array<std::string, sensors> text;
};

enum class line_kind { data, notice, blank, skipped };

// Classifies one line (without its '\n'). Fills `r` for a data line: the Unix time, a tab,
// and two numbers with exactly four decimals, nothing more. Empty lines are `blank`: the
// notice is preceded by one, and they are not counted as skipped.
line_kind parse_line(std::string_view line, reading &r);

// The device a log file belongs to, from its name: "ttyUSB0-20261220-101500.log" is
// "ttyUSB0"; another "NAME.log" is "NAME"; any other name is itself.
std::string device_of_file(std::string_view file_name);
// Whether `file_name` is a per-run file "<device>-YYYYmmdd-HHMMSS.log".
bool is_run_file(std::string_view file_name);

// The poll period as the data shows it (as templog-plot takes it): the median of the newest
// intervals between consecutive data lines, at least 1 s.
struct period_estimate {
    uint64_t readings = 0;  // data lines seen
    int64_t last_time = 0;
    std::array<int64_t, 15> recent{};
    size_t count = 0, next = 0;
    void add(int64_t time);
    int64_t seconds() const;  // 0 before the first interval
};

// The state of one device, as the sinks see it.
struct device_state {
    std::string name;
    bool have_reading = false;
    reading last;
    period_estimate period;
    bool run_ended = false;
    uint64_t skipped = 0;
};

// The node_exporter textfile for one device (the whole file).
std::string textfile_text(const device_state &d);
// One InfluxDB line per sensor with a value, each ending in '\n'.
std::string influx_lines(const std::string &device, const reading &r);
// The retained state payload of one sensor: {"time":T,"temperature":V}, V null without value.
std::string mqtt_state_payload(const reading &r, int sensor);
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
    std::string support_url;  // empty: not given
};
// "<prefix>_<host>_<device>_sensorN" in [A-Za-z0-9_-]: the unique_id and the config topic's id.
std::string ha_object_id(const ha_entity &e);
// The discovery config topic and payload of one sensor.
std::string ha_config_topic(const ha_entity &e);
std::string ha_config_payload(const ha_entity &e);

// ---- The follower (follow.cpp) ----

struct input {
    std::string path;
    bool folder = false;
};

// What the follower hands on: each complete line of a device's log, and the start of a new
// run (a file followed from its beginning: a newer per-run file, a truncated or replaced one).
struct line_handler {
    virtual void line(const std::string &device, std::string_view text) = 0;
    // A line that is too long, or cut off at the end of a file read with --once.
    virtual void skipped(const std::string &device) = 0;
    virtual void new_run(const std::string &device, const std::string &path) = 0;
    // The end of one read (at most 64 KiB): a point to hand the lines on, so that a long
    // backlog is handed on piece by piece and never held whole.
    virtual void burst_end() = 0;
    virtual ~line_handler() = default;
};

// Checks the inputs and sets up the inotify watches; false (with a message) when an input
// cannot be followed at all. `device`, when not empty, names the device of a file input, and
// picks that device's per-run files from a folder input.
bool follow_init(const std::vector<input> &inputs, const std::string &device, bool once);
// The inotify descriptor to poll (readable when something changed).
int follow_fd();
// Reads the pending inotify events, looks for new, replaced and truncated files, and hands
// on every complete line that was appended since the last call.
void follow_drain(line_handler &h);
// --once: reads each input once to its end (a folder: all its per-run files, oldest first);
// returns false when an input could not be read.
bool follow_once(line_handler &h);

// ---- Shared helpers (util.cpp) ----

double monotonic_s();
// Milliseconds from now until the monotonic time `when` (0 when it has passed), for poll().
int ms_until(double when);
// The earlier of two poll time-outs, where -1 means none.
int earliest(int a, int b);

// Writes all of `text` to `fd`, resuming after short writes and signals; false (errno set,
// EIO when the descriptor takes nothing) when it could not.
bool write_all(int fd, const std::string &text);

// ---- The sinks: textfile.cpp, mqtt.cpp, influx.cpp ----
// Each warns where a failure happens and goes on; a failure is reported once, and again only
// after the sink has worked in between, so that a lasting fault does not flood the journal.

// Writes DIR/templog-<device>.prom through a temporary file and a rename, so that a reader
// sees the old file or the new one, never a part. False when it could not.
bool textfile_write(const std::string &dir, const device_state &d);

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
    std::string sw_version, support_url;  // for Home Assistant's device and origin blocks
};
// The MQTT sink (mqtt.cpp). False (with a message) when the password or a TLS file cannot be
// read.
bool mqtt_init(const mqtt_conf &c);
// Hands over the device's newest state (a client of its own per device, since each device has
// its own availability topic and last will). The newest payload of each retained topic is kept
// until the broker has acknowledged it, and sent again on the next connection.
void mqtt_publish(const device_state &d);
// The sockets to poll, and the work after the poll: reading, writing, keep-alive, reconnects,
// a connection attempt that takes too long, sensors whose readings stopped.
void mqtt_add_fds(std::vector<struct pollfd> &fds);
void mqtt_service(const std::vector<struct pollfd> &fds);
int mqtt_timeout_ms();  // until the next timer, -1 for none
// Whether a newest state has not been acknowledged by a broker yet.
bool mqtt_pending();
// Publishes "offline", waits (at most 0.8 s) for the acknowledgements and disconnects every
// client; returns the number of messages the broker did not acknowledge (each device's count
// reported).
size_t mqtt_shutdown();

// The InfluxDB sink (influx.cpp).
bool influx_url_init(const std::string &url);
// Queues lines for the URL (bounded: the oldest are dropped, with a warning, when InfluxDB
// stays away too long) and sends what is due.
void influx_queue(const std::string &lines);
void influx_send();
int influx_timeout_ms();  // until the next retry, -1 for none
// One last try to send what is queued.
void influx_shutdown();

}  // namespace tx
