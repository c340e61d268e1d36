// The HTTP sink's insides, shared by its files: the one object that holds everything the
// server keeps (its daemons, connections, live clients, history jobs and their worker, the
// door's counts), whose member functions each file of this folder defines for its job.
//
// Principles of operation: one libmicrohttpd daemon per listening address, in its external
// epoll mode (no thread of its own): its epoll descriptor is registered with the exporter's
// loop before each wait, its time-out bounds the wait, and service() runs it once after a
// wait in which one of the server's descriptors fired or its time-out passed. A live client
// (GET /events) is a connection with a response of unknown length whose reader hands out what
// was queued for it; when nothing is queued the reader suspends the connection, so that it
// costs nothing in the loop and is never cut by the idle time-out; a new reading (or the
// keep-alive comment every 15 s) is queued for every client and the connection resumed.
// Every libmicrohttpd callback is handed the object it belongs to (a server, a live client, a
// history job), which names its owner: two sinks in one process share nothing.
//
// The files, one job each:
//   server.cpp   the daemons on their listening sockets, the connections' limits, deadlines
//                and hang-ups, the sink's calls from the loop, SIGHUP;
//   routes.cpp   the routes, the answers' headers, the page's static files;
//   api.cpp      the JSON API: the devices, and the requests for readings and the summary;
//   live.cpp     the live stream (/events) and its clients;
//   jobs.cpp     the history jobs and the worker thread that reads them;
//   csv.cpp      the CSV downloads, a block at a time from the worker;
//   metrics.cpp  /metrics;
//   door.cpp     the door before every route (logins, client certificates, the rate limit).
#pragma once

#include <microhttpd.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "door.h"
#include "export.h"

namespace tx {

// How long a live client's connection may take nothing of what waits for it (its peer's window
// shut: a page in a tab the browser froze, or a client that never reads) before it is dropped.
constexpr double client_stuck_s = 60;

struct http_server;

// One daemon on one listening socket. After a reload an address has a new daemon, and the old
// one, `retiring`, serves what it had until it has no connection left.
struct server {
    http_server *owner = nullptr;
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

// A wrong login from an address: the next tries from there wait for `next_try`.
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
    http_server *owner = nullptr;
    MHD_Connection *connection = nullptr;
    std::string out;  // queued, not yet handed to libmicrohttpd
    bool suspended = false;
    bool dropped = false;  // stopped reading: its connection is closed
    double taken = 0;      // when its connection last took bytes (monotonic)
};

// One request for the history, from its queueing to its answer.
struct history_job {
    http_server *owner = nullptr;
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

// The connection's own record, its socket context; null before it has one.
connection_info *info_of(MHD_Connection *c);
// A streamed answer's reader (a CSV download, a summary), libmicrohttpd's content reader with
// the job as its `cls`: each block the worker encodes goes out before the next is asked for.
ssize_t csv_read(void *cls, uint64_t, char *buf, size_t max);
// "127.0.0.1:9720" or "[::1]:9720" as a socket address.
bool parse_listen(const std::string &addr, sockaddr_storage &sa, bool &v6);
// The client's address as text ("?" when libmicrohttpd does not say).
std::string client_address(MHD_Connection *c);
// The device's state as the API writes it, and its events for the live clients.
nlohmann::ordered_json device_json(const device_state &d);
std::string state_event(const device_state &d);
std::string reading_event(const device_state &d);
// The period to a tenth of a second (5.0, 2.5), null while unknown.
nlohmann::ordered_json period_json(double period);

// The sink: everything the server keeps, in one object.
struct http_server final : sink {
    http_server(const http_conf &c, const export_view &view);
    http_server(const http_server &) = delete;
    http_server &operator=(const http_server &) = delete;
    ~http_server() override;

    // The sink's calls from the loop (server.cpp, live.cpp).
    const char *name() const override { return "http"; }
    void reading(const device_state &d) override;
    void flush(const std::vector<const device_state *> &changed) override;
    // flush's work without asking for a service: what service itself calls (asking there
    // would have the loop service the server again at once, and so on for ever).
    void send_live(const std::vector<const device_state *> &changed);
    void attach(event_loop &loop) override { polled.attach(loop); }
    void detach() override { polled.detach(); }
    uint64_t failures() const override { return dropped_clients; }
    void reload() override;
    int shutdown() override;

    // server.cpp: the daemons and the connections.
    bool start();  // false (with a message) when an address cannot be served
    bool start_daemon(server &s);
    void start_request_clock(connection_info &info);
    static void end_connection(connection_info &info);
    bool on_retiring_daemon(MHD_Connection *c) const;
    void check_deadlines();
    void check_hang_ups(const std::vector<pollfd> &fds);
    // libmicrohttpd's calls, each handed on to the owner of its server (`cls`): a connection
    // begins or ends, a request was answered.
    static void on_connection(void *cls, MHD_Connection *c, void **socket_context,
                              MHD_ConnectionNotificationCode code);
    static void on_completed(void *cls, MHD_Connection *c, void **req_cls,
                             MHD_RequestTerminationCode);
    void connection_changed(const server &s, MHD_Connection *c, void **socket_context,
                            MHD_ConnectionNotificationCode code);
    void request_completed(MHD_Connection *c, void **req_cls);

    // routes.cpp: the answers.
    static MHD_Result on_request(void *cls, MHD_Connection *c, const char *url, const char *method,
                                 const char *, const char *, size_t *upload_size, void **req_cls);
    MHD_Result route(const server &s, MHD_Connection *c, const char *url, const char *method,
                     size_t *upload_size, void **req_cls);
    void add_headers(MHD_Response *r, const char *type, const char *cache) const;
    MHD_Result queue(MHD_Connection *c, unsigned code, MHD_Response *r);
    MHD_Result reply(MHD_Connection *c, unsigned code, const std::string &body, const char *type,
                     const char *cache = "no-store");
    MHD_Result error(MHD_Connection *c, unsigned code, const std::string &text);

