// The HTTP sink: a page of the followed devices, their history as JSON, their readings as
// they come (Server-Sent Events) and Prometheus' /metrics, served by libmicrohttpd.
//
// Principles of operation: one libmicrohttpd daemon per listening address, in its external
// epoll mode (no thread of its own): its epoll descriptor joins the exporter's one poll(), its
// time-out bounds the wait, and http_service() runs it after every wake-up. A live client
// (GET /events) is a connection with a response of unknown length whose reader hands out what
// was queued for it; when nothing is queued the reader suspends the connection, so that it
// costs nothing in the loop and is never cut by the idle time-out; a new reading (or the
// keep-alive comment every 15 s) is queued for every client and the connection resumed.
//
// What libmicrohttpd leaves to the loop that drives it, and this file does:
// - At its connection limit libmicrohttpd takes the listening socket out of its epoll set, and
//   puts it back only at the start of a pass that finds a connection gone. Connections are
//   closed at the end of a pass, and then nothing need wake the loop again (the listening
//   socket is not watched): a pass in which connections closed is followed by another at once.
// - It watches a connection's socket edge-triggered and takes a short read for "drained": a
//   request cut short and closed (data and FIN in one go) leaves the end unseen until the idle
//   time-out. And a suspended connection (a live client between events) is not watched at all.
//   So the sockets of connections waiting for their request, and of live clients, are polled
//   here for the peer's hang-up (POLLRDHUP), and such a connection is ended at once.
// - A request must be whole by a deadline (the idle time-out, counted from the connection's
//   start or the previous answer), so that a client sending a header line now and then cannot
//   hold a slot.
// - Connections from one address are limited (MHD_OPTION_PER_IP_CONNECTION_LIMIT).
// A connection is ended from here by shutting its socket down: libmicrohttpd sees the end at
// its next read and closes the connection itself, as it would for a peer that left.
// The URL only ever selects an entry of fixed tables: no file path is built from it, and a
// device name in it must be one of the devices followed. The page's own files are built into
// the binary (web_files.cpp, made by the build from export/sinks/http/web/); --web-root serves the files
// of a folder in their place.
// Before any route, a request passes the door (door_refuses): the client certificate that the
// --web-config asks for, the login when it names users (its bcrypt hash checked on the worker
// threads of door.cpp, the connection suspended meanwhile; a wrong one delays the next try from
// that address, by suspending the connection, never the loop), and, on a loopback listener
// without logins, a Host header that names the loopback, so that a page of another site cannot
// read the exporter through DNS rebinding. The exporter opens each listening socket itself, so
// that on SIGHUP a new daemon with the new settings takes it over while the old one serves its
// connections until they end.
//
// The history (/api/v1/readings) is read off the loop: reading a long window takes seconds.
// The request's connection is suspended and its job queued for one worker thread, which reads
// the runs and writes the whole answer; an eventfd in the poll tells the loop that an answer
// is ready, and the loop resumes the connection and queues it. The worker touches nothing but
// its job, the files and the history's own cache; the jobs waiting are bounded in all and per
// client address, and the worker takes them address by address, so that one client looping
// over long windows delays the others by one job at most.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "door.h"
#include "export.h"

namespace tx {

namespace {

using json = nlohmann::ordered_json;

constexpr double keepalive_s = 15;
// TCP keep-alive on a live client's socket, and how long sent data may go unacknowledged: a
// peer that vanished without a word (a laptop suspended, a network gone) is dropped within
// about half a minute, not after the kernel's quarter of an hour of retransmissions.
constexpr int tcp_keepidle_s = 10;
constexpr int tcp_keepintvl_s = 5;
constexpr int tcp_keepcnt = 3;
constexpr unsigned tcp_user_timeout_ms = 30000;
// Bytes a connection may use for its request (line and headers) and for the reply's
// buffers: far more than any browser sends, little enough that a thousand connections
// fit in a few MB.
constexpr size_t connection_memory_bytes = 32 * 1024;
// Connections libmicrohttpd takes beyond our own limit: those get a 503 from us rather than
// being closed unanswered (which is what libmicrohttpd does at its limit).
constexpr unsigned spare_connections = 16;
// A live client that stops reading: what may wait for it before it is dropped, and how long
// its connection may take nothing of what waits (its peer's window shut: a page in a tab the
// browser froze, or a client that never reads) before it is dropped.
constexpr size_t client_backlog_bytes = 256 * 1024;
constexpr double client_stuck_s = 60;
constexpr int live_sndbuf_bytes = 32 * 1024;  // the kernel doubles it
// Above this many readings in the window, /api/v1/readings reduces to about this many buckets.
constexpr size_t unreduced_readings = 2000;
constexpr int64_t chart_buckets = 1000;
// History jobs waiting or being read: in all, and from one client address. Beyond: 503.
constexpr size_t max_history_jobs = 64;
constexpr size_t max_history_jobs_per_address = 16;
// CSV downloads in progress at once (each holds one run's readings while it is written out).
constexpr size_t max_csv_downloads = 4;

const char *const security_headers[][2] = {
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Security-Policy", "default-src 'self'"},
    {"Referrer-Policy", "no-referrer"},
};

enum class source_kind { web_root, chartjs };
struct static_file {
    const char *url;
    source_kind kind;
    const char *name;  // built in, or in --web-root
    const char *type;
    const char *cache;
};
constexpr static_file static_files[] = {
    {"/", source_kind::web_root, "index.html", "text/html; charset=utf-8", "no-cache"},
    {"/static/app.js", source_kind::web_root, "app.js", "text/javascript; charset=utf-8",
     "no-cache"},
    {"/static/style.css", source_kind::web_root, "style.css", "text/css; charset=utf-8",
     "no-cache"},
    {"/static/chart.js", source_kind::chartjs, "", "text/javascript; charset=utf-8",
     "max-age=86400"},
    // Browsers ask for /favicon.ico whatever the page says; an SVG serves both.
    {"/static/icon.svg", source_kind::web_root, "icon.svg", "image/svg+xml", "max-age=86400"},
    {"/favicon.ico", source_kind::web_root, "icon.svg", "image/svg+xml", "max-age=86400"},
};

// One daemon on one listening socket. After a reload an address has a new daemon, and the old
// one, `retiring`, serves what it had until it has no connection left.
struct server {
    MHD_Daemon *daemon = nullptr;
    int epoll_fd = -1;
    std::string addr;  // as given to --listen
    int listen_fd = -1;
    bool loopback = false;
    bool retiring = false;
    // The settings the daemon was started with (its TLS certificate and key stay with it).
    std::shared_ptr<const web_config> web;
    std::shared_ptr<client_certs> certs = std::make_shared<client_certs>();
};

// A wrong login slows down the next tries from its address: each waits for `next_try`, which
// moves further off with each failure (doubling from login_delay_s up to login_delay_max_s).
// The counts are forgotten after login_forget_s without a failure.
constexpr double login_delay_s = 0.5;
constexpr double login_delay_max_s = 16;
constexpr double login_forget_s = 600;
constexpr size_t login_addresses = 4096;  // addresses remembered at most
struct login_failures {
    unsigned count = 0;
    double last = 0;
    double next_try = 0;
};
// A request held back until `until` (its connection suspended).
struct delayed_request {
    MHD_Connection *connection;
    double until;
};
// Logins already checked, so that a page's requests do not each cost a bcrypt hash (tens of
// milliseconds of the loop): the user and a SHA-256 of the password, to the hash they matched.
constexpr size_t login_cache_entries = 64;

// One connection, from its accept to its close.
struct connection_info {
    uint64_t id = 0;  // never reused, unlike the socket and the address of the connection
    MHD_Connection *connection = nullptr;
    int fd = -1;
    bool over_limit = false;  // accepted beyond max_connections: answered 503
    // The monotonic time by which its request must be whole; 0 once it is, until the answer
    // has been sent.
    double deadline = 0;
    bool live = false;     // a live client, not let go
    bool closing = false;  // its socket shut down here: libmicrohttpd closes it next
};

struct live_client {
    MHD_Connection *connection = nullptr;
    std::string out;  // queued, not yet handed to libmicrohttpd
    bool suspended = false;
    bool dropped = false;  // stopped reading: its connection is closed
    double taken = 0;      // when its connection last took bytes (monotonic)
};

// The state last sent to the live clients, by device.
using sent_states = std::map<std::string, run_state>;

http_conf conf;
// The exporter's: read when a request comes.
const std::map<std::string, device_state> *devices = nullptr;
const export_counters *counters = nullptr;
std::list<server> servers;
std::map<std::string, login_failures> failures;  // by client address
std::list<delayed_request> delayed;
std::map<std::string, std::string> logins_ok;
login_checks logins;  // the password checks on their worker threads
// The checks finished for connections not yet called again, by connection.
std::map<MHD_Connection *, login_checks::check> logins_checked;
std::set<std::string> slow_hashes_said;  // user and hash, named once for their cost
std::string dummy_hash;                  // of the highest cost of the users' hashes
// rate_limit of the web configuration: every request takes a token, none left: 429.
token_bucket request_rate{0, 0};
sent_states sent;
uint64_t dropped_clients = 0;  // live clients let go for taking nothing: the sink's failures
std::list<live_client> clients;
std::string pending;  // events for every live client, queued at the next http_flush
std::map<unsigned, uint64_t> requests;  // by status code
unsigned open_connections = 0;
std::map<uint64_t, connection_info> connections;  // by id
uint64_t next_connection_id = 1;
uint64_t closed_connections = 0;  // so far
double next_deadline = 0;         // the earliest deadline of a request, 0: none
// The connections whose sockets http_add_fds put into the poll, from fds[watched_from] on.
std::vector<uint64_t> watched;
size_t watched_from = 0;
int request_seen;  // its address, in a request's context, marks the headers as seen
double next_keepalive = 0;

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

// The period to a tenth of a second (5.0, 2.5), null while unknown.
json period_json(double period) {
    if (period <= 0) return nullptr;
    return std::round(period * 10) / 10;
}

// A device's name as the API shows it: valid UTF-8, where a byte that is not stands as "\xHH"
// (valid_utf8), and a backslash that would read as such an escape stands as "\x5c", so that
// no two devices share a name: "bad" and the byte 0xff is "bad\xff", the literal "bad\xff" is
// "bad\x5cxff". Any other backslash stays: most names show as they are.
std::string api_name(std::string_view raw) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] == 'x' && hex(raw[i + 2]) &&
            hex(raw[i + 3]))
            out += "\\x5c";
        else
            out += raw[i];
    }
    return valid_utf8(out);
}

