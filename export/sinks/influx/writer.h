// Inside the InfluxDB sink's folder: the sink itself, one object holding its libcurl handles,
// the batches held until InfluxDB has answered them for good, its counters and its backlog.
// influx.cpp drives libcurl and answers the loop; post.cpp starts each POST and acts on its
// answer.
#pragma once

#include <curl/curl.h>

#include <array>
#include <deque>
#include <list>
#include <map>

#include "sinks/influx/backlog.h"

namespace tx {

// One device's batch, from the source until InfluxDB has answered all of it for good: the
// pieces still to send, in order (the batch itself, or its halves after a 413, or what is
// left of it once InfluxDB named lines it could not parse), and its own back-off.
struct held_batch {
    std::string device;
    std::deque<std::string> pieces;
    double next_try = 0;
    double backoff_s = 1;
    bool failing = false;      // its last try failed (and is to be made again)
    bool server_wait = false;  // for a cause of the server's, over once the server takes lines
};

class influx_writer : public sink {
public:
    influx_writer(const influx_conf &c, const backlog_conf &b, bool once);
    ~influx_writer() override;
    influx_writer(const influx_writer &) = delete;
    influx_writer &operator=(const influx_writer &) = delete;
    // Sets libcurl up; false (with a message) when it cannot.
    bool start();

    const char *name() const override { return "influx-url"; }
    void new_run(const device_state &d, const std::string &path) override;
    void flush(const std::vector<const device_state *> &changed) override;
    void attach(event_loop &loop) override;
    void detach() override;
    bool pending() const override;
    double progress() const override { return last_done; }
    // Batches refused (all or some of their lines) or not taken (no connection, an error
    // status, a time-out): each try counts.
    uint64_t failures() const override { return failed_posts + refused_batches; }
    std::string metrics_text() const override;
    std::string status() const override { return logs.status(); }
    double stop() override;
    int shutdown() override;

private:
    influx_conf conf;
    std::string shown_url;
    bool once = false;
    backlog logs;  // where the lines come from
    CURLM *multi = nullptr;
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
    // The loop it is attached to (null: none), and what libcurl waits for on each of its
    // sockets (POLLIN, POLLOUT) with the socket's registration (0 while not attached).
    event_loop *loop = nullptr;
    struct curl_socket {
        short events = 0;
        event_loop::id reg = 0;
    };
    std::map<curl_socket_t, curl_socket> sockets;
    // When libcurl's time-out is due (monotonic seconds, negative for none), and its timer.
    double curl_due = -1;
    event_loop::id curl_timer = 0;
    // Due when the next POST may start (next_start), or at once after a flush, a new run or
    // the stop; not armed while a POST is on its way or nothing waits.
    event_loop::id start_timer = 0;
    // Whether the source had nothing to send when last asked (and was not woken since).
    bool caught_up = false;
    // In turn: a batch that failed goes to the back, behind the other devices' batches.
    std::list<held_batch> held;
    std::list<held_batch>::iterator sending;
    bool in_flight = false;
    bool fresh_turn = true;  // a new batch goes next, rather than one to be sent again
    // The server itself failed last (no answer, 401, 403, 404, 429, 5xx): the batches held are
    // tried again, and no new one is read until it takes one, so that an outage holds no more
    // than the batches on their way when it began, however many devices there are.
    bool server_failing = false;
    std::string reply;
    // Before this (monotonic seconds) nothing is sent: the server itself is failing or asked
    // for a pause (Retry-After).
    double not_before = 0;
    // Per device: the batches with points refused after the one reported.
    std::map<std::string, uint64_t> refused_more;
    bool refused_any = false;      // in this run, for --once's exit status
    double last_done = 0;          // when InfluxDB last answered a batch for good (monotonic)
    uint64_t failed_posts = 0;     // POSTs that failed, all told
    uint64_t refused_batches = 0;  // batches InfluxDB refused lines of, all told
    std::array<uint64_t, influx_drop_names.size()> dropped_points{};  // by influx_drop
    bool stopping = false;                                            // the last try is on
    uint64_t failures_at_stop = 0;

    // influx.cpp: libcurl's callbacks, which change the loop's registrations themselves (also
    // from inside curl_multi_socket_action), and the handlers of those registrations.
    static int on_socket(CURL *, curl_socket_t s, int what, void *userp, void *);
    static int on_timer(CURLM *, long ms, void *userp);
    static size_t keep_reply(char *p, size_t size, size_t n, void *userp);
    void watch(curl_socket_t s, curl_socket &c);
    void act(curl_socket_t s, int events);
    void read_results();
    void start_if_due();
    void lines_waiting();
    void soon();
    void arm_start();
    bool idle() const;
    bool trying() const;
    // post.cpp: the batches and the answers.
    std::string failing() const;
    std::string refusing(const std::string &device) const;
    void start_post(held_batch &b);
    bool can_fetch() const;
    void start_batch();
    void batch_finished(std::list<held_batch>::iterator b);
    void piece_done(bool whole);
    void server_works();
    void count_drop(const std::string &device, influx_drop why, uint64_t points,
                    const std::string &text, bool said = true);
    void refused(long status, const influx_answer &a);
    void too_large();
    void failed(CURLcode rc, bool answered, long status);
    void transfer_ended(CURLcode rc);
    bool work_waiting() const;
    double next_start() const;
};

// The number of lines of `text`.
size_t lines_in(std::string_view text);

}  // namespace tx
