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
// and two numbers with exactly four decimals, nothing more, each written as printf writes it
// (no leading zero, no '+'); a time beyond +-9223372036 (whose nanoseconds would not fit in
// 64 bits) is no data line. Empty lines are `blank`: the notice is preceded by one, and they
// are not counted as skipped.
line_kind parse_line(std::string_view line, reading &r);

// The device a log file belongs to, from its name: "ttyUSB0-20261220-101500.log" is
// "ttyUSB0"; another "NAME.log" is "NAME"; any other name is itself.
std::string device_of_file(std::string_view file_name);
// Whether `file_name` is a per-run file "<device>-YYYYmmdd-HHMMSS.log".
bool is_run_file(std::string_view file_name);

// The state of one device, as the sinks see it.
struct device_state {
    std::string name;
    bool have_reading = false;
    reading last;
    bool run_ended = false;
    uint64_t skipped = 0;
};

// `v` with each byte that is not part of valid UTF-8 written as the four characters "\xHH"
// (lowercase hex), so that every sink is handed valid text and two names stay apart.
std::string valid_utf8(std::string_view v);

// The textfile's name for a device: "templog-<device>.prom", where bytes of the name that
// are not valid UTF-8, control characters and '%' are written "%HH", so that node_exporter,
// which names the file in a label of its own, can read every name, and two names stay apart.
std::string textfile_name(std::string_view device);
// The node_exporter textfile for one device (the whole file).
std::string textfile_text(const device_state &d);
// One InfluxDB line per sensor with a value, each ending in '\n'.
std::string influx_lines(const std::string &device, const reading &r);
// The retained state payload of one sensor: {"time":T,"temperature":V}, V null without value.
std::string mqtt_state_payload(const reading &r, int sensor);
// A device name as it may stand in an MQTT topic: '+', '#', '/' and control characters
// become '_'.
std::string topic_part(std::string_view device);
// The Home Assistant discovery config topic and payload of one sensor.
std::string ha_config_topic(const std::string &prefix, const std::string &device, int sensor);
std::string ha_config_payload(const std::string &prefix, const std::string &device, int sensor);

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
// Milliseconds until follow_drain should run even without an event (a watched folder that is
// gone from its path is looked for again once a second); -1 for none.
int follow_timeout_ms();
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

// Writes DIR/templog-<device>.prom (textfile_name) through a temporary file of its own and a
// rename, so that a reader sees the old file or the new one, never a part; holds
// DIR/.templog-<device>.prom.lock while it runs, and leaves the file alone (with a warning)
// while another process holds that lock. False when it did not write.
bool textfile_write(const std::string &dir, const device_state &d);

struct mqtt_conf {
    std::string host;
    int port = 1883;
    std::string prefix = "templog";
    bool ha_discovery = false;
    int keepalive_s = 60;
};
// The MQTT sink (mqtt.cpp).
bool mqtt_init(const mqtt_conf &c);
// Publishes the device's newest state (a client of its own per device, since each device has
// its own availability topic and last will); kept for the next connection while the broker
// cannot be reached.
void mqtt_publish(const device_state &d);
// The sockets to poll, and the work after the poll: reading, writing, keep-alive, reconnects.
void mqtt_add_fds(std::vector<struct pollfd> &fds);
void mqtt_service(const std::vector<struct pollfd> &fds);
int mqtt_timeout_ms();  // until the next keep-alive check or reconnect, -1 for none
// Whether a newest state has not reached a broker yet.
bool mqtt_pending();
// Publishes "offline" and disconnects every client.
void mqtt_shutdown();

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