// The device that the API calls `name`, or null.
const device_state *device_named(std::string_view name) {
    for (const auto &[raw, d] : *devices)
        if (api_name(raw) == name) return &d;
    return nullptr;
}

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

void add_headers(MHD_Response *r, const char *type, const char *cache) {
    // The web configuration's headers (http_server_config) replace those of the same name.
    for (const auto &h : security_headers)
        if (std::none_of(conf.web.headers.begin(), conf.web.headers.end(),
                         [&](const auto &given) { return given.first == h[0]; }))
            MHD_add_response_header(r, h[0], h[1]);
    for (const auto &[name, value] : conf.web.headers)
        MHD_add_response_header(r, name.c_str(), value.c_str());
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, cache);
}

connection_info *info_of(MHD_Connection *c) {
    const MHD_ConnectionInfo *i = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return i ? static_cast<connection_info *>(i->socket_context) : nullptr;
}

// The request of `info` must be whole within the idle time-out from now.
void start_request_clock(connection_info &info) {
    info.deadline = monotonic_s() + conf.idle_timeout_s;
    if (next_deadline <= 0 || info.deadline < next_deadline) next_deadline = info.deadline;
}

// Shuts the connection's socket down; libmicrohttpd's next read sees the end and closes it.
void end_connection(connection_info &info) {
    if (info.closing) return;
    info.closing = true;
    shutdown(info.fd, SHUT_RDWR);
}

bool on_retiring_daemon(MHD_Connection *c);

MHD_Result queue(MHD_Connection *c, unsigned code, MHD_Response *r) {
    ++requests[code];
    if (connection_info *info = info_of(c)) info->deadline = 0;
    // A connection kept alive on a daemon that a reload replaced ends after this answer, so that
    // the client's next request meets the new settings (and the old daemon can go).
    if (on_retiring_daemon(c) && !MHD_get_response_header(r, MHD_HTTP_HEADER_CONNECTION))
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result res = MHD_queue_response(c, code, r);
    MHD_destroy_response(r);
    return res;
}

MHD_Result reply(MHD_Connection *c, unsigned code, const std::string &body, const char *type,
                 const char *cache = "no-store") {
    MHD_Response *r = MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    add_headers(r, type, cache);
    if (code == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(r, "Allow", "GET, HEAD");
    if (code == MHD_HTTP_SERVICE_UNAVAILABLE) {
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
        MHD_add_response_header(r, MHD_HTTP_HEADER_RETRY_AFTER, "10");
    }
    return queue(c, code, r);
}

MHD_Result error(MHD_Connection *c, unsigned code, const std::string &text) {
    return reply(c, code, text + "\n", "text/plain; charset=utf-8");
}

MHD_Result serve_builtin(MHD_Connection *c, const static_file &f) {
    std::string_view body = builtin_web_file(f.name);
    MHD_Response *r = MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                                      MHD_RESPMEM_PERSISTENT);
    if (!r) return MHD_NO;
    add_headers(r, f.type, f.cache);
    return queue(c, MHD_HTTP_OK, r);
}

MHD_Result serve_file(MHD_Connection *c, const static_file &f) {
    bool page = f.kind == source_kind::web_root;
    if (page && conf.web_root.empty()) return serve_builtin(c, f);
    std::string path = page ? conf.web_root + "/" + f.name : conf.chartjs;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // --web-root overrides the files it has; the others are those built in.
    if (fd < 0 && errno == ENOENT && page) return serve_builtin(c, f);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        return error(c, MHD_HTTP_NOT_FOUND, "not installed");
    }
    // libmicrohttpd sends the file (sendfile where it can) and closes the descriptor.
    MHD_Response *r = MHD_create_response_from_fd(static_cast<size_t>(st.st_size), fd);
    if (!r) {
        close(fd);
        return MHD_NO;
    }
    add_headers(r, f.type, f.cache);
    return queue(c, MHD_HTTP_OK, r);
}

MHD_Result serve_devices(MHD_Connection *c) {
    json list = json::array();
    for (const auto &[name, d] : *devices) list.push_back(device_json(d));
    json out;
    out["devices"] = std::move(list);
    out["host"] = valid_utf8(conf.host);
    return reply(c, MHD_HTTP_OK, json_text(out) + "\n", "application/json");
}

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

// ---- CSV: the window's readings at full resolution, one row per data line ----

// The rows are encoded by the worker, a block at a time: see csv_step and csv_read below.
constexpr size_t csv_block_bytes = 256 * 1024;

void csv_row(std::string &out, const history_point &p) {
    char iso[32];
    time_t t = static_cast<time_t>(p.time);
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &tm);
    out += iso;
    out += ',';
    out += std::to_string(p.time);
    for (int s = 0; s < sensors; ++s) {
        out += ',';
        if (p.present[s]) out += celsius_text(p.value[s]);
    }
    out += '\n';
}

