// The InfluxDB sink: lines read from the logs at the pace InfluxDB takes them (the backlog and
// its positions, kept in the state folder), POSTed with libcurl's multi interface, and each
// answer taken as InfluxDB's own clients take it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/formats.h"
#include "logs/logs.h"
#include "sinks/sink.h"

namespace tx {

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

}  // namespace tx
