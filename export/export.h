// templog-export: follows templog's log files and hands each data line on to the monitoring
// people already run (node_exporter's textfile collector, an MQTT broker, InfluxDB).
//
// Principles of operation: one thread, one ppoll() over the follower's inotify descriptor and
// every sink's descriptors (main.cpp's run_until, the one loop: every wait of the exporter, the
// --once wait for delivery and the end's included, is a call of it from the top, never from
// inside a read). The follower reads what was appended to each followed file, splits it into
// lines, and the parser turns each line into a reading, the run's end notice, or a skipped
// line. The lines of one read (up to 64 KiB) update the device's state, held once by the
// exporter (device_state); after it every sink (struct sink: the textfile, MQTT, InfluxDB,
// InfluxDB lines on standard output, the HTTP server) is flushed once with the devices that
// changed, so that a back-fill of a million lines renames the textfile a few hundred times,
// not a million, while a line appended on its own goes out at once. What each device's run is
// doing (running, stale, stopped, ended: device.cpp, one rule on the wall clock, with the
// watching of the loggers' locks) is set by the exporter alone, which hands a change that no
// line brings (a stop, a reading turned stale) to the sinks as a change of the device.
// The one exception is the HTTP server's history reader: a worker thread, whose answers the
// loop picks up (http.cpp).
// Nothing here keeps the history: each device holds only its newest reading and its counters.
#pragma once

#include <poll.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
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

// The poll period as the data shows it (as templog-plot takes it): the median of the newest
// intervals between consecutive data lines of one run, at least 1 s.
struct period_estimate {
    uint64_t readings = 0;  // data lines seen, in every run
    int64_t last_time = 0;
    bool have_last = false;  // a data line of this run was seen
    std::array<int64_t, 15> recent{};
    size_t count = 0, next = 0;
    void add(int64_t time);
    // A new run: the intervals start afresh (one across two runs says nothing of the period).
    void reset();
    int64_t seconds() const;  // 0 before the first interval
};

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
    std::string support_url;  // empty: not given
    std::string name{};               // the entity's name; empty: "Sensor N"
    std::string configuration_url{};  // the device's page; empty: not given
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

// ---- Run files on disk (runs.cpp) ----

// The device a log file belongs to, from its name: "ttyUSB0-20261220-101500.log" is
// "ttyUSB0"; another "NAME.log" is "NAME"; any other name is itself.
std::string device_of_file(std::string_view file_name);
// Whether `file_name` is a per-run file "<device>-YYYYmmdd-HHMMSS.log".
bool is_run_file(std::string_view file_name);
// Whether `file_name` is a compressed log "NAME.log.gz" (as the retention leaves old runs).
bool is_compressed_log(std::string_view file_name);
// The name of the log before compression: "NAME.log.gz" is "NAME.log"; any other name is itself.
std::string without_gz(std::string_view file_name);
// Whether `file_name` is a compressed per-run file "<device>-YYYYmmdd-HHMMSS.log.gz".
bool is_compressed_run_file(std::string_view file_name);
// What follows the last '/' of a path (the whole path without one).
std::string base_name(std::string_view path);

struct run_file {
    std::string device;
    std::string name;  // in its folder
};
// The per-run files of the folder `dir` (of `device` only, when not empty; the compressed
// ones too with `compressed`), sorted by device and then by the stamp in their names. Any
// kind of file under a run's name is listed: run_open tells what it is. `error` (when given)
// is errno when the folder could not be read, 0 when it could.
std::vector<run_file> list_runs(const std::string &dir, const std::string &device,
                                bool compressed, int *error = nullptr);

// A run of one device as the order of its runs sees it: its name (without ".gz"), the stamp
// in that name, and the Unix time of its first data line (none: no data line yet, or the file
// is not there).
struct run_entry {
    std::string name;
    bool has_time = false;
    int64_t first_time = 0;
};
// Sorts one device's runs in the order they were written: by the time of their first data
// line, the stamp breaking ties (local time repeats an hour in autumn, so a later run may bear
// an earlier stamp). A run without a data line takes the time of the nearest later-stamped run
// that has one (after every run when none), so that it stays beside its stamp's neighbours.
// templog-retention orders the runs by the same rule.
void order_runs(std::vector<run_entry> &runs);
// The time of the first data line of the run file `path` (compressed or not) in `t`; false
// when it has none yet or cannot be read. Reads no more than its first MiB.
bool first_data_time(const std::string &path, int64_t &t);