// A file name for the download: the device's name in letters, digits, '-' and '_' only.
std::string csv_file_name(std::string_view device, int64_t since, int64_t until) {
    std::string name;
    for (char ch : device)
        name += (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-') ? ch : '_';
    return name + "-" + std::to_string(since) + "-" + std::to_string(until) + ".csv";
}

// ---- The history, read by the worker ----

// One request for the history, from its queueing to its answer.
struct history_job {
    MHD_Connection *connection = nullptr;
    std::string address;  // the client's
    std::string name;     // the device as the API names it
    std::string files;    // whose runs are read (the device's, or --run-files)
    std::string picked;   // --device or --run-files, as for the follower
    int64_t since = 0, until = 0;
    // Written by the worker, read by the loop once it is in `jobs_done`.
    std::string body;
    // A CSV download is a job handed to the worker once per block: each turn reads the next
    // run file when the one in hand is written out, and encodes the next block of rows into
    // `body`, which the content reader hands to libmicrohttpd.
    bool csv = false;
    bool csv_listed = false;  // `csv_runs` holds the window's run files
    std::vector<std::string> csv_runs;
    size_t csv_next_run = 0;
    history_run csv_run;
    size_t csv_next_point = 0;
    size_t body_pos = 0;  // the loop's: what of `body` went out
    // The loop's own: the worker is done with it (the answer, or a CSV's block, was picked up
    // and the connection resumed); the connection went away while the job waited (it is
    // dropped once the worker is done with it).
    bool done = false, abandoned = false;
    // Set by the loop when the client hung up while it waited, and for every job when the
    // server stops: the worker passes it over, or cuts its read short.
    std::atomic<bool> cancelled{false};
    // A summary (/api/v1/summary), streamed as a CSV is: every device's state taken on the
    // loop, written out by the worker a block at a time, each one's sparkline with it.
    bool summary = false;
    std::unique_ptr<summary_writer> summary_answer;
};

// The answer to a request for the history before it is written out: the window, the bucket
// and period, each sensor's series.
struct readings_answer {
    std::string device;
    int64_t since = 0, until = 0, bucket_s = 0;
    double period_s = 0;
    std::array<std::vector<chart_point>, sensors> series;
};

std::list<history_job> jobs;  // the loop's; the worker is handed pointers into it
std::mutex jobs_lock;         // guards the three below and each job's body
std::condition_variable jobs_wake;
std::deque<history_job *> jobs_queued;
std::vector<history_job *> jobs_done;
std::map<std::string, uint64_t> address_served;  // the worker's: when it last took a job of each
uint64_t jobs_taken = 0;                         // the worker's: the jobs it took, all told
// Addresses remembered in address_served at most. Beyond, the one served longest ago is
// forgotten: it would come first anyway, as an address never seen does.
constexpr size_t served_addresses = 1024;
std::atomic<bool> worker_stop{false};
std::thread worker;
int done_fd = -1;  // an eventfd: readable when jobs_done holds something

readings_answer read_history(const history_job &job) {
    readings_answer a;
    a.device = job.name;
    a.since = job.since;
    a.until = job.until;
    std::vector<history_run> runs;
    size_t count = 0;
    for (const auto &path : history_files(conf.inputs, job.picked, job.files)) {
        history_run r = history_read(path, job.since, job.until, &job.cancelled);
        count += r.size();
        if (!r.empty()) runs.push_back(std::move(r));
    }
    a.period_s = history_period(runs);
    if (count > unreduced_readings)
        a.bucket_s =
            std::max<int64_t>(1, (job.until - job.since + chart_buckets - 1) / chart_buckets);
    for (int s = 0; s < sensors; ++s)
        a.series[s] = reduce_series(runs, s, a.period_s, job.since, a.bucket_s);
    return a;
}

// The answer as JSON: the window and, per sensor, its [time, value] points. One point is
// written in one place, json_point, beside which another format's writer fits. A value in
// ten-thousandths divided by 10000 is the double nearest to its four-decimal text (the
// division rounds correctly), as the live readings give it.
json json_point(const chart_point &p) {
    return json::array({p.time, p.null ? json(nullptr) : json(p.value / 10000.0)});
}

std::string readings_json(const readings_answer &a) {
    json out;
    out["device"] = valid_utf8(a.device);
    out["since"] = a.since;
    out["until"] = a.until;
    out["bucket_s"] = a.bucket_s;
    out["period_s"] = period_json(a.period_s);
    json series = json::array();
    for (int s = 0; s < sensors; ++s) {
        json points = json::array();
        for (const auto &p : a.series[s]) points.push_back(json_point(p));
        series.push_back(std::move(points));
    }
    out["sensors"] = std::move(series);
    return json_text(out) + "\n";
}

// A CSV download's next block: the window's run files listed on the first turn; the next one
// read when the one in hand is written out (at most one file a turn, so that the other
// clients' jobs come between); then up to a block of its rows.
std::string csv_step(history_job &job) {
    if (!job.csv_listed) {
        job.csv_runs = history_files(conf.inputs, job.picked, job.files);
        job.csv_listed = true;
    }
    if (job.csv_next_point == job.csv_run.size()) {
        job.csv_run.clear();
        job.csv_run.shrink_to_fit();
        job.csv_next_point = 0;
        if (job.csv_next_run < job.csv_runs.size())
            job.csv_run = history_read(job.csv_runs[job.csv_next_run++], job.since, job.until,
                                       &job.cancelled);
    }
    std::string out;
    out.reserve(csv_block_bytes + 128);
    while (job.csv_next_point < job.csv_run.size() && out.size() < csv_block_bytes)
        csv_row(out, job.csv_run[job.csv_next_point++]);
    return out;
}

// When the worker last took a job of `address`, 0 for never (or forgotten).
uint64_t served_at(const std::string &address) {
    auto it = address_served.find(address);
    return it == address_served.end() ? 0 : it->second;
}

// The next job to read: the oldest of the address whose last job was taken longest ago.
history_job *next_job() {
    auto pick = jobs_queued.begin();
    for (auto it = jobs_queued.begin(); it != jobs_queued.end(); ++it)
        if (served_at((*it)->address) < served_at((*pick)->address)) pick = it;
    history_job *job = *pick;
    jobs_queued.erase(pick);
    address_served[job->address] = ++jobs_taken;
    if (address_served.size() > served_addresses)
        address_served.erase(
            std::min_element(address_served.begin(), address_served.end(),
                             [](const auto &a, const auto &b) { return a.second < b.second; }));
    return job;
}

void history_worker() {
    for (;;) {
        history_job *job;
        {
            std::unique_lock<std::mutex> hold(jobs_lock);
            jobs_wake.wait(hold, [] { return worker_stop || !jobs_queued.empty(); });
            if (worker_stop) return;
            job = next_job();
        }
        std::string body;
        if (!job->cancelled)
            body = job->csv       ? csv_step(*job)
                   : job->summary ? job->summary_answer->next(&job->cancelled)
                                  : readings_json(read_history(*job));
        if (job->cancelled) body.clear();
        {
            std::lock_guard<std::mutex> hold(jobs_lock);
            job->body = std::move(body);
            jobs_done.push_back(job);
        }
        uint64_t one = 1;
        if (write(done_fd, &one, sizeof one) < 0) {
            // The counter is full only after 2^64 - 2 answers: nothing is lost, the loop
            // picks the answers up at its next wake-up anyway.
        }
    }
}

// The answers the worker finished: their connections resumed, so that libmicrohttpd calls
// on_request for them again, which queues the answer.
void pick_up_answers() {
    if (done_fd < 0) return;
    uint64_t n;
    if (read(done_fd, &n, sizeof n) < 0 && errno == EAGAIN) return;
    std::vector<history_job *> done;
    {
        std::lock_guard<std::mutex> hold(jobs_lock);
        done.swap(jobs_done);
    }
    for (history_job *job : done) {
        if (job->abandoned) {
            jobs.remove_if([&](const history_job &j) { return &j == job; });
            continue;
        }
        job->done = true;
        MHD_resume_connection(job->connection);
    }
}

history_job *job_of(void *req_cls) {
    for (auto &j : jobs)
        if (&j == req_cls) return &j;
    return nullptr;
}

std::string address_of(MHD_Connection *c) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    char text[INET6_ADDRSTRLEN] = "";
    if (!info || !info->client_addr) return text;
    const sockaddr *sa = info->client_addr;
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text, sizeof text);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, text,
                  sizeof text);
    return text;
}

// Hands `job` to the worker.
void queue_job(history_job &job) {
    job.done = false;
    {
        std::lock_guard<std::mutex> hold(jobs_lock);
        jobs_queued.push_back(&job);
    }
    jobs_wake.notify_one();
}

// A streamed answer's reader (a CSV download, a summary): the block the worker encoded; when it
// is out, the next one is asked of the worker, and the connection waits out of the loop
// meanwhile.
ssize_t csv_read(void *cls, uint64_t, char *buf, size_t max) {
    auto *job = static_cast<history_job *>(cls);
    // The client gone, or the server stopping: the download is cut, not ended as if whole.
    if (job->cancelled) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (job->body_pos == job->body.size()) {
        if (job->summary ? job->summary_answer->finished()
                         : job->csv_listed && job->csv_next_run == job->csv_runs.size() &&
                               job->csv_next_point == job->csv_run.size())
            return MHD_CONTENT_READER_END_OF_STREAM;
        job->body.clear();
        job->body_pos = 0;
        queue_job(*job);
        MHD_suspend_connection(job->connection);
        return 0;
    }
    size_t n = std::min(max, job->body.size() - job->body_pos);
    memcpy(buf, job->body.data() + job->body_pos, n);
    job->body_pos += n;
    return static_cast<ssize_t>(n);
}