    // api.cpp: the JSON API.
    const device_state *device_named(std::string_view name) const;
    MHD_Result serve_devices(MHD_Connection *c);
    MHD_Result serve_readings(MHD_Connection *c, void **req_cls);
    MHD_Result serve_summary(MHD_Connection *c, void **req_cls);

    // live.cpp: the live clients.
    MHD_Result serve_events(MHD_Connection *c, bool head);
    void drop_client(live_client &c);
    void queue_for_clients(const std::string &text);
    void check_stuck_clients();
    void check_state(const device_state &d);

    // jobs.cpp: the history jobs and their worker.
    const char *history_refuses(const std::string &address, bool csv);
    // A new job for the client of `c` (its window and kind for the caller to fill in), or null
    // when none can be taken now, with the 503 queued (`res`).
    history_job *new_job(MHD_Connection *c, bool csv, MHD_Result &res);
    void queue_job(history_job &job);
    history_job *job_of(void *req_cls);
    void history_worker();
    history_job *next_job();
    uint64_t served_at(const std::string &address) const;
    void pick_up_answers();
    void notice_gone_clients(const std::vector<pollfd> &fds);
    MHD_Result answer_job(MHD_Connection *c, history_job &job);
    void release_job(void **req_cls);
    void stop_worker();

    // csv.cpp: the downloads.
    MHD_Result serve_csv(MHD_Connection *c, history_job &job);
    std::string csv_step(history_job &job);

    // metrics.cpp.
    MHD_Result serve_metrics(MHD_Connection *c);

    // door.cpp: the door before every route. True when it answered the request itself (`res`
    // is what to return), or held it back for a later call.
    bool door_refuses(MHD_Connection *c, const server &s, MHD_Result &res);
    MHD_Result ask_login(MHD_Connection *c);
    MHD_Result too_many_requests(MHD_Connection *c, int retry_after_s, const std::string &what);
    unsigned login_workers() const;
    void measure_slow_hashes();
    void logins_changed();
    void pick_up_logins();
    void slow_hash_measured(const login_checks::check &m);
    void forget_failures(std::map<std::string, login_failures>::iterator f);

    http_conf conf;
    // The exporter's, read when a request comes.
    const std::map<std::string, device_state> *devices;
    const export_counters *counters;
    std::function<std::vector<sink_report>()> sink_reports;
    std::list<server> servers;

    // The door's.
    std::map<std::string, login_failures> failed_logins;  // by client address
    std::list<delayed_request> delayed;
    // Logins already checked, so that a page's requests do not each cost a bcrypt hash (tens
    // of milliseconds of the loop): the user and a SHA-256 of the password, to the hash they
    // matched.
    std::map<std::string, std::string> logins_ok;
    login_checks logins;  // the password checks on their worker threads
    // The checks finished for connections not yet called again, by connection.
    std::map<MHD_Connection *, login_checks::check> logins_checked;
    std::set<std::string> slow_hashes_said;  // user and hash, named once for their cost
    std::string dummy_hash;                  // of the highest cost of the users' hashes
    // rate_limit of the web configuration: every request takes a token, none left: 429.
    token_bucket request_rate{0, 0};

    // The live clients'.
    std::map<std::string, run_state> sent;  // the state last sent to them, by device
    uint64_t dropped_clients = 0;  // live clients let go for taking nothing: the sink's failures
    std::list<live_client> clients;
    std::string pending;  // events for every live client, queued at the next flush
    double next_keepalive = 0;

    // The connections'.
    std::map<unsigned, uint64_t> requests;  // by status code
    unsigned open_connections = 0;
    std::map<uint64_t, connection_info> connections;  // by id
    uint64_t next_connection_id = 1;
    uint64_t closed_connections = 0;  // so far
    double next_deadline = 0;         // the earliest deadline of a request, 0: none
    // The connections whose sockets add_fds put into the poll, from fds[watched_from] on.
    std::vector<uint64_t> watched;
    size_t watched_from = 0;
    char request_seen = 0;  // its address, in a request's context, marks the headers as seen

    // The history's.
    history_ranges ranges;        // the compressed runs', read and learnt by the worker
    std::list<history_job> jobs;  // the loop's; the worker is handed pointers into it
    std::mutex jobs_lock;         // guards the three below and each job's body
    std::condition_variable jobs_wake;
    std::deque<history_job *> jobs_queued;
    std::vector<history_job *> jobs_done;
    std::map<std::string, uint64_t>
        address_served;        // the worker's: when it last took a job of each
    uint64_t jobs_taken = 0;   // the worker's: the jobs it took, all told
    bool worker_stop = false;  // under jobs_lock
    std::thread worker;
    int done_fd = -1;  // an eventfd: readable when jobs_done holds something
    // The jobs whose connections add_fds put into the poll, from fds[jobs_from] on.
    std::vector<history_job *> jobs_watched;
    size_t jobs_from = 0;

    // server.cpp: the eventfds, the daemons' epoll descriptors and the connections watched
    // for a hang-up, handed to the loop before each wait (add_fds, timeout_ms), and the work
    // after it (service) when one fired, a time-out passed or soon() asked (after a flush or a
    // reload). Last: its registrations end first.
    void add_fds(std::vector<pollfd> &fds);
    int timeout_ms();
    void service(const std::vector<pollfd> &fds);
    polled_set polled{this};
};

}  // namespace tx