enum class run_opened { ok, gone, link, not_regular, failed };
// Opens a run file to read: without following a link, without waiting (a FIFO), and only a
// regular file (a device would never end), so that nothing named like a run can block or
// flood a reader. `ok`: `fd` (non-blocking, close-on-exec) and `st` are the file's; `failed`:
// errno says why.
run_opened run_open(const std::string &path, int &fd, struct stat &st);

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

// The follower: the inputs, the files followed in them and its inotify descriptor, all its
// own (two followers in one process follow apart).
class follower {
public:
    follower();
    ~follower();
    follower(const follower &) = delete;
    follower &operator=(const follower &) = delete;
    // Checks the inputs and sets up the inotify watches; false (with a message) when an input
    // cannot be followed at all. `device`, when not empty, names the device of a file input,
    // and picks that device's per-run files from a folder input.
    bool init(const std::vector<input> &inputs, const std::string &device, bool once);
    // The inotify descriptor to poll (readable when something changed).
    int fd() const;
    // Milliseconds until drain should run even without an event (a watched folder that is
    // gone from its path is looked for again once a second); -1 for none.
    int timeout_ms() const;
    // Reads the pending inotify events, looks for new, replaced and truncated files, and hands
    // on every complete line that was appended since the last call.
    void drain(line_handler &h);
    // --once: reads each input once to its end (a folder: all its per-run files, oldest
    // first); returns false when an input could not be read.
    bool once(line_handler &h);

private:
    struct impl;
    std::unique_ptr<impl> p;
};

// ---- Compressed run files (gz.cpp) ----

// Hands the decompressed bytes of `path` to `chunk`, 64 KiB at most at a time; false (with a
// warning naming the file) when it cannot be opened, is damaged (truncated or corrupt, told
// apart), or expands far more than a log could. A damaged file is warned about once, and
// again only when it changed (inode, size, time). With `check_first` nothing is handed on
// from a damaged file; without it, what came before the damage was handed on.
bool read_compressed(const std::string &path,
                     const std::function<void(const char *, size_t)> &chunk,
                     bool check_first = true);
// `text` compressed as a gzip member (an HTTP answer's Content-Encoding: gzip); "" when zlib
// cannot.
std::string gzip_text(std::string_view text);

// A compressed run read piece by piece, kept open between reads (a back-fill reads a batch, waits
// for InfluxDB, and goes on where it stopped): each byte is decompressed once. The same checks
// as read_compressed: a regular file only, the bound on expansion, damage told apart.
class gz_stream {
public:
    gz_stream();
    ~gz_stream();
    gz_stream(const gz_stream &) = delete;
    gz_stream &operator=(const gz_stream &) = delete;
    // Opens `path` from its start; false (with read_compressed's warning) when it cannot.
    bool open(const std::string &path);
    // The next piece (at most 64 KiB) in `p` and `n`, valid until the next call: true while
    // there is one; false at the end (failed() tells a damaged file, warned once).
    bool next(const char *&p, size_t &n);
    bool failed() const { return !reason_.empty(); }
    // The decompressed bytes handed out so far.
    uint64_t position() const { return produced_; }
    // The file it reads (inode, size and times, to tell a file replaced since).
    const struct stat &file() const { return st_; }

private:
    void close_all();
    std::string path_, reason_;
    struct stat st_ {};
    int fd_ = -1;
    bool live_ = false, member_done_ = false, ended_ = false;
    uint64_t produced_ = 0, limit_ = 0;
    struct zbuf;
    std::unique_ptr<zbuf> z_;
};

// A file's path or a device's name as a message shows it: control characters and bytes that
// are not UTF-8 stand as "\xHH", so that no name can forge a line of the journal (follow.cpp).
std::string shown(const std::string &path);