// The CSV's answer, sent at once with its first row; the rows follow as the worker encodes them.
MHD_Result serve_csv(MHD_Connection *c, history_job &job) {
    job.csv = true;
    job.done = true;
    job.body = "time,unix_time,sensor_0,sensor_1\n";
    MHD_Response *r =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, csv_read, &job, nullptr);
    if (!r) return MHD_NO;
    add_headers(r, "text/csv; charset=utf-8", "no-store");
    std::string disposition =
        "attachment; filename=\"" + csv_file_name(job.name, job.since, job.until) + "\"";
    MHD_add_response_header(r, "Content-Disposition", disposition.c_str());
    return queue(c, MHD_HTTP_OK, r);
}

// Why a new history job from `address` cannot be taken now (null: it can, and the worker
// runs).
const char *history_refuses(const std::string &address, bool csv) {
    size_t waiting = 0, from_address = 0, downloads = 0;
    // A job cancelled (its client gone) is passed over by the worker at once: not counted. A
    // CSV download counts for its whole life, since it holds a run's readings between blocks.
    for (const auto &j : jobs)
        if ((!j.done || j.csv || j.summary) && !j.cancelled) {
            ++waiting;
            from_address += j.address == address;
            downloads += j.csv;
        }
    if (waiting >= max_history_jobs || from_address >= max_history_jobs_per_address ||
        (csv && downloads >= max_csv_downloads))
        return "busy reading the history";
    if (done_fd < 0) {
        done_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (done_fd < 0) return "cannot read the history now";
    }
    if (!worker.joinable()) {
        // The thread inherits the loop's signal mask: the signals stay the loop's.
        worker_stop = false;
        worker = std::thread(history_worker);
    }
    return nullptr;
}

// Checks the request and queues its job for the worker, the connection suspended meanwhile
// (a CSV download: its answer queued, the reader asks the worker for each block).
MHD_Result serve_readings(MHD_Connection *c, void **req_cls) {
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
    std::string address = address_of(c);
    if (const char *why = history_refuses(address, csv))
        return error(c, MHD_HTTP_SERVICE_UNAVAILABLE, why);
    history_job &job = jobs.emplace_back();
    job.connection = c;
    job.address = address;
    job.name = device;
    // With --run-files the one device's runs are named after it, not after the device.
    job.files = conf.run_files.empty() ? d->name : conf.run_files;
    job.picked = conf.run_files.empty() ? conf.device : conf.run_files;
    job.since = since;
    job.until = until;
    *req_cls = &job;
    if (csv) return serve_csv(c, job);
    queue_job(job);
    MHD_suspend_connection(c);
    return MHD_YES;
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

// /api/v1/summary: every device's state as /api/v1/devices gives it, the counts of each
// state, and a sparkline of the window per device (summary_points values a sensor). The
// states are taken here, on the loop, in one pass; the runs are sampled by the worker, which
// writes the answer out a block at a time (summary_writer).
MHD_Result serve_summary(MHD_Connection *c, void **req_cls) {
    int64_t window = summary_window(c);
    if (window <= 0)
        return error(c, MHD_HTTP_BAD_REQUEST, "window: 1h, 24h, 7d, 30d or 60 to 2678400 s");
    std::string address = address_of(c);
    if (const char *why = history_refuses(address, false))
        return error(c, MHD_HTTP_SERVICE_UNAVAILABLE, why);
    history_job &job = jobs.emplace_back();
    job.connection = c;
    job.address = address;
    job.summary = true;
    job.until = time(nullptr);
    job.since = job.until - window + 1;
    std::vector<json> list;
    std::vector<std::string> files;
    json counts;
    for (const char *state : {"running", "stale", "stopped", "ended", "waiting"}) counts[state] = 0;
    for (const auto &[name, d] : *devices) {
        json one = device_json(d);
        json &n = counts[one["state"].get<std::string>()];
        n = n.get<int>() + 1;
        list.push_back(std::move(one));
        // With --run-files the one device's runs are named after it, not after the device.
        files.push_back(conf.run_files.empty() ? d.name : conf.run_files);
    }
    json head;
    head["host"] = valid_utf8(conf.host);
    head["since"] = job.since;
    head["until"] = job.until;
    head["spark_points"] = summary_points(list.size());
    head["counts"] = counts;
    job.summary_answer = std::make_unique<summary_writer>(
        std::move(head), std::move(list), std::move(files),
        conf.run_files.empty() ? conf.device : conf.run_files, conf.inputs, job.since, job.until);
    job.done = true;
    *req_cls = &job;
    MHD_Response *r =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, csv_read, &job, nullptr);
    if (!r) return MHD_NO;
    add_headers(r, "application/json", "no-store");
    return queue(c, MHD_HTTP_OK, r);
}

// The jobs whose connections http_add_fds put into the poll, from fds[jobs_from] on.
std::vector<history_job *> jobs_watched;
size_t jobs_from = 0;

// Jobs whose client hung up while they waited (the connection's socket, out of
// libmicrohttpd's watch while it is suspended, is in the loop's poll for that): cancelled, so
// that the worker does not read for nobody.
void notice_gone_clients(const std::vector<pollfd> &fds) {
    for (size_t k = 0; k < jobs_watched.size() && jobs_from + k < fds.size(); ++k) {
        history_job *j = jobs_watched[k];
        if (fds[jobs_from + k].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
            // Still the job polled (a job let go since leaves the list).
            for (auto &live_job : jobs)
                if (&live_job == j && !live_job.done) live_job.cancelled = true;
        }
    }
    jobs_watched.clear();
}

// The worker's answer to a job, once the connection was resumed.
MHD_Result answer_job(MHD_Connection *c, history_job &job) {
    if (job.body.empty()) return error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "history request given up");
    return reply(c, MHD_HTTP_OK, job.body, "application/json");
}

// A request ends: a history job it had is let go (once the worker is done with it).
void release_job(void **req_cls) {
    history_job *job = job_of(*req_cls);
    if (!job) return;
    *req_cls = nullptr;
    if (job->done || !worker.joinable())
        jobs.remove_if([&](const history_job &j) { return &j == job; });
    else
        job->abandoned = true;
}

// Seconds to the microsecond.
std::string microseconds(double s) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.6f", s);
    return buf;
}

// Whether an Accept-Encoding value takes gzip: "gzip" (or "*") among its codings, without
// ";q=0".
bool accepts_gzip(std::string_view value) {
    while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        value = comma == std::string_view::npos ? "" : value.substr(comma + 1);
        size_t semi = item.find(';');
        std::string_view coding = item.substr(0, semi), params;
        if (semi != std::string_view::npos) params = item.substr(semi + 1);
        auto trim = [](std::string_view v) {
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
            return v;
        };
        coding = trim(coding);
        params = trim(params);
        std::string lower(coding);
        for (char &ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        if (lower != "gzip" && lower != "*") continue;
        // q=0, q=0.0, q=0.000: not acceptable.
        bool refused = params.size() >= 3 && (params[0] == 'q' || params[0] == 'Q') &&
                       params[1] == '=' &&
                       params.substr(2).find_first_not_of("0.") == std::string_view::npos;
        if (!refused) return true;
    }
    return false;
}

