// The InfluxDB sink: lines read from the logs at the pace InfluxDB takes them (the backlog and
// its positions, kept in the state folder), POSTed with libcurl's multi interface, and each
// answer taken as InfluxDB's own clients take it. Each sink is an object that holds all it
// keeps (its libcurl handles, its batches, its backlog and the backlog's saver thread): two of
// them live side by side in one process. The files: influx.cpp (the sink and libcurl),
// post.cpp (the POSTs and InfluxDB's answers acted on), answer.cpp (the URL and the answer
// read), backlog.cpp with reading.cpp (the cursors and the reading of the runs), positions.cpp
// (the positions file and its lock) and saver.cpp (the thread that saves it); backlog.h and
// writer.h are the folder's own.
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
// interface, its sockets and its time-out registered with the one loop as libcurl reports them,
// so that a slow or silent InfluxDB never holds up the other sinks.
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
// The lock on the positions of a state folder (DIR/influx-positions[-DEVICE].lock, an
// exclusive flock, the holder's PID in it), held while the object lives: one exporter at a
// time keeps them.
class positions_lock {
public:
    positions_lock() = default;
    positions_lock(const positions_lock &) = delete;
    positions_lock &operator=(const positions_lock &) = delete;
    ~positions_lock();
    // Takes it; false (with a message naming the other exporter's PID) when another exporter
    // holds it. True without a state folder.
    bool take(const std::string &state_dir, const std::string &device_override);

private:
    int lock_fd = -1;
};
// A name as the state file writes it: bytes outside '!'..'~', and '%', as "%HH".
std::string position_escape(std::string_view name);

// The InfluxDB sink (influx.cpp): null (with a message) when libcurl cannot be set up. Its
// lines are read from the logs (its own backlog, with the positions of `b`) at the pace
// InfluxDB takes them; pending while a batch is on its way or waiting, or the positions are
// being saved. Its end: one last try of at most half a second, the positions saved; with
// `once`, status 1 when lines are left or InfluxDB refused some in this run. A failure: a batch
// InfluxDB refused (all or some of its lines) or did not take (no connection, an error status, a
// time-out). Its metrics_text: the points InfluxDB refused for good, by influx_drop
// (templog_export_influx_dropped_total), and with a state folder the age of the save of the
// positions on its way (templog_export_state_save_seconds).
std::unique_ptr<sink> influx_sink(const influx_conf &c, const backlog_conf &b, bool once);
// --influx: the lines of every reading on standard output (host tag `host`), written at the
// end of each read burst; standard output that takes nothing ends the exporter (status 1).
std::unique_ptr<sink> influx_stdout_sink(const std::string &host);

}  // namespace tx