// ---- The exporter's own process (self.cpp) ----

// templog_export_build_info and the process_* families of Prometheus' client libraries (CPU
// seconds, resident and virtual memory, open and maximum descriptors, start time), read from
// /proc as they read it; a family whose file cannot be read is left out.
std::string self_metrics_text(const std::string &version);

// ---- systemd's service notifications (notify.cpp) ----
// Without NOTIFY_SOCKET in the environment nothing is sent and nothing changes.

// READY=1: the inputs are watched and the listeners open.
void notify_ready();
// STATUS=<text>, sent when it differs from the last one sent.
void notify_status(const std::string &text);
// Milliseconds until the next WATCHDOG=1 is due (half of WATCHDOG_USEC), -1 without a watchdog.
int notify_timeout_ms();
// Sends WATCHDOG=1 when it is due: called from the loop, so that a loop that stops (stuck in a
// library, in the kernel, stopped) stops the pings and systemd restarts the service.
void notify_service();

// ---- Shared helpers (util.cpp) ----

double monotonic_s();
// Milliseconds from now until the monotonic time `when` (0 when it has passed), for poll().
int ms_until(double when);
// The earlier of two poll time-outs, where -1 means none.
int earliest(int a, int b);

// Writes all of `text` to `fd`, resuming after short writes and signals; false (errno set,
// EIO when the descriptor takes nothing) when it could not.
bool write_all(int fd, const std::string &text);

// ---- Messages (message.cpp) ----
// Every message of the exporter is a line "templog-export: TEXT" on stderr, written in one
// write: lines from the loop and from the history's worker never mix. Safe from any thread.

void warn(std::string_view text);
// A failure of `target` (a file, a folder, a connection) said once: `text` is written unless
// the cause last said for `target` is `cause` and the target has not worked since. Another
// cause is said, and is the one remembered. Whether it wrote.
bool warn_once(std::string_view target, std::string_view cause, std::string_view text);
// Whether a failure of `target` was said and it has not worked since.
bool reported(std::string_view target);
// `target` worked: its next failure is said again. Whether a failure of it had been said (for
// a message that it works again).
bool worked(std::string_view target);

// ---- The sinks: textfile.cpp, mqtt.cpp, influx.cpp (with backlog.cpp), influx_stdout.cpp,
// http.cpp ----
// Each warns where a failure happens and goes on; a failure is reported once, and again only
// after the sink has worked in between, so that a lasting fault does not flood the journal.

// What every sink is to the exporter, which holds the device states and hands each sink the
// ones that changed; a sink reads them and keeps only its own bookkeeping. Made once at the
// start (a factory below, null with a message when it cannot start).
struct sink {
    // Its `sink` label on /metrics (templog_export_sink_failures_total).
    virtual const char *name() const = 0;
    // The follower started a run of the device in the file `path`.
    virtual void new_run(const device_state &, const std::string &) {}
    // A data line of the device was read: its state holds it as `last`.
    virtual void reading(const device_state &) {}
    // The end of a read burst: the devices whose state changed in it.
    virtual void flush(const std::vector<const device_state *> &) {}
    // Its descriptors and time-out (-1: none) for the loop's one ppoll, and its work after it
    // (`fds` as the poll returned them, every sink's).
    virtual void add_fds(std::vector<pollfd> &) {}
    virtual int timeout_ms() { return -1; }
    virtual void service(const std::vector<pollfd> &) {}
    // Whether something it took is not delivered yet, and when it last delivered something
    // (monotonic seconds): --once waits while one delivers.
    virtual bool pending() const { return false; }
    virtual double progress() const { return 0; }
    // Hand-overs that failed, all told (what counts as one: templog-export(1)).
    virtual uint64_t failures() const { return 0; }
    // Its own families for /metrics (# HELP, # TYPE and samples); "" for none.
    virtual std::string metrics_text() const { return ""; }
    // Whether it cannot go on (standard output that takes nothing): the loop ends, every sink
    // ends as at a stop, and its shutdown gives the status.
    virtual bool broken() const { return false; }
    // SIGHUP.
    virtual void reload() {}
    // Its part of systemd's status line; "" for none.
    virtual std::string status() const { return ""; }
    // The end begins: the seconds the loop may still run for what is pending to be delivered.
    virtual double stop() { return 0; }
    // The end: what is left said; its part of the exit status (0: all well).
    virtual int shutdown() { return 0; }
    virtual ~sink() = default;
};
using sink_list = std::vector<std::unique_ptr<sink>>;