MHD_Result serve_metrics(MHD_Connection *c) {
    std::vector<const device_state *> ds;
    ds.reserve(devices->size());
    for (const auto &[name, d] : *devices) ds.push_back(&d);
    std::string out = devices_text(ds);
    out +=
        "# HELP templog_export_lines_read_total Lines read from the followed logs.\n"
        "# TYPE templog_export_lines_read_total counter\n"
        "templog_export_lines_read_total " +
        std::to_string(counters->lines_read) +
        "\n# HELP templog_export_lines_skipped_total Lines read that were neither data lines "
        "nor the end notice.\n"
        "# TYPE templog_export_lines_skipped_total counter\n"
        "templog_export_lines_skipped_total " +
        std::to_string(counters->lines_skipped) +
        "\n# HELP templog_export_sink_failures_total Hand-overs to a sink that failed: textfile, "
        "a file not written; mqtt, a publish or a connection that failed; influx-url, a batch "
        "InfluxDB refused or did not take; http, a live client let go for taking nothing.\n"
        "# TYPE templog_export_sink_failures_total counter\n";
    for (const auto &s : *counters->sinks)
        out += "templog_export_sink_failures_total{sink=\"" + std::string(s->name()) + "\"} " +
               std::to_string(s->failures()) + "\n";
    if (!backlog_state_file().empty()) {
        char age[32];
        snprintf(age, sizeof age, "%.3f", backlog_save_age_s());
        out +=
            "# HELP templog_export_state_save_seconds The age of the save of the InfluxDB "
            "positions on its way (0 when none).\n"
            "# TYPE templog_export_state_save_seconds gauge\n"
            "templog_export_state_save_seconds " +
            std::string(age) + "\n";
    }
    for (const auto &s : *counters->sinks) out += s->metrics_text();
    out +=
        "# HELP templog_export_http_requests_total HTTP requests answered, by status code.\n"
        "# TYPE templog_export_http_requests_total counter\n";
    for (const auto &[code, n] : requests)
        out += "templog_export_http_requests_total{code=\"" + std::to_string(code) + "\"} " +
               std::to_string(n) + "\n";
    out +=
        "# HELP templog_export_live_clients Clients connected to /events.\n"
        "# TYPE templog_export_live_clients gauge\n"
        "templog_export_live_clients " +
        std::to_string(clients.size()) +
        "\n# HELP templog_export_loop_longest_pass_seconds The longest time one pass of the event "
        "loop took over what came, its wait left out: how long a slow handler held the others.\n"
        "# TYPE templog_export_loop_longest_pass_seconds gauge\n"
        "templog_export_loop_longest_pass_seconds " +
        microseconds(counters->longest_pass_s) + "\n";
    out += door_metrics_text(conf.web);
    out += self_metrics_text(conf.version);
    const char *type = "text/plain; version=0.0.4; charset=utf-8";
    // Compressed when the client takes gzip, as node_exporter and Prometheus do.
    const char *enc =
        MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    std::string packed = enc && accepts_gzip(enc) ? gzip_text(out) : "";
    if (packed.empty()) return reply(c, MHD_HTTP_OK, out, type);
    MHD_Response *r =
        MHD_create_response_from_buffer(packed.size(), packed.data(), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    add_headers(r, type, "no-store");
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    MHD_add_response_header(r, MHD_HTTP_HEADER_VARY, "Accept-Encoding");
    return queue(c, MHD_HTTP_OK, r);
}

ssize_t client_read(void *cls, uint64_t, char *buf, size_t max) {
    auto *client = static_cast<live_client *>(cls);
    if (client->dropped) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (client->out.empty()) {
        // Nothing to send: out of the loop until something is queued.
        client->suspended = true;
        MHD_suspend_connection(client->connection);
        return 0;
    }
    size_t n = std::min(max, client->out.size());
    memcpy(buf, client->out.data(), n);
    client->out.erase(0, n);
    client->taken = monotonic_s();
    return static_cast<ssize_t>(n);
}

void client_gone(void *cls) {
    auto *client = static_cast<live_client *>(cls);
    clients.remove_if([&](const live_client &c) { return &c == client; });
}

// A page that took the states from /api/v1/summary asks for the changes only
// (/events?only=changes): no state of every device when it connects.
MHD_Result serve_events(MHD_Connection *c, bool head) {
    if (head) return reply(c, MHD_HTTP_OK, "", "text/event-stream");
    // Live clients hold their connections for good: at most half of them, so that a scrape or
    // a page's other requests always find a slot.
    size_t live = 0;
    for (const auto &other : clients) live += other.dropped ? 0 : 1;
    if (live >= std::max<size_t>(1, static_cast<size_t>(conf.max_connections) / 2))
        return error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "too many live clients");
    live_client &client = clients.emplace_back();
    client.connection = c;
    client.taken = monotonic_s();
    if (connection_info *info = info_of(c)) {
        info->live = true;
        int fd = info->fd, on = 1;
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &tcp_keepidle_s, sizeof tcp_keepidle_s);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &tcp_keepintvl_s, sizeof tcp_keepintvl_s);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &tcp_keepcnt, sizeof tcp_keepcnt);
        setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &tcp_user_timeout_ms,
                   sizeof tcp_user_timeout_ms);
        // A small send buffer: what waits for a client that does not read waits in its `out`,
        // where the backlog bound and client_stuck_s see it, not in megabytes of the kernel's.
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &live_sndbuf_bytes, sizeof live_sndbuf_bytes);
    }
    client.out = "retry: 2000\n\n";
    const char *only = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "only");
    if (!only || strcmp(only, "changes") != 0)
        for (const auto &[name, d] : *devices) client.out += state_event(d);
    MHD_Response *r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, client_read,
                                                        &client, client_gone);
    if (!r) {
        clients.pop_back();
        return MHD_NO;
    }
    add_headers(r, "text/event-stream", "no-store");
    return queue(c, MHD_HTTP_OK, r);
}

bool on_retiring_daemon(MHD_Connection *c) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_DAEMON);
    if (!info) return false;
    for (const auto &s : servers)
        if (s.daemon == info->daemon) return s.retiring;
    return false;
}

// Whether the Host header `host` names the loopback: localhost, 127.0.0.0/8 or ::1 (in brackets),
// with or without a port.
bool names_loopback(std::string_view host) {
    std::string name;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        size_t end = host.find(']');
        if (end == std::string_view::npos) return false;
        name = host.substr(1, end - 1);
        std::string_view rest = host.substr(end + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        if (!rest.empty()) port = rest.substr(1);
        in6_addr a6;
        if (inet_pton(AF_INET6, name.c_str(), &a6) != 1 || !IN6_IS_ADDR_LOOPBACK(&a6)) return false;
    } else {
        size_t colon = host.rfind(':');
        name = host.substr(0, colon);
        if (colon != std::string_view::npos) port = host.substr(colon + 1);
        for (char &ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        in_addr a4;
        bool local = name == "localhost" || name == "localhost.";
        if (!local &&
            (inet_pton(AF_INET, name.c_str(), &a4) != 1 || (ntohl(a4.s_addr) >> 24) != 127))
            return false;
    }
    for (char ch : port)
        if (ch < '0' || ch > '9') return false;
    return port.size() <= 5;
}

std::string client_address(MHD_Connection *c) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    char text[INET6_ADDRSTRLEN] = "?";
    if (info && info->client_addr) {
        const sockaddr *sa = info->client_addr;
        if (sa->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text,
                      sizeof text);
        else if (sa->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, text,
                      sizeof text);
    }
    return text;
}

MHD_Result ask_login(MHD_Connection *c) {
    std::string body = "login needed\n";
    MHD_Response *r =
        MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    add_headers(r, "text/plain; charset=utf-8", "no-store");
    MHD_add_response_header(r, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                            "Basic realm=\"templog\", charset=\"UTF-8\"");
    return queue(c, MHD_HTTP_UNAUTHORIZED, r);
}

// The key of a login in the cache: the user and a SHA-256 of the password.
std::string login_key(const std::string &user, const std::string &password) {
    unsigned char digest[32];
    gnutls_hash_fast(GNUTLS_DIG_SHA256, password.data(), password.size(), digest);
    return user + '\0' + std::string(reinterpret_cast<char *>(digest), sizeof digest);
}

// Workers for the password checks: one more than the users (unknown names share one), so that
// checks of one user name never hold another's; a few at most.
unsigned login_workers() {
    return static_cast<unsigned>(std::clamp<size_t>(conf.web.users.size() + 1, 2, 4));
}

// Too many requests (rate_limit), or password checks at once (in all, of the user, or from the
// address): 429, to try again later.
MHD_Result too_many_requests(MHD_Connection *c, int retry_after_s, const std::string &what) {
    std::string body = what + ", try again later\n";
    MHD_Response *r =
        MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    add_headers(r, "text/plain; charset=utf-8", "no-store");
    MHD_add_response_header(r, MHD_HTTP_HEADER_RETRY_AFTER,
                            std::to_string(std::max(1, retry_after_s)).c_str());
    return queue(c, MHD_HTTP_TOO_MANY_REQUESTS, r);
}

void slow_hash_measured(const login_checks::check &m);

