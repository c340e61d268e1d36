// The HTTP sink: the page, /metrics and the API over libmicrohttpd, the web configuration
// (TLS and logins, in the exporter toolkit's format), the chart's series and the summary of
// every device.
//
// Principles of operation: the sink is one object (server.h) that holds everything the server
// keeps; two of them live side by side in one process, each on its own addresses. It changes
// nothing of the exporter's: the device states come to it through the sink's calls and, when
// a request comes, through the read-only view the exporter hands it at its making (the states,
// the exporter's counts, every sink's report), never the sinks themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "formats/formats.h"
#include "logs/logs.h"
#include "sinks/sink.h"

namespace tx {

// ---- The HTTP server (server.h and the files beside it) and the history it reads ----

// A file of the page built into the binary ("index.html", "app.js" and the modules it imports,
// "style.css", "icon.svg"); empty for another name. Made by the build (web_files.cpp).
std::string_view builtin_web_file(std::string_view name);

// The exporter's own counts, shown on /metrics.
struct export_counters {
    uint64_t lines_read = 0;
    uint64_t lines_skipped = 0;
    // The longest time one pass of the loop took over what came, its wait left out (monotonic
    // seconds): what a slow handler held every other sink for.
    double longest_pass_s = 0;
};

// A sink as /metrics shows it: its name, its failures and its own families.
struct sink_report {
    std::string name;
    uint64_t failures = 0;
    std::string metrics;
};

// What the exporter lets the HTTP sink read when a request comes, never change: the device
// states it holds, its counts, and every sink's report (the HTTP sink's own among them, in the
// order they were made), asked for at each scrape.
struct export_view {
    const std::map<std::string, device_state> &devices;
    const export_counters &counters;
    std::function<std::vector<sink_report>()> sinks;
};

// ---- The web configuration (webconfig.cpp, webtls.cpp) ----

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
    std::string priorities;      // GnuTLS's, from the versions, cipher suites and curves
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
    std::string web_root;             // index.html, app.js, its modules, style.css; empty: built in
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
    std::string version;          // in templog_export_build_info
    std::string host;             // --host: this machine's name on the page
    std::string web_config_path;  // --web-config; empty: plain HTTP, no login
    web_config web;               // as read from it at the start
    // --state-dir: where the history's compressed runs' ranges are kept across restarts;
    // empty: in memory only.
    std::string state_dir;
};

// Whether `addr` is a listening address this server takes ("127.0.0.1:9720", "[::1]:9720").
bool http_listen_ok(const std::string &addr);
// The HTTP sink: one server per address, null (with a message) when one cannot listen.
// `view` is the exporter's, read when a request comes (the sink keeps it, not a copy). A reading
// goes to the live clients at the flush, and so does a state event for each device whose state
// changed (the exporter hands on a stop and a reading turned stale as changes). SIGHUP reads
// --web-config again: a usable file applies at once to new requests (the users) and new
// connections (a new daemon on the same listening socket, the old one serving its
// connections, live clients included, until they end); a broken one keeps the settings in
// use, with one warning. A failure: a live client let go for taking nothing.
std::unique_ptr<sink> http_sink(const http_conf &c, const export_view &view);

// ---- The summary of every device (summary.cpp) ----

// How many values a sensor each device's sparkline has in a summary of `devices` devices: 60,
// fewer beyond 2,000 devices, so that the whole answer stays bounded.
int summary_points(size_t devices);
// A device's sparkline of [since, until] from its run files (oldest first): per sensor
// `points` values, each the first reading of its equal step of the window to a hundredth of a
// degree, null for a step without one.
// `ranges` as for history_read.
nlohmann::ordered_json sparkline(const std::vector<std::string> &files, int64_t since,
                                 int64_t until, int points, const std::atomic<bool> *stop,
                                 history_ranges *ranges = nullptr);

// The answer of /api/v1/summary, written out a block at a time on the history worker: the
// fields before "devices" (host, window, counts), then each device's state with its sparkline
// (sampled when its turn comes), then the end. Neither the whole text nor every sparkline is
// ever held: one block of about summary_block_bytes (and one device's entry) at a time. Its
// size is bounded: each device's state (a few hundred bytes, a name at most 255), and in all at
// most 240,000 sparkline values (summary_points) of at most 9 bytes each ("-1234.56,"), about
// 2.2 MB of values whatever the number of devices.
constexpr size_t summary_block_bytes = 64 * 1024;
class summary_writer {
public:
    // `head`: an object, the fields before "devices"; `devices`: each one's state, as
    // /api/v1/devices gives it; `files`: of each, whose run files its sparkline reads, with
    // `picked` (--device or --run-files, empty for neither) as history_files takes them;
    // `ranges` as for history_read.
    summary_writer(const nlohmann::ordered_json &head, std::vector<nlohmann::ordered_json> devices,
                   std::vector<std::string> files, std::string picked,
                   const std::vector<input> &inputs, int64_t since, int64_t until,
                   history_ranges *ranges = nullptr);
    // The next block of the answer; `stop` (when given) cuts the sampling short.
    std::string next(const std::atomic<bool> *stop);
    // Everything was written.
    bool finished() const { return done_; }

private:
    std::string head_;  // the text up to the devices' list
    std::vector<nlohmann::ordered_json> devices_;
    std::vector<std::string> files_;
    std::string picked_;
    const std::vector<input> &inputs_;
    int64_t since_, until_;
    history_ranges *ranges_;
    int points_;
    // Without --device and --run-files every folder is listed once for all devices, on the
    // first block, not once a device.
    bool listed_ = false;
    std::map<std::string, std::vector<std::string>> by_device_;
    size_t next_device_ = 0;
    bool head_written_ = false, done_ = false;
};

}  // namespace tx