// Writes DIR/templog-<device>.prom (textfile_name) for each device that changed, through a
// temporary file of its own and a rename, so that a reader sees the old file or the new one,
// never a part; holds DIR/.templog-<device>.prom.lock while it runs, and leaves the file
// alone (with a warning) while another process holds that lock. A failure: a file not
// written.
std::unique_ptr<sink> textfile_sink(const std::string &dir);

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
    std::string ha_prefix = "homeassistant";  // discovery under it, its birth on PREFIX/status
    std::string configuration_url;            // the device page's link; empty: none
    settings_table settings;                  // the entity names
};
// The MQTT sink (mqtt.cpp): null (with a message) when the password or a TLS file cannot be
// read. A client of its own per device, since each device has its own availability topic and
// last will; its sockets join the loop's poll, with reading, writing, keep-alive, reconnects,
// a connection attempt that takes too long; the availability is the device state's (offline
// unless waiting or running). The newest payload of each retained topic is kept until the
// broker has acknowledged it, and sent again on the next connection (pending until then).
// Its end publishes "offline", gives the loop 0.8 s for the acknowledgements and disconnects;
// status 3 when messages were not acknowledged (each device's count reported). A failure: a publish, or a connection attempt or connection, that
// failed. Its status: "MQTT connected", "MQTT not connected", "MQTT connected for 1 of 2
// devices".
std::unique_ptr<sink> mqtt_sink(const mqtt_conf &c);
// --forget: clears every retained topic the exporter publishes for `device` on this host (its
// discovery configs, states, attributes and availability), so that Home Assistant removes its
// entities; pending until the broker acknowledged them all, which the loop waits for at most
// `wait_s` (set here). Its end: status 3 when topics were not acknowledged, 1 when the broker
// held none of them.
std::unique_ptr<sink> mqtt_forget_sink(const mqtt_conf &c, const std::string &device,
                                       double &wait_s);

// The InfluxDB sink (influx.cpp): the lines POSTed to a write endpoint with libcurl's multi
// interface, its sockets and its time-out in the one poll, so that a slow or silent InfluxDB
// never holds up the other sinks.
struct influx_conf {
    std::string url;
    // HTTP Basic authentication (InfluxDB 1.x, or 2.x's 1.x-compatible /write).
    std::string user, password;
    // InfluxDB 2: "Authorization: Token ...".
    std::string token;
    influx_precision precision = influx_precision::ns;
};
// `url` with its credentials (user information, the u=, p=, token= and password= query
// values) shown as ***, for every message that names it.
std::string influx_shown_url(std::string_view url);
// Why `url` cannot be used (credentials in it, not http or https, a precision that cannot
// hold the log's times), "" when it can; sets `p` from its precision=.
std::string influx_url_problem(std::string_view url, influx_precision &p);
// Why InfluxDB refused points for good: templog_export_influx_dropped_total's reason label.
enum class influx_drop { too_large, unparsable, retention, partial, other };
inline constexpr std::array<std::string_view, 5> influx_drop_names = {
    "too_large", "unparsable", "retention", "partial", "other"};
// InfluxDB's answer to one POST, taken as its own clients (Telegraf, the client libraries)
// take it.
struct influx_answer {
    enum class kind {
        stored,   // 2xx
        split,    // 413: the request was too big; its halves are sent instead
        refused,  // 400 or 422 with InfluxDB's own JSON error: some or all points are bad
        retry,    // anything else (a proxy's page, 401, 403, 404, 429, 5xx): sent again later
    } what = kind::retry;
    std::string reason;              // refused: InfluxDB's own words (its "error" or "message")
    bool rest_stored = false;        // refused: a partial write, the lines not named are stored
    std::vector<std::string> named;  // refused: the lines it could not parse, as it quoted them
    uint64_t dropped = 0;            // refused: points dropped beyond those named ("dropped=N")
    influx_drop why = influx_drop::other;  // refused: the reason of the points not named
};
influx_answer influx_classify(long status, std::string_view body);

