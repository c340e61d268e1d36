// The InfluxDB sink: the line protocol POSTed to a write endpoint with libcurl's multi
// interface, one POST at a time. The lines come from the logs themselves (backlog.cpp), a
// batch of one device at a time and at most one per device until InfluxDB has answered it for
// good, so that little is held while InfluxDB is away, however long that lasts, and a device
// whose batch waits or is refused holds up no other. InfluxDB's answers are taken as its own
// clients (Telegraf, the client libraries) take them: 2xx stored, 413 split in halves, its own
// 400 or 422 error a refusal of the points it names, anything else sent again after a
// back-off (influx_classify, transfer_ended). libcurl never
// waits here: its sockets and its time-out join the exporter's one poll (the socket and timer
// callbacks below keep what it asked for), so that a server that accepts and never answers
// costs the other sinks nothing, and SIGTERM is seen at once.
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <nlohmann/json.hpp>

#include "export.h"

namespace tx {

namespace {

constexpr size_t lines_per_post = 5000;
// The batches held at most (about 360 kB each): devices whose batches wait, each for a cause
// of its own, beyond which no new batch is read until one of them is answered for good.
constexpr size_t max_held_batches = 16;
constexpr double max_influx_backoff_s = 60;
// The longest pause a Retry-After gets, so that a wrong header cannot stop the record for days.
constexpr double max_retry_after_s = 3600;
// Enough of an answer to count every line a 400 names (about 200 bytes each).
constexpr size_t max_reply_bytes = 2 << 20;

influx_conf conf;
std::string shown_url;
CURLM *multi = nullptr;
CURL *easy = nullptr;
curl_slist *headers = nullptr;
// What libcurl waits for on each of its sockets (POLLIN, POLLOUT), and when its time-out is
// due (monotonic seconds, negative for none).
std::map<curl_socket_t, short> sockets;
double curl_due = -1;

influx_source *source = nullptr;
// Whether the source had nothing to send when last asked (and was not woken since).
bool caught_up = false;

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

// Before this (monotonic seconds) nothing is sent: the server itself is failing or asked for
// a pause (Retry-After).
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

// What the reports are about: InfluxDB failing (not reached, or answering with an error), and
// InfluxDB refusing a device's points. Each is said once per cause, and again only after it
// worked in between.
std::string failing() { return "InfluxDB at " + shown_url; }
std::string refusing(const std::string &device) {
    return "points of " + device + " refused by InfluxDB at " + shown_url;
}

int on_socket(CURL *, curl_socket_t s, int what, void *, void *) {
    if (what == CURL_POLL_REMOVE)
        sockets.erase(s);
    else
        sockets[s] = static_cast<short>(((what & CURL_POLL_IN) ? POLLIN : 0) |
                                        ((what & CURL_POLL_OUT) ? POLLOUT : 0));
    return 0;
}

int on_timer(CURLM *, long ms, void *) {
    curl_due = ms < 0 ? -1 : monotonic_s() + static_cast<double>(ms) / 1000;
    return 0;
}

size_t keep_reply(char *p, size_t size, size_t n, void *) {
    size_t len = size * n;
    if (reply.size() < max_reply_bytes)
        reply.append(p, std::min(len, max_reply_bytes - reply.size()));
    return len;
}

// What a message may show of an answer: one line, not too long.
std::string one_line(std::string_view body, size_t max = 300) {
    std::string out;
    for (char c : body.substr(0, max)) out += (c == '\n' || c == '\r') ? ' ' : c;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (body.size() > max) out += " ...";
    return out;
}

size_t lines_in(std::string_view text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The Unix time of a line of line protocol (its last field, in the URL's precision).
int64_t time_of(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    int64_t t = 0;
    std::string_view f = line.substr(line.rfind(' ') + 1);
    std::from_chars(f.data(), f.data() + f.size(), t);
    switch (conf.precision) {
        case influx_precision::s:
            return t;
        case influx_precision::ms:
            return t / 1000;
        case influx_precision::us:
            return t / 1000000;
        case influx_precision::ns:
            return t / 1000000000;
    }
    return t;
}

std::string utc(int64_t t) {
    char when[32] = "?";
    auto tt = static_cast<time_t>(t);
    tm u{};
    if (gmtime_r(&tt, &u)) strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &u);
    return when;
}

// "from T1 to T2" (or "at T") of the lines of `text`.
std::string time_range(std::string_view text) {
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        int64_t t = time_of(text.substr(0, nl));
        lo = std::min(lo, t);
        hi = std::max(hi, t);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    if (lo > hi) return "";
    return lo == hi ? "at " + utc(lo) : "from " + utc(lo) + " to " + utc(hi);
}

void start_post(held_batch &b) {
    reply.clear();
    const std::string &piece = b.pieces.front();
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, piece.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(piece.size()));
    CURLMcode rc = curl_multi_add_handle(multi, easy);
    if (rc != CURLM_OK) {
        warn(std::string("cannot start a write to InfluxDB: ") + curl_multi_strerror(rc));
        not_before = monotonic_s() + max_influx_backoff_s;
        return;
    }
    in_flight = true;
}

bool can_fetch() { return !caught_up && !server_failing && held.size() < max_held_batches; }

// The next POST, in turn: a new batch from the source and a batch to be sent again take
// turns, so that neither a back-fill nor a batch that keeps failing holds up the others.
void start_batch() {
    double now = monotonic_s();
    if (now < not_before) return;
    auto ready = std::find_if(held.begin(), held.end(),
                              [&](const held_batch &b) { return b.next_try <= now; });
    bool fresh = false;
    if (can_fetch() && (fresh_turn || ready == held.end())) {
        held_batch b;
        std::string text;
        if (source->next_batch(text, lines_per_post, b.device) > 0) {
            b.pieces.push_back(std::move(text));
            held.push_back(std::move(b));
            ready = std::prev(held.end());
            fresh = true;
        } else {
            caught_up = true;
        }
    }
    if (ready == held.end()) return;
    fresh_turn = !fresh;
    sending = ready;
    start_post(*ready);
}

// The batch is answered for good: its position moves on.
void batch_finished(std::list<held_batch>::iterator b) {
    source->batch_done(b->device);
    held.erase(b);
    caught_up = false;  // the device may have more, which it could not hand out meanwhile
    last_done = monotonic_s();
}

// A piece was answered for good (stored, or its bad points dropped).
void piece_done(bool whole) {
    auto b = sending;
    b->pieces.pop_front();
    b->failing = false;
    b->server_wait = false;
    b->backoff_s = 1;
    b->next_try = 0;
    if (whole && worked(refusing(b->device))) {
        warn(shown(b->device) + ": InfluxDB at " + shown_url + " stores whole batches again (" +
             std::to_string(refused_more[b->device]) + " more had lines refused meanwhile)");
        refused_more.erase(b->device);
    }
    if (b->pieces.empty()) batch_finished(b);
}

// InfluxDB took a request: the server works, so the batches waiting for it may go at once.
void server_works() {
    not_before = 0;
    server_failing = false;
    bool any_failing = false;
    for (auto &b : held) {
        if (b.server_wait) {
            b.server_wait = false;
            b.next_try = 0;
            b.backoff_s = 1;
        }
        any_failing = any_failing || (b.failing && &b != &*sending);
    }
    if (!any_failing && worked(failing()))
        warn("InfluxDB at " + shown_url + " takes the lines again");
}

// Points refused for good: counted by reason, and said once per device and reason (`said`
// false: counted only, the answer's warning said already).
void count_drop(const std::string &device, influx_drop why, uint64_t points,
                const std::string &text, bool said = true) {
    dropped_points[static_cast<size_t>(why)] += points;
    refused_any = true;
    if (said && !warn_once(refusing(device), influx_drop_names[static_cast<size_t>(why)], text))
        ++refused_more[device];
}

// InfluxDB answered with its own error: the points it named as bad are dropped, and what it
// did not store of the rest is sent again.
void refused(long status, const influx_answer &a) {
    held_batch &b = *sending;
    std::string &piece = b.pieces.front();
    size_t lines = lines_in(piece);
    std::string named, rest;  // the lines InfluxDB named, and the others
    std::string_view left(piece);
    while (!left.empty()) {
        size_t nl = left.find('\n');
        std::string_view line = left.substr(0, nl);
        bool bad = std::find(a.named.begin(), a.named.end(), line) != a.named.end();
        (bad ? named : rest).append(line).append("\n");
        if (nl == std::string_view::npos) break;
        left.remove_prefix(nl + 1);
    }
    size_t n_named = lines_in(named);
    std::string said = a.reason.empty() ? "no reason given" : one_line(a.reason);
    std::string head = shown(b.device) + ": ";
    char counts[200];
    ++refused_batches;
    if (a.rest_stored) {
        uint64_t refused_n = std::min<uint64_t>(n_named + a.dropped, lines);
        if (refused_n >= lines)
            snprintf(counts, sizeof counts, "InfluxDB refused all %zu lines (HTTP %ld)", lines,
                     status);
        else if (refused_n > 0)
            snprintf(counts, sizeof counts,
                     "InfluxDB stored %zu of %zu lines and refused %llu (HTTP %ld)",
                     lines - static_cast<size_t>(refused_n), lines,
                     static_cast<unsigned long long>(refused_n), status);
        else
            snprintf(counts, sizeof counts,
                     "InfluxDB did not store the %zu lines, or some of them (HTTP %ld)", lines,
                     status);
        std::string range = time_range(n_named > 0 && a.dropped == 0 ? named : piece);
        std::string text = head + counts + ": " + said + " (lines " + range + ")";
        if (n_named > 0) count_drop(b.device, influx_drop::unparsable, n_named, text);
        if (a.dropped > 0 || n_named == 0)
            count_drop(b.device, a.why, a.dropped, text, n_named == 0);
        piece_done(false);
        return;
    }
    if (n_named > 0 && !rest.empty()) {
        // Nothing of the request was stored: the lines InfluxDB did not name go again, at once.
        snprintf(counts, sizeof counts,
                 "InfluxDB refused %zu of %zu lines (HTTP %ld), the other %zu are sent again",
                 n_named, lines, status, lines - n_named);
        count_drop(b.device, influx_drop::unparsable, n_named,
                   head + counts + ": " + said + " (lines " + time_range(named) + ")");
        piece = std::move(rest);
        return;
    }
    snprintf(counts, sizeof counts, "InfluxDB refused all %zu lines (HTTP %ld)", lines, status);
    count_drop(b.device, n_named > 0 ? influx_drop::unparsable : a.why, lines,
               head + counts + ": " + said + " (lines " + time_range(piece) + ")");
    piece_done(false);
}

// 413: the request was too big. Its halves go instead, down to a single line, which is
// dropped if it is still too big.
void too_large() {
    held_batch &b = *sending;
    std::string &piece = b.pieces.front();
    size_t lines = lines_in(piece);
    if (lines > 1) {
        size_t at = 0;
        for (size_t k = 0; k < lines / 2; ++k) at = piece.find('\n', at) + 1;
        std::string second = piece.substr(at);
        piece.resize(at);
        b.pieces.insert(b.pieces.begin() + 1, std::move(second));
        return;
    }
    ++refused_batches;
    count_drop(b.device, influx_drop::too_large, 1,
               shown(b.device) + ": InfluxDB at " + shown_url +
                   " refused a single line as too large (HTTP 413), dropped: the line " +
                   time_range(piece) + ": " + one_line(piece, 120));
    piece_done(false);
}

// A try that failed (no answer, or one that is not InfluxDB's word on the points): the
// piece is sent again after a back-off, honouring Retry-After, and the other devices' batches
// go on in turn. A cause of the server's (no answer, 401, 403, 404, 429, 5xx) holds every
// batch until the back-off has passed; a 400 or 422 that is not InfluxDB's own (a proxy's
// page) may be about this batch alone, which waits by itself.
void failed(CURLcode rc, bool answered, long status) {
    held_batch &b = *sending;
    std::string cause = answered ? "HTTP " + std::to_string(status) : curl_easy_strerror(rc);
    warn_once(failing(), cause,
              answered ? "InfluxDB at " + shown_url + " answered HTTP " + std::to_string(status) +
                             ": " + one_line(reply) + "; retrying"
                       : "cannot send to InfluxDB at " + shown_url + ": " + curl_easy_strerror(rc) +
                             "; retrying");
    ++failed_posts;
    double now = monotonic_s();
    b.failing = true;
    b.next_try = now + b.backoff_s;
    b.backoff_s = std::min(b.backoff_s * 2, max_influx_backoff_s);
    curl_off_t after = 0;
    if (answered && curl_easy_getinfo(easy, CURLINFO_RETRY_AFTER, &after) == CURLE_OK &&
        after > 0) {
        double wait = std::min(static_cast<double>(after), max_retry_after_s);
        b.next_try = std::max(b.next_try, now + wait);
        not_before = std::max(not_before, now + wait);
    }
    b.server_wait = !(answered && (status == 400 || status == 422));
    if (b.server_wait) {
        not_before = std::max(not_before, b.next_try);
        server_failing = true;
    }
    held.splice(held.end(), held, sending);
}

// The end of a POST: InfluxDB's answer, taken as its own clients take it.
void transfer_ended(CURLcode rc) {
    curl_multi_remove_handle(multi, easy);
    in_flight = false;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    bool answered = rc == CURLE_OK;
    influx_answer a = answered ? influx_classify(status, reply) : influx_answer{};
    if (a.what == influx_answer::kind::retry) {
        failed(rc, answered, status);
        return;
    }
    server_works();
    switch (a.what) {
        case influx_answer::kind::stored:
            piece_done(true);
            break;
        case influx_answer::kind::split:
            ++failed_posts;
            too_large();
            break;
        case influx_answer::kind::refused:
            refused(status, a);
            break;
        case influx_answer::kind::retry:
            break;
    }
}

void read_results() {
    int left = 0;
    while (CURLMsg *m = curl_multi_info_read(multi, &left))
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy) transfer_ended(m->data.result);
}

void act(curl_socket_t s, int events) {
    int running = 0;
    curl_multi_socket_action(multi, s, events, &running);
    read_results();
}

bool work_waiting() { return !held.empty() || can_fetch(); }

// When the next POST may start (monotonic seconds), with work waiting.
double next_start() {
    double t = can_fetch() ? 0 : max_influx_backoff_s + monotonic_s();
    for (const auto &b : held) t = std::min(t, b.next_try);
    return std::max(t, not_before);
}

void run_timers_and_start() {
    if (curl_due >= 0 && monotonic_s() >= curl_due) {
        curl_due = -1;
        act(CURL_SOCKET_TIMEOUT, 0);
    }
    if (!in_flight && work_waiting() && monotonic_s() >= next_start()) start_batch();
}

// The value of the query parameter `key` of `url`, and whether it is there.
bool query_value(std::string_view url, std::string_view key, std::string_view &value) {
    size_t q = url.find('?');
    if (q == std::string_view::npos) return false;
    std::string_view query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view param = query.substr(0, amp);
        size_t eq = param.find('=');
        if (param.substr(0, eq) == key) {
            value = eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1);
            return true;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

constexpr std::array<std::string_view, 4> secret_keys = {"u", "p", "token", "password"};

// Where the user information of `url` is ("user:password" before '@'), npos if none.
std::pair<size_t, size_t> userinfo_of(std::string_view url) {
    size_t scheme = url.find("://");
    size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", from);
    if (end == std::string_view::npos) end = url.size();
    size_t at = url.substr(from, end - from).rfind('@');
    if (at == std::string_view::npos) return {std::string_view::npos, 0};
    return {from, at};
}

}  // namespace

std::string influx_shown_url(std::string_view url) {
    std::string out;
    auto [from, len] = userinfo_of(url);
    if (from != std::string_view::npos) {
        out = std::string(url.substr(0, from)) + "***";
        url.remove_prefix(from + len);
    }
    size_t q = url.find('?');
    out += url.substr(0, q == std::string_view::npos ? url.size() : q + 1);
    if (q == std::string_view::npos) return out;
    std::string_view query = url.substr(q + 1);
    std::string_view fragment;
    if (size_t hash = query.find('#'); hash != std::string_view::npos) {
        fragment = query.substr(hash);
        query = query.substr(0, hash);
    }
    for (bool first = true; first || !query.empty(); first = false) {
        size_t amp = query.find('&');
        std::string_view param = query.substr(0, amp);
        size_t eq = param.find('=');
        std::string_view key = param.substr(0, eq);
        bool secret = std::find(secret_keys.begin(), secret_keys.end(), key) != secret_keys.end();
        if (!first) out += '&';
        out +=
            secret && eq != std::string_view::npos ? std::string(key) + "=***" : std::string(param);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
        if (query.empty()) out += '&';
    }
    return out + std::string(fragment);
}

std::string influx_url_problem(std::string_view url, influx_precision &p) {
    std::string shown = influx_shown_url(url);
    if (url.substr(0, 7) != "http://" && url.substr(0, 8) != "https://")
        return "--influx-url " + shown + ": not an http:// or https:// URL";
    std::string_view v;
    bool in_query = false;
    for (auto key : secret_keys) in_query = in_query || query_value(url, key, v);
    if (userinfo_of(url).first != std::string_view::npos || in_query)
        return "--influx-url " + shown +
               ": credentials do not belong in the URL, which every process list shows; use "
               "--influx-user with --influx-password-file, or --influx-token-file (see "
               "templog-export(1))";
    p = influx_precision::ns;
    if (!query_value(url, "precision", v)) return "";
    // InfluxDB 2's /api/v2/write names the units ns, us, ms, s; 1.x's /write n, u, ms, s
    // (and reads an unknown name, "us" among them, as nanoseconds: a time 1000 times off).
    bool v2 = url.find("/api/v2/") != std::string_view::npos;
    if (v == "s")
        p = influx_precision::s;
    else if (v == "ms")
        p = influx_precision::ms;
    else if (v == (v2 ? "us" : "u"))
        p = influx_precision::us;
    else if (v == (v2 ? "ns" : "n") || (!v2 && v == "ns"))
        p = influx_precision::ns;
    else
        return "--influx-url " + shown + ": precision=" + std::string(v) + " is not one of " +
               (v2 ? "s, ms, us, ns" : "s, ms, u, n") + " (the log's times are whole seconds)";
    return "";
}

influx_answer influx_classify(long status, std::string_view body) {
    influx_answer a;
    if (status >= 200 && status < 300) {
        a.what = influx_answer::kind::stored;
        return a;
    }
    if (status == 413) {
        a.what = influx_answer::kind::split;
        return a;
    }
    if (status != 400 && status != 422) return a;
    // InfluxDB's own error: 1.x writes {"error":"..."}, 2.x {"code":"...","message":"..."}.
    // Any other body (a proxy's page) says nothing of the points.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object()) return a;
    for (const char *key : {"error", "message"})
        if (auto it = j.find(key); it != j.end() && it->is_string()) {
            a.reason = it->get<std::string>();
            break;
        }
    if (a.reason.empty()) return a;
    std::string_view r(a.reason);
    // A partial write: InfluxDB stored the points it did not name or count.
    a.rest_stored = r.find("partial write") != std::string_view::npos;
    // Every line it could not parse, quoted whole: "unable to parse 'LINE': why".
    constexpr std::string_view unable = "unable to parse '";
    for (size_t at = r.find(unable); at != std::string_view::npos; at = r.find(unable, at)) {
        at += unable.size();
        size_t end = r.find("': ", at);
        if (end == std::string_view::npos) break;
        a.named.emplace_back(r.substr(at, end - at));
        at = end;
    }
    if (size_t at = r.rfind("dropped="); at != std::string_view::npos)
        std::from_chars(r.data() + at + 8, r.data() + r.size(), a.dropped);
    bool dropped_said = r.find("dropped=") != std::string_view::npos;
    // An error that is not about the points ("Please provide either orgID or org", "database
    // is required"): the setup's trouble, which no dropped point would mend.
    constexpr std::array<std::string_view, 3> about_points = {
        "unable to parse", "beyond retention policy", "field type conflict"};
    bool points = a.rest_stored || dropped_said || !a.named.empty() ||
                  std::any_of(about_points.begin(), about_points.end(), [&](std::string_view w) {
                      return r.find(w) != std::string_view::npos;
                  });
    if (!points) return a;
    a.what = influx_answer::kind::refused;
    if (r.find("beyond retention policy") != std::string_view::npos)
        a.why = influx_drop::retention;
    else if (a.rest_stored)
        a.why = influx_drop::partial;
    else if (r.find("unable to parse") != std::string_view::npos)
        a.why = influx_drop::unparsable;
    return a;
}
namespace {

bool influx_init(const influx_conf &c, influx_source &src) {
    conf = c;
    source = &src;
    last_done = monotonic_s();
    shown_url = influx_shown_url(c.url);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (!multi || !easy) {
        warn("cannot set up libcurl (curl_multi_init failed)");
        return false;
    }
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_easy_setopt(easy, CURLOPT_URL, conf.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A whole POST, answer included, may take 20 s: a batch of 5000 lines is about 400 KB.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep_reply);
    headers = curl_slist_append(nullptr, "Content-Type: text/plain; charset=utf-8");
    if (!conf.token.empty())
        headers = curl_slist_append(headers, ("Authorization: Token " + conf.token).c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (!conf.user.empty()) {
        // libcurl writes "Authorization: Basic ..." with the first request.
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(easy, CURLOPT_USERNAME, conf.user.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, conf.password.c_str());
    }
    return true;
}

}  // namespace

void influx_wake() { caught_up = false; }

namespace {

void influx_add_fds(std::vector<pollfd> &fds) {
    for (const auto &[s, events] : sockets) fds.push_back({s, events, 0});
}

void influx_service(const std::vector<pollfd> &fds) {
    if (!multi) return;
    for (const auto &p : fds) {
        // Only what is libcurl's still (an action before may have closed a socket).
        if (p.revents == 0 || sockets.find(p.fd) == sockets.end()) continue;
        int ev = ((p.revents & (POLLIN | POLLHUP)) ? CURL_CSELECT_IN : 0) |
                 ((p.revents & POLLOUT) ? CURL_CSELECT_OUT : 0) |
                 ((p.revents & POLLERR) ? CURL_CSELECT_ERR : 0);
        act(p.fd, ev);
    }
    run_timers_and_start();
}

int influx_timeout_ms() {
    if (!multi) return -1;
    int t = curl_due < 0 ? -1 : ms_until(curl_due);
    if (!in_flight && work_waiting()) t = earliest(t, ms_until(next_start()));
    return t;
}

bool influx_idle() { return !multi || (!in_flight && held.empty() && caught_up); }

// The last try: what is on its way may finish and what is queued may follow, within the
// loop's bound (the sink's stop()); a failure ends it (no back-off to wait out now).
void influx_stop() {
    stopping = true;
    failures_at_stop = failed_posts;
    not_before = 0;
    for (auto &b : held) b.next_try = 0;
}

// Whether the last try goes on: a batch on its way, or one to start, and no failure yet.
bool influx_trying() {
    return multi && failed_posts == failures_at_stop && (in_flight || work_waiting());
}

// What is left said; false when lines are left or InfluxDB refused some in this run.
bool influx_shutdown() {
    if (!multi) return true;
    size_t left = 0;
    for (const auto &b : held)
        for (const auto &p : b.pieces) left += lines_in(p);
    bool more = !caught_up;
    if (in_flight) curl_multi_remove_handle(multi, easy);
    if (left > 0 || more)
        warn(std::to_string(left) + (more ? " or more" : "") + " lines not sent to InfluxDB at " +
             shown_url + (more ? " (they stay in the logs, for the next start to send)" : ""));
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    easy = nullptr;
    multi = nullptr;
    return left == 0 && !more && !refused_any;
}

struct influx_sink_impl : sink {
    bool once = false;
    const char *name() const override { return "influx-url"; }
    void new_run(const device_state &d, const std::string &path) override {
        backlog_new_run(d.name, path);
    }
    void flush(const std::vector<const device_state *> &changed) override {
        for (const auto *d : changed) backlog_wake(d->name);
    }
    void add_fds(std::vector<pollfd> &fds) override {
        influx_add_fds(fds);
        backlog_add_fds(fds);
    }
    std::string status() const override { return backlog_status(); }
    int timeout_ms() override { return earliest(influx_timeout_ms(), backlog_timeout_ms()); }
    void service(const std::vector<pollfd> &fds) override {
        influx_service(fds);
        backlog_service();
    }
    bool pending() const override {
        return stopping ? influx_trying() : !influx_idle() || backlog_saving();
    }
    double progress() const override { return last_done; }
    // Batches refused (all or some of their lines) or not taken (no connection, an error
    // status, a time-out): each try counts.
    uint64_t failures() const override { return failed_posts + refused_batches; }
    std::string metrics_text() const override {
        std::vector<prom_sample> dropped;
        for (size_t k = 0; k < influx_drop_names.size(); ++k)
            dropped.push_back({prom_labels({{"reason", influx_drop_names[k]}}),
                               std::to_string(dropped_points[k])});
        std::string out;
        prom_write(out,
                   {"templog_export_influx_dropped_total", prom_type::counter,
                    "Points InfluxDB refused for good, by reason: too_large, a single line still "
                    "too big (HTTP 413); unparsable, a line it could not parse; retention, beyond "
                    "its retention policy; partial, another point of a partial write; other, "
                    "another refusal in InfluxDB's own words."},
                   dropped);
        return out;
    }
    // At the end of the run the last try may take half a second, so that a silent server
    // cannot hold up a stop (systemd waits 90 s, a person less).
    double stop() override {
        influx_stop();
        return 0.5;
    }
    // --once: lines that InfluxDB did not get make the run a failure.
    int shutdown() override {
        bool ok = influx_shutdown();
        backlog_save();
        return !ok && once ? 1 : 0;
    }
};

}  // namespace

std::unique_ptr<sink> influx_sink(const influx_conf &c, const backlog_conf &b, bool once) {
    if (!influx_init(c, backlog_init(b))) return nullptr;
    auto s = std::make_unique<influx_sink_impl>();
    s->once = once;
    return s;
}

}  // namespace tx