// A user whose hash costs so much that each check takes seconds of a CPU is named once, with
// the time one check took here (measured on the pool, said when it is done).
void measure_slow_hashes() {
    std::set<int> costs;
    for (const auto &[user, hash] : conf.web.users)
        if (bcrypt_cost(hash) > 12) costs.insert(bcrypt_cost(hash));
    for (int cost : costs) logins.measure(dummy_bcrypt_hash(cost), login_workers());
}

// The users' hashes in force changed: the dummy hash follows their highest cost.
void logins_changed() {
    request_rate = token_bucket(conf.web.rate_interval_s > 0 ? 1 / conf.web.rate_interval_s : 0,
                                conf.web.rate_burst);
    int cost = 4;
    for (const auto &[user, hash] : conf.web.users) cost = std::max(cost, bcrypt_cost(hash));
    dummy_hash = dummy_bcrypt_hash(cost);
    logins.set_rate(conf.logins_per_s);
    logins_ok.clear();
    measure_slow_hashes();
}

// The checks the pool finished: each request's connection resumed, so that libmicrohttpd calls
// on_request for it again and the door finds its answer.
void pick_up_logins() {
    for (auto &c : logins.pick_up()) {
        if (!c.connection) {
            slow_hash_measured(c);
            continue;
        }
        MHD_Connection *conn = c.connection;
        logins_checked[conn] = std::move(c);
        MHD_resume_connection(conn);
    }
}

void slow_hash_measured(const login_checks::check &m) {
    int cost = bcrypt_cost(m.hash);
    for (const auto &[user, hash] : conf.web.users) {
        if (bcrypt_cost(hash) != cost || !slow_hashes_said.insert(user + '\0' + hash).second)
            continue;
        char took[32];
        snprintf(took, sizeof took, "%.2f", m.took_s);
        warn("--web-config: the bcrypt hash of user " + shown(user) + " has cost " +
             std::to_string(cost) + ": one password check takes " + took +
             " s here; a cost of 10 to 12 is enough (htpasswd -nBC 10 " + shown(user) + ")");
    }
}

// A wrong login from an address is reported once, and again only after a login from there
// succeeded or its failures were forgotten.
std::string login_from(const std::string &address) { return "a login from " + address; }

void forget_failures(std::map<std::string, login_failures>::iterator f) {
    worked(login_from(f->first));
    failures.erase(f);
}

// The door before every route (see the top of the file). True when it answered the request
// itself (`res` is what to return), or held it back for a later call.
bool door_refuses(MHD_Connection *c, const server &s, MHD_Result &res) {
    if (conf.web.rate_interval_s > 0) {
        double wait_s = 0;
        if (!request_rate.take(monotonic_s(), wait_s)) {
            res = too_many_requests(c, static_cast<int>(std::ceil(wait_s)), "too many requests");
            return true;
        }
    }
    if (s.web->tls && s.web->client_auth_type != client_auth::none) {
        const MHD_ConnectionInfo *info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_GNUTLS_SESSION);
        auto session = info ? static_cast<gnutls_session_t>(info->tls_session) : nullptr;
        if (std::string why = s.certs->problem(session, *s.web); !why.empty()) {
            res = error(c, MHD_HTTP_FORBIDDEN, why);
            return true;
        }
    }
    if (conf.web.users.empty()) {
        const char *host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
        if (s.loopback && host && !names_loopback(host)) {
            res = error(c, MHD_HTTP_MISDIRECTED_REQUEST,
                        "this server answers only requests for localhost or its loopback address");
            return true;
        }
        return false;
    }
    char *password = nullptr;
    char *user = MHD_basic_auth_get_username_password(c, &password);
    if (!user) {
        MHD_free(password);
        res = ask_login(c);
        return true;
    }
    std::string name = user, pass = password ? password : "";
    MHD_free(user);
    MHD_free(password);
    std::string address = client_address(c);
    double now = monotonic_s();
    auto f = failures.find(address);
    if (f != failures.end() && now - f->second.last > login_forget_s) {
        forget_failures(f);
        f = failures.end();
    }
    auto user_it = conf.web.users.find(name);
    bool known = user_it != conf.web.users.end();
    // The answer of the check made for this request while its connection waited; a good one
    // counts only while the user still has the hash it was checked against.
    if (auto done = logins_checked.find(c); done != logins_checked.end()) {
        bool ok = done->second.known && done->second.matches && known &&
                  user_it->second == done->second.hash;
        logins_checked.erase(done);
        if (ok) {
            if (logins_ok.size() >= login_cache_entries) logins_ok.clear();
            logins_ok[login_key(name, pass)] = user_it->second;
            if (f != failures.end()) forget_failures(f);
            return false;
        }
        if (f == failures.end()) {
            if (failures.size() >= login_addresses) forget_failures(failures.begin());
            f = failures.emplace(address, login_failures{}).first;
        }
        login_failures &lf = f->second;
        ++lf.count;
        lf.last = now;
        lf.next_try =
            now + std::min(login_delay_max_s, login_delay_s * std::pow(2.0, lf.count - 1));
        warn_once(login_from(address), "failed",
                  "a login as " + shown(name.substr(0, 64)) + " from " + address +
                      " failed (wrong user or password); further failures from there are slowed "
                      "down and not reported until a login succeeds");
        res = ask_login(c);
        return true;
    }
    if (f != failures.end() && now < f->second.next_try) {
        MHD_suspend_connection(c);
        delayed.push_back({c, f->second.next_try});
        res = MHD_YES;
        return true;
    }
    if (known) {
        auto cached = logins_ok.find(login_key(name, pass));
        if (cached != logins_ok.end() && cached->second == user_it->second) {
            if (f != failures.end()) forget_failures(f);
            return false;
        }
    }
    // The hash is checked on the pool, the connection suspended until the answer is there. A
    // name that is no user is checked against a hash of the highest cost in use, so that the
    // time of a 401 does not tell names apart.
    login_checks::check check;
    check.connection = c;
    check.user = name;
    check.password = pass;
    check.hash = known ? user_it->second : dummy_hash;
    check.address = address;
    check.known = known;
    check.key = login_key(name, pass);
    int retry_after_s = 1;
    if (logins.submit(std::move(check), login_workers(), retry_after_s) ==
        login_checks::taken::busy) {
        res = too_many_requests(c, retry_after_s, "too many logins at once");
        return true;
    }
    MHD_suspend_connection(c);
    res = MHD_YES;
    return true;
}

MHD_Result on_request(void *cls, MHD_Connection *c, const char *url, const char *method,
                      const char *, const char *, size_t *upload_size, void **req_cls) {
    const auto *info = static_cast<const connection_info *>(
        MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT)->socket_context);
    // Refusals go out at once, before any body is read, and close the connection (which is
    // what libmicrohttpd does with an answer queued that early).
    if (info && info->over_limit)
        return error(c, MHD_HTTP_SERVICE_UNAVAILABLE, "too many connections");
    bool head = strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    if (!head && strcmp(method, MHD_HTTP_METHOD_GET) != 0)
        return error(c, MHD_HTTP_METHOD_NOT_ALLOWED, "GET or HEAD only");
    // A GET is answered on the second call, once the request is complete, so that the
    // connection can stay open for the next request. A body sent with it is dropped unread.
    // A history request whose answer the worker wrote.
    if (history_job *job = job_of(*req_cls); job && job->done && !job->csv && !job->summary)
        return answer_job(c, *job);
    if (*req_cls != &request_seen) {
        *req_cls = &request_seen;
        return MHD_YES;
    }
    if (*upload_size != 0) {
        *upload_size = 0;
        return MHD_YES;
    }
    // The request is whole: its deadline is met, however long the answer takes.
    if (connection_info *whole = info_of(c)) whole->deadline = 0;
    MHD_Result refused = MHD_NO;
    if (door_refuses(c, *static_cast<const server *>(cls), refused)) return refused;
    std::string_view u = url;
    for (const auto &f : static_files)
        if (u == f.url) return serve_file(c, f);
    if (u == "/api/v1/devices") return serve_devices(c);
    if (u == "/api/v1/readings") return serve_readings(c, req_cls);
    if (u == "/api/v1/summary") return serve_summary(c, req_cls);
    if (u == "/events") return serve_events(c, head);
    if (u == "/metrics") return serve_metrics(c);
    return error(c, MHD_HTTP_NOT_FOUND, "not found");
}