// Where the sink's lines come from (the logs, through backlog.cpp): batches of one device
// each, and at most one handed out per device until InfluxDB has answered it for good, so
// that a device whose batch waits or is refused holds up no other.
struct influx_source {
    // Appends up to `max_lines` lines of line protocol ('\n' each) of one device to `batch`,
    // the next device in turn with lines to send and no batch handed out, and names it in
    // `device`; returns how many lines, 0 when no device has any now.
    virtual size_t next_batch(std::string &batch, size_t max_lines, std::string &device) = 0;
    // The batch handed out for `device` was stored, or refused for good: its position moves
    // past it.
    virtual void batch_done(const std::string &device) = 0;
    virtual ~influx_source() = default;
};
// New lines may be there to send: the source is asked again (at once, unless InfluxDB is
// being waited for after a failure).
void influx_wake();

// ---- The history sink's reading of the logs and its positions (backlog.cpp) ----
// InfluxDB keeps the record people query later, so its lines are read from the logs at the
// pace InfluxDB takes them, and how far it got (a position per device: the run file, its
// identity, the offset after the last line InfluxDB acknowledged) is kept in a state file.

struct backlog_conf {
    std::vector<input> inputs;
    std::string device_override;  // the follower's: --run-files, else --device
    std::string device;           // --device (names the files of --run-files)
    std::string run_files;        // --run-files
    std::string host;
    influx_precision precision = influx_precision::ns;
    std::string state_dir;  // "": no positions kept
    std::string sink;       // the sink as the state file names it (its URL as messages show it)
    // Readable when live lines wait (the follower's inotify descriptor, -1 for none): a batch
    // being read stops short for them, so that a back-fill never holds up the live sinks.
    int live_fd = -1;
};
// Takes the lock on the positions of `state_dir` (DIR/influx-positions[-DEVICE].lock, an
// exclusive flock for the whole run, the holder's PID in it); false (with a message naming the
// other exporter's PID) when another exporter holds it. True without a state folder.
bool backlog_lock(const std::string &state_dir, const std::string &device_override);
// Reads the positions (a missing file: one warning; an empty, damaged, foreign or linked one:
// one warning, renamed aside to NAME.bad-STAMP; none kept); returns the source for influx_init.
influx_source &backlog_init(const backlog_conf &c);
// The state file's path ("" without a state folder).
std::string backlog_state_file();
// The follower started a run of `device` (as the exporter names it) at `path`: a device
// without a position starts there, from its beginning.
void backlog_new_run(const std::string &device, const std::string &path);
// Lines were appended to a file of `device`.
void backlog_wake(const std::string &device);
// Saves the positions when they moved, at most once a second; the time-out until the next
// save (-1 for none).
void backlog_service();
int backlog_timeout_ms();
// Whether a save of the positions is on its way (the next batch waits for it, 10 s at most).
bool backlog_saving();
// The eventfd the saver thread writes at the end of a save, while one is on its way.
void backlog_add_fds(std::vector<pollfd> &fds);
// The age of the save on its way (0 for none), for /metrics; the status while it takes longer
// than 10 s ("" otherwise), for systemd's STATUS=.
double backlog_save_age_s();
std::string backlog_status();
// Saves the positions now (at the end), within 5 s; false (with a warning) when they could not
// be saved.
bool backlog_save();
// A name as the state file writes it: bytes outside '!'..'~', and '%', as "%HH".
std::string position_escape(std::string_view name);

// The InfluxDB sink (influx.cpp): null (with a message) when libcurl cannot be set up. Its
// lines are read from the logs (backlog_init(b)) at the pace InfluxDB takes them; pending
// while a batch is on its way or waiting, or the positions are being saved. Its end: one last
// try of at most half a second, the positions saved; with `once`, status 1 when lines are left
// or InfluxDB refused some in this run. A failure: a batch InfluxDB refused (all or some of its
// lines) or did not take (no connection, an error status, a time-out). Its metrics_text: the
// points InfluxDB refused for good, by influx_drop (templog_export_influx_dropped_total).
std::unique_ptr<sink> influx_sink(const influx_conf &c, const backlog_conf &b, bool once);
// --influx: the lines of every reading on standard output (host tag `host`), written at the
// end of each read burst; standard output that takes nothing ends the exporter (status 1).
std::unique_ptr<sink> influx_stdout_sink(const std::string &host);

// ---- The HTTP server (http.cpp) and the history it reads (history.cpp) ----

// A file of the page built into the binary ("index.html", "app.js", "style.css",
// "icon.svg"); empty for another name. Made by the build (web_files.cpp).
std::string_view builtin_web_file(std::string_view name);

// The exporter's own counts, shown on /metrics.
struct export_counters {
    uint64_t lines_read = 0;
    uint64_t lines_skipped = 0;
    // The longest time one pass of the loop took over what came, its wait left out (monotonic
    // seconds): what a slow handler held every other sink for.
    double longest_pass_s = 0;
    const sink_list *sinks = nullptr;  // each one's failures, by its name
};

// ---- The web configuration (webconfig.cpp) ----

// Which client certificates a TLS server asks for and checks (the toolkit's client_auth_type).
enum class client_auth { none, request, require_any, verify_if_given, require_and_verify };

// A --web-config file as read and checked: the PEM texts themselves (read at once, so that a
// reload never mixes an old key with a new certificate) and the users' bcrypt hashes.
struct web_config {
    bool tls = false;
    std::string cert_pem, key_pem, client_ca_pem;
    client_auth client_auth_type = client_auth::none;
    // Client certificates are checked against the system's CAs (no client CA given).
    bool system_cas = false;
    std::vector<std::string> client_allowed_sans;  // empty: any
    std::string priorities;  // GnuTLS's, from the versions, cipher suites and curves
    int64_t cert_not_after = 0;  // the certificate's end, Unix seconds
    std::map<std::string, std::string> users;  // user name -> bcrypt hash; empty: no login
    std::vector<std::pair<std::string, std::string>> headers;  // http_server_config's
    double rate_interval_s = 0;  // rate_limit: a request per interval, 0: no limit
    int rate_burst = 0;
    // What the reader has to say about a usable file (readable by every user, a certificate out
    // of its time, HTTP/2 asked for), one message each, for the caller to show.
    std::vector<std::string> notes;
};

// Reads the web configuration file `path` into `out`; "" when it is whole and usable,
// otherwise why not (naming the file, the key and the problem, never a secret), and `out` stays
// unchanged.
std::string web_config_read(const std::string &path, web_config &out);
// Whether `password` hashes to the bcrypt `hash` (crypt_r; compared in constant time).
bool bcrypt_matches(const std::string &password, const std::string &hash);

struct http_conf {
    std::vector<std::string> listen;  // "ADDR:PORT" or "[ADDR]:PORT", checked by http_init
    std::string web_root;             // index.html, app.js, style.css; empty: those built in
    std::string chartjs;              // Chart.js, served as /static/chart.js
    // A connection that sends nothing for this long is closed, and so is one whose request is
    // not whole this long after the connection was made or the previous answer was sent.
    int idle_timeout_s = 10;
    int max_connections = 128;  // beyond it: 503, the others unaffected
    int max_per_address = 32;   // connections from one client address; beyond: closed at once
    int logins_per_s = 4;       // password checks a second at most (twice as many at once)
    // Where the history of each device is read from: the inputs that are followed.
    std::vector<input> inputs;
    std::string device;  // --device, as for the follower
    // --run-files: the one device's files are those of this name, whatever --device calls it.
    std::string run_files;
    std::string version;  // in templog_export_build_info
    std::string host;  // --host: this machine's name on the page
    std::string web_config_path;  // --web-config; empty: plain HTTP, no login
    web_config web;               // as read from it at the start
};