void on_connection(void *cls, MHD_Connection *c, void **socket_context,
                   MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        // Before the handshake: the client is asked for its certificate as the door wants.
        const auto &s = *static_cast<const server *>(cls);
        if (const MHD_ConnectionInfo *tls =
                s.web->tls ? MHD_get_connection_info(c, MHD_CONNECTION_INFO_GNUTLS_SESSION)
                           : nullptr)
            client_certs::ask(static_cast<gnutls_session_t>(tls->tls_session), *s.web);
        uint64_t id = next_connection_id++;
        connection_info &info = connections[id];
        info.id = id;
        info.connection = c;
        const MHD_ConnectionInfo *fd =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        info.fd = fd ? fd->connect_fd : -1;
        info.over_limit = open_connections >= static_cast<unsigned>(conf.max_connections);
        ++open_connections;
        start_request_clock(info);
        *socket_context = &info;
    } else {
        if (auto *info = static_cast<connection_info *>(*socket_context))
            connections.erase(info->id);
        *socket_context = nullptr;
        --open_connections;
        ++closed_connections;
    }
}

// A request answered (its answer sent, or given up): its history job is let go, and the next
// request on the connection has its own deadline.
void on_completed(void *, MHD_Connection *c, void **req_cls, MHD_RequestTerminationCode) {
    release_job(req_cls);
    logins_checked.erase(c);
    connection_info *info = info_of(c);
    if (info && !info->live) start_request_clock(*info);
}

// "127.0.0.1:9720" or "[::1]:9720" as a socket address.
bool parse_listen(const std::string &addr, sockaddr_storage &sa, bool &v6) {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string host = addr.substr(0, colon), port_text = addr.substr(colon + 1);
    int port = 0;
    auto res = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (res.ec != std::errc() || res.ptr != port_text.data() + port_text.size() || port < 1 ||
        port > 65535)
        return false;
    sa = {};
    v6 = host.size() > 2 && host.front() == '[' && host.back() == ']';
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&sa);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a->sin6_addr) == 1;
    }
    auto *a = reinterpret_cast<sockaddr_in *>(&sa);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
}

// Lets a live client go: its reader ends the stream when it is next asked, and, since a peer
// that reads nothing makes it never be asked, the connection's time-out falls to one second
// without progress.
void drop_client(live_client &c) {
    c.dropped = true;
    c.out.clear();
    if (connection_info *info = info_of(c.connection)) info->live = false;
    MHD_set_connection_option(c.connection, MHD_CONNECTION_OPTION_TIMEOUT, 1u);
    if (c.suspended) {
        c.suspended = false;
        MHD_resume_connection(c.connection);
    }
}

void queue_for_clients(const std::string &text) {
    for (auto &c : clients) {
        if (c.dropped) continue;
        c.out += text;
        // A client that takes nothing while the events pile up is let go. A page reconnects by
        // itself (EventSource) and loads its window afresh, which is also what a flood of
        // readings in one pass (a long log replaced while clients are connected) comes to.
        if (c.out.size() > client_backlog_bytes) {
            ++dropped_clients;
            drop_client(c);
            continue;
        }
        if (c.suspended) {
            c.suspended = false;
            c.taken = monotonic_s();
            MHD_resume_connection(c.connection);
        }
    }
}

// Lets go of the live clients whose connections took nothing of what waits for them for
// client_stuck_s (counted from their last bytes taken, or from the moment something was
// queued for a client that had nothing waiting).
void check_stuck_clients() {
    double now = monotonic_s();
    for (auto &c : clients) {
        if (c.dropped || c.suspended) continue;  // suspended: nothing waits
        if (now >= c.taken + client_stuck_s) {
            ++dropped_clients;
            drop_client(c);
        }
    }
}

// Ends the requests past their deadline; the next deadline.
void check_deadlines() {
    double now = monotonic_s();
    if (next_deadline <= 0 || now < next_deadline) return;
    next_deadline = 0;
    for (auto &[id, info] : connections) {
        if (info.deadline <= 0 || info.closing) continue;
        if (now >= info.deadline)
            end_connection(info);
        else if (next_deadline <= 0 || info.deadline < next_deadline)
            next_deadline = info.deadline;
    }
}

// The peer of a watched connection hung up (or its connection failed): a request cannot come
// whole any more, and a live client is gone. (libmicrohttpd, too, closes a connection whose
// peer it sees hang up.)
void check_hang_ups(const std::vector<pollfd> &fds) {
    for (size_t k = 0; k < watched.size() && watched_from + k < fds.size(); ++k) {
        const pollfd &p = fds[watched_from + k];
        if (!(p.revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
        auto it = connections.find(watched[k]);  // gone already when libmicrohttpd saw it
        if (it == connections.end() || it->second.closing || it->second.fd != p.fd) continue;
        connection_info &info = it->second;
        if (info.live) {
            for (auto &c : clients)
                if (c.connection == info.connection && !c.dropped) drop_client(c);
        } else if (info.deadline > 0) {
            end_connection(info);
        }
    }
    watched.clear();
}

// Sends a state event for the device when its state changed since the last one sent.
void check_state(const device_state &d) {
    auto [it, first] = sent.try_emplace(d.name, d.state);
    if (first || it->second == d.state) return;
    it->second = d.state;
    pending += state_event(d);
}

}  // namespace

bool http_listen_ok(const std::string &addr) {
    sockaddr_storage sa;
    bool v6 = false;
    return parse_listen(addr, sa, v6);
}

namespace {

// Starts the daemon of `s` on its listening socket with its settings; false (with a message)
// when libmicrohttpd refuses.
bool start_daemon(server &s) {
    const web_config &w = *s.web;
    // The TLS options, when there is TLS: libmicrohttpd's HTTPS, which is GnuTLS.
    std::vector<MHD_OptionItem> tls;
    if (w.tls) {
        tls.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(w.cert_pem.c_str())});
        tls.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(w.key_pem.c_str())});
        tls.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char *>(w.priorities.c_str())});
        // With CAs to trust, libmicrohttpd asks the client for its certificate; the door checks
        // it as client_auth_type says.
        if (!w.client_ca_pem.empty())
            tls.push_back(
                {MHD_OPTION_HTTPS_MEM_TRUST, 0, const_cast<char *>(w.client_ca_pem.c_str())});
    }
    tls.push_back({MHD_OPTION_END, 0, nullptr});
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | (w.tls ? MHD_USE_TLS : 0);
    errno = 0;
    MHD_Daemon *d = MHD_start_daemon(
        flags, 0, nullptr, nullptr, on_request, &s, MHD_OPTION_LISTEN_SOCKET, s.listen_fd,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, connection_memory_bytes, MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(conf.max_connections) + spare_connections,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(conf.idle_timeout_s),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(conf.max_per_address),
        MHD_OPTION_NOTIFY_CONNECTION, on_connection, &s, MHD_OPTION_NOTIFY_COMPLETED, on_completed,
        nullptr, MHD_OPTION_ARRAY, tls.data(), MHD_OPTION_END);
    if (!d) {
        warn("cannot serve on " + s.addr + ": " +
             (errno ? strerror(errno) : "libmicrohttpd refused to start"));
        return false;
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_EPOLL_FD);
    s.daemon = d;
    s.epoll_fd = info ? info->epoll_fd : -1;
    return true;
}

// A listening socket of our own on `sa`, -1 (errno set) when it cannot be had.
int listen_socket(const sockaddr_storage &sa, bool v6) {
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&sa), len) != 0 || listen(fd, SOMAXCONN) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool is_loopback(const sockaddr_storage &sa) {
    if (sa.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in *>(&sa)->sin_addr.s_addr) >> 24) == 127;
    const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(&sa)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