// Whether `addr` is a listening address this server takes ("127.0.0.1:9720", "[::1]:9720").
bool http_listen_ok(const std::string &addr);
// The HTTP sink: one server per address, null (with a message) when one cannot listen.
// `devices` and `counters` are the exporter's, read when a request comes. A reading goes to
// the live clients at the flush, and so does a state event for each device whose state
// changed (the exporter hands on a stop and a reading turned stale as changes). SIGHUP reads
// --web-config again: a usable file applies at once to new requests (the users) and new
// connections (a new daemon on the same listening socket, the old one serving its
// connections, live clients included, until they end); a broken one keeps the settings in
// use, with one warning. A failure: a live client let go for taking nothing.
std::unique_ptr<sink> http_sink(const http_conf &c,
                                const std::map<std::string, device_state> &devices,
                                const export_counters &counters);

// One reading of the history: its time, and each sensor's value (absent: -300.0000) in
// ten-thousandths of a degree, which holds the log's four decimals exactly in 24 bytes a
// reading (a month of 5 s readings: 12 MB while a request is answered).
struct history_point {
    int64_t time = 0;
    std::array<bool, sensors> present{};
    std::array<int32_t, sensors> value{};
};
// A value in ten-thousandths as the log writes it: "21.5085", "-0.5000".
std::string celsius_text(int32_t ten_thousandths);
// One run file's readings, in the order of the file.
using history_run = std::vector<history_point>;

// The per-run files of `device` in the followed inputs, compressed ones included, oldest first
// (a file input: the file itself when it is the device's).
std::vector<std::string> history_files(const std::vector<input> &inputs,
                                       const std::string &device_override,
                                       const std::string &device);
// Every device's files as history_files gives them without --device, from one listing of
// each folder (not one per device): by device.
std::map<std::string, std::vector<std::string>> history_files_by_device(
    const std::vector<input> &inputs);
// The readings of a file (plain or compressed) with time stamps in [since, until]. The file
// is opened as run_open does (nothing but a regular file, no link followed); what follows its
// last '\n' is no reading. A compressed run's range of times, and its damage, are remembered
// for the process's life, so that one whose range misses the window is not decompressed
// again. Safe to call from a thread of its own; `stop` (when given) cuts a long read short,
// with no readings.
history_run history_read(const std::string &path, int64_t since, int64_t until,
                         const std::atomic<bool> *stop = nullptr);
// A sample of a file's readings for a small picture of the window: [since, until] cut into
// `points` equal steps, and of each step its first reading, if it has one (found by bisection
// in a plain run, so that a long run costs a few pages a step, not a read of the whole).
history_run history_sample(const std::string &path, int64_t since, int64_t until, int points,
                           const std::atomic<bool> *stop = nullptr);
// Keeps the compressed runs' ranges (and damage) in STATE_DIR/history-ranges as well, and
// takes those already there, so that after a restart a run is not decompressed again for a
// window it misses.
void history_keep_ranges(const std::string &state_dir);
// The poll period of some runs: the median interval between consecutive readings (at least
// 1 s), 0 when there are not two readings in one run.
double history_period(const std::vector<history_run> &runs);

// A sensor's series as the chart draws it: [time, value] points, value null (absent) for a
// gap. `bucket_s` 0 keeps every reading; otherwise each bucket [since + k*bucket_s, ...)
// keeps its first, lowest, highest and last reading. A gap (more than 1.5 periods without a
// reading, an absent value, the start of a new run) is one null point between the readings
// on either side.
struct chart_point {
    int64_t time = 0;
    bool null = false;
    int32_t value = 0;  // ten-thousandths
};
std::vector<chart_point> reduce_series(const std::vector<history_run> &runs, int sensor,
                                       double period_s, int64_t since, int64_t bucket_s);

// ---- The summary of every device (summary.cpp) ----

// How many values a sensor each device's sparkline has in a summary of `devices` devices: 60,
// fewer beyond 2,000 devices, so that the whole answer stays bounded.
int summary_points(size_t devices);
// A device's sparkline of [since, until] from its run files (oldest first): per sensor
// `points` values, each the first reading of its equal step of the window to a hundredth of a
// degree, null for a step without one.
nlohmann::ordered_json sparkline(const std::vector<std::string> &files, int64_t since,
                                 int64_t until, int points, const std::atomic<bool> *stop);