bool http_init(const http_conf &c, const std::map<std::string, device_state> *ds,
               const export_counters *cs) {
    conf = c;
    devices = ds;
    counters = cs;
    logins_changed();
    auto web = std::make_shared<const web_config>(conf.web);
    for (const auto &addr : conf.listen) {
        sockaddr_storage sa;
        bool v6 = false;
        if (!parse_listen(addr, sa, v6)) {
            warn("not an address to listen on: '" + addr + "'");
            return false;
        }
        server &s = servers.emplace_back();
        s.addr = addr;
        s.web = web;
        s.loopback = is_loopback(sa);
        s.listen_fd = listen_socket(sa, v6);
        if (s.listen_fd < 0) {
            warn("cannot listen on " + addr + ": " + strerror(errno));
            servers.pop_back();
            return false;
        }
        if (!start_daemon(s)) {
            close(s.listen_fd);
            servers.pop_back();
            return false;
        }
        warn(std::string("listening on ") + (web->tls ? "https" : "http") + "://" + addr + "/" +
             (web->users.empty() ? "" : " (with a login)"));
    }
    next_keepalive = monotonic_s() + keepalive_s;
    // The page draws its charts with Chart.js from Debian: without it the page says what to
    // install, and so does this one warning.
    if (!conf.listen.empty() && access(conf.chartjs.c_str(), R_OK) != 0)
        warn("no Chart.js at " + shown(conf.chartjs) + " (" + strerror(errno) +
             "): the page shows no charts; install it with: sudo apt-get install libjs-chart.js");
    return true;
}

void http_reload() {
    if (conf.web_config_path.empty()) return;
    web_config w;
    std::string why = web_config_read(conf.web_config_path, w);
    if (!why.empty()) {
        warn("--web-config " + why + "; the settings in use stay");
        return;
    }
    // A file cut short by an editor, or emptied, must not open the door.
    if (std::string lowered = door_lowered(conf.web, w); !lowered.empty()) {
        warn("--web-config " + shown(conf.web_config_path) + ": not taken, since " + lowered +
             "; the settings in use stay (restart templog-export to lower them)");
        return;
    }
    for (const auto &note : w.notes)
        warn("--web-config " + shown(conf.web_config_path) + ": " + note);
    conf.web = std::move(w);
    logins_changed();
    auto web = std::make_shared<const web_config>(conf.web);
    // Each address gets a new daemon on its socket first, and only then does the old one stop
    // taking connections: no connection attempt finds nobody listening.
    size_t count = servers.size();
    auto it = servers.begin();
    for (size_t i = 0; i < count; ++i, ++it) {
        if (it->retiring) continue;
        server &fresh = servers.emplace_back();
        fresh.addr = it->addr;
        fresh.listen_fd = it->listen_fd;
        fresh.loopback = it->loopback;
        fresh.web = web;
        if (!start_daemon(fresh)) {
            warn(it->addr + ": the old TLS settings stay");
            servers.pop_back();
            continue;
        }
        MHD_quiesce_daemon(it->daemon);
        it->retiring = true;
    }
    warn("read the web configuration " + shown(conf.web_config_path) + " again");
}

// A data line of a device, as it was read: to the live clients at the next flush.
void http_reading(const device_state &d) {
    // Only live clients want the readings one by one; a back-fill at the start has none.
    if (clients.empty()) return;
    pending += reading_event(d);
}

// Sends what came since the last call to the live clients: the reading events, and the state
// changes of the devices that changed (`changed`: their lines, their loggers' locks, or the
// time that made their newest reading stale).
void http_flush(const std::vector<const device_state *> &changed) {
    if (servers.empty()) return;
    for (const auto *d : changed) check_state(*d);
    if (pending.empty()) return;
    queue_for_clients(pending);
    pending.clear();
}

void http_add_fds(std::vector<struct pollfd> &fds) {
    if (done_fd >= 0) fds.push_back({done_fd, POLLIN, 0});
    logins.add_fds(fds);
    // The clients waiting for the history: a hang-up wakes the loop.
    jobs_watched.clear();
    jobs_from = fds.size();
    for (auto &j : jobs) {
        if (j.done || j.cancelled) continue;
        const MHD_ConnectionInfo *ci =
            MHD_get_connection_info(j.connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (!ci) continue;
        fds.push_back({ci->connect_fd, POLLRDHUP, 0});
        jobs_watched.push_back(&j);
    }
    for (const auto &s : servers)
        if (s.epoll_fd >= 0) fds.push_back({s.epoll_fd, POLLIN, 0});
    // The connections waiting for a request and the live clients, for their peer's hang-up.
    watched.clear();
    watched_from = fds.size();
    for (const auto &[id, info] : connections) {
        if (info.closing || info.fd < 0 || !(info.live || info.deadline > 0)) continue;
        fds.push_back({info.fd, POLLRDHUP, 0});
        watched.push_back(id);
    }
}

int http_timeout_ms() {
    if (servers.empty()) return -1;
    int t = clients.empty() ? -1 : ms_until(next_keepalive);
    if (next_deadline > 0) t = earliest(t, ms_until(next_deadline));
    for (const auto &c : clients)
        if (!c.dropped && !c.suspended) t = earliest(t, ms_until(c.taken + client_stuck_s));
    for (const auto &d : delayed) t = earliest(t, ms_until(d.until));
    for (const auto &s : servers) {
        MHD_UNSIGNED_LONG_LONG ms = 0;
        if (MHD_get_timeout(s.daemon, &ms) == MHD_YES)
            t = earliest(t, static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(ms, 60000)));
    }
    return t;
}

void http_service(const std::vector<pollfd> &fds) {
    if (servers.empty()) return;
    if (monotonic_s() >= next_keepalive) {
        next_keepalive = monotonic_s() + keepalive_s;
        pending += ": keep-alive\n\n";
    }
    http_flush({});
    double now = monotonic_s();
    // The requests whose delay is over go on.
    std::erase_if(delayed, [now](const delayed_request &d) {
        if (d.until > now) return false;
        MHD_resume_connection(d.connection);
        return true;
    });
    notice_gone_clients(fds);
    pick_up_answers();
    pick_up_logins();
    for (const auto &s : servers) {
        // Once more after a pass in which connections closed: that puts the listening socket
        // back into libmicrohttpd's epoll set if the limit had taken it out (see the top).
        for (int pass = 0; pass < 4; ++pass) {
            uint64_t closed = closed_connections;
            MHD_run(s.daemon);
            if (closed_connections == closed) break;
        }
    }
    // A daemon replaced by a reload goes once its last connection has ended.
    for (auto it = servers.begin(); it != servers.end();) {
        const MHD_DaemonInfo *info =
            it->retiring ? MHD_get_daemon_info(it->daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS)
                         : nullptr;
        if (!info || info->num_connections > 0) {
            ++it;
            continue;
        }
        MHD_stop_daemon(it->daemon);
        it = servers.erase(it);
    }
    check_hang_ups(fds);
    check_deadlines();
    check_stuck_clients();
}

void http_shutdown() {
    // The worker first (a long read stops at its next check), then every connection waiting
    // for it is resumed, to be closed with the others.
    if (worker.joinable()) {
        {
            std::lock_guard<std::mutex> hold(jobs_lock);
            worker_stop = true;
            for (auto &j : jobs) j.cancelled = true;
        }
        jobs_wake.notify_all();
        worker.join();
    }
    for (auto &j : jobs)
        if (!j.done && !j.abandoned) {
            j.done = true;
            j.body.clear();
            MHD_resume_connection(j.connection);
        }
    // libmicrohttpd stops only with every connection resumed.
    for (auto &c : clients)
        if (c.suspended) {
            c.suspended = false;
            MHD_resume_connection(c.connection);
        }
    for (const auto &d : delayed) MHD_resume_connection(d.connection);
    delayed.clear();
    for (MHD_Connection *waiting : logins.connections()) MHD_resume_connection(waiting);
    logins.stop();
    for (auto &s : servers) MHD_stop_daemon(s.daemon);
    servers.clear();
}

struct http_sink_impl : sink {
    const char *name() const override { return "http"; }
    void reading(const device_state &d) override { http_reading(d); }
    void flush(const std::vector<const device_state *> &changed) override { http_flush(changed); }
    void add_fds(std::vector<pollfd> &fds) override { http_add_fds(fds); }
    int timeout_ms() override { return http_timeout_ms(); }
    void service(const std::vector<pollfd> &fds) override { http_service(fds); }
    uint64_t failures() const override { return dropped_clients; }
    void reload() override { http_reload(); }
    int shutdown() override {
        http_shutdown();
        return 0;
    }
};

}  // namespace

std::unique_ptr<sink> http_sink(const http_conf &c,
                                const std::map<std::string, device_state> &devices,
                                const export_counters &counters) {
    if (!http_init(c, &devices, &counters)) return nullptr;
    return std::make_unique<http_sink_impl>();
}

}  // namespace tx