// ---- The command line (options.cpp) ----
// Parsing prints nothing and ends nothing: main() prints what comes back and returns its
// status, and the tests call the parser in their own process.

// What the command line and the environment say, checked.
struct options {
    std::string textfile;
    std::string mqtt;
    tx::mqtt_conf mqtt_conf;
    bool influx = false;
    std::string influx_url;
    // Credentials for InfluxDB, from files or the environment (never the command line).
    std::string influx_user, influx_password_file, influx_token_file;
    tx::influx_conf influx_conf;
    std::string device;
    // In a folder, the device whose per-run files are followed when --device is to name it
    // otherwise (the service's wrapper: the instance's files, the user's name).
    std::string run_files;
    // This machine's name in what leaves it (MQTT topics and ids, InfluxDB's host tag), so
    // that two hosts with a ttyUSB0 each stay apart on one broker or database.
    std::string host;
    bool once = false;
    // Where the InfluxDB sink keeps its positions: --state-dir, else systemd's
    // $STATE_DIRECTORY; none when empty.
    std::string state_dir;
    std::vector<input> inputs;
    http_conf http;
    // Names and limits of sensors (--sensor-name, --limit), by device.
    settings_table settings;
    std::string public_url;
    std::string forget;  // --forget DEVICE: clear its retained MQTT topics and end
};

// What an option's argument names, for the bash completion: nothing (the option takes
// none), a word of the user's, a file or a folder.
enum class option_arg { none, word, file, folder };
// One option as its row of the table describes it (options.cpp): the help screen and the
// parser are made from the rows, and the tests check the manual and the completion against
// them.
struct option_spec {
    const char *name;  // without "--"
    char letter;       // its short form, 0 for none
    option_arg kind;
    const char *arg;   // the argument as the help names it ("DIR"); nullptr for none
    bool repeats;      // may be given more than once
    const char *help;  // its lines in --help ('\n' between them)
};
// Every option, in the order of the help screen.
std::vector<option_spec> option_specs();

// The value of an environment variable, nullptr when it is not set (getenv, or a test's own).
using env_lookup = std::function<const char *(const char *)>;

// The options, or the end of the run: without `opt`, `text` is printed (on standard output
// with status 0, --help and --version; on standard error otherwise) and the program ends
// with `status`. `warnings` (whole lines, or "") go to standard error before the run starts.
struct parsed_options {
    std::optional<options> opt;
    int status = 0;
    std::string text;
    std::string warnings;
};
// Reads argv (permuting it, as getopt_long does) and the environment through `env`. Every
// message and status is the program's own ("templog-export: ...", then "Try
// 'templog-export --help'." for a usage error, status 2). May run any number of times in
// one process: getopt_long's state is reset each time. Not while another thread writes to
// stderr (getopt_long's own line for a bad option is caught from it).
parsed_options parse_options(int argc, char **argv, const env_lookup &env = getenv);

// How a secret stands in its file: the whole file as one line (a final line break not part of
// it; empty, or a control character anywhere, is an error: the value goes into an HTTP
// header), the file's first line (an MQTT password, which may be empty), or the whole file as
// it stands (a TLS key). A NUL byte anywhere is an error.
enum class secret_form { one_line, first_line, whole };
// A secret from the file `path`, or without one from the environment variable `env`.
struct secret_source {
    std::string path;
    const char *env = nullptr;
    std::string what;  // the file as messages name it: "--influx-token-file", "MQTT password file"
    secret_form form = secret_form::one_line;
};
struct secret {
    bool found = false;   // the file, or the variable, was there
    std::string value;    // "" on an error
    std::string error;    // why it cannot be used (naming the file or variable, never the value)
    std::string warning;  // a file that every user can read: said, and used all the same
};
// The one reader of secrets: the InfluxDB password and token at the start, the MQTT password
// at the start and again after a refused login. Messages come without the program's name.
secret read_secret(const secret_source &source, const env_lookup &env = getenv);

}  // namespace tx
