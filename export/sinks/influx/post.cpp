// The InfluxDB sink's POSTs: one batch at a time, a new one from the backlog and one to be
// sent again taking turns, and InfluxDB's answer to each acted on as its own clients act on
// it: 2xx stored, 413 split in halves, its own 400 or 422 error a refusal of the points it
// names, anything else sent again after a back-off.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <ctime>

#include "export.h"
#include "sinks/influx/writer.h"

namespace tx {

namespace {

constexpr size_t lines_per_post = 5000;
// The batches held at most (about 360 kB each): devices whose batches wait, each for a cause
// of its own, beyond which no new batch is read until one of them is answered for good.
constexpr size_t max_held_batches = 16;
constexpr double max_influx_backoff_s = 60;
// The longest pause a Retry-After gets, so that a wrong header cannot stop the record for days.
constexpr double max_retry_after_s = 3600;

// What a message may show of an answer: one line, not too long.
std::string one_line(std::string_view body, size_t max = 300) {
    std::string out;
    for (char c : body.substr(0, max)) out += (c == '\n' || c == '\r') ? ' ' : c;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (body.size() > max) out += " ...";
    return out;
}

// The Unix time of a line of line protocol (its last field, in the URL's precision).
int64_t time_of(std::string_view line, influx_precision precision) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    int64_t t = 0;
    std::string_view f = line.substr(line.rfind(' ') + 1);
    std::from_chars(f.data(), f.data() + f.size(), t);
    switch (precision) {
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
std::string time_range(std::string_view text, influx_precision precision) {
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        int64_t t = time_of(text.substr(0, nl), precision);
        lo = std::min(lo, t);
        hi = std::max(hi, t);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    if (lo > hi) return "";
    return lo == hi ? "at " + utc(lo) : "from " + utc(lo) + " to " + utc(hi);
}

}  // namespace

size_t lines_in(std::string_view text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// What the reports are about: InfluxDB failing (not reached, or answering with an error), and
// InfluxDB refusing a device's points. Each is said once per cause, and again only after it
// worked in between.
std::string influx_writer::failing() const { return "InfluxDB at " + shown_url; }
std::string influx_writer::refusing(const std::string &device) const {
    return "points of " + device + " refused by InfluxDB at " + shown_url;
}

void influx_writer::start_post(held_batch &b) {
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

bool influx_writer::can_fetch() const {
    return !caught_up && !server_failing && held.size() < max_held_batches;
}

// The next POST, in turn: a new batch from the source and a batch to be sent again take
// turns, so that neither a back-fill nor a batch that keeps failing holds up the others.
void influx_writer::start_batch() {
    double now = monotonic_s();
    if (now < not_before) return;
    auto ready = std::find_if(held.begin(), held.end(),
                              [&](const held_batch &b) { return b.next_try <= now; });
    bool fresh = false;
    if (can_fetch() && (fresh_turn || ready == held.end())) {
        held_batch b;
        std::string text;
        if (logs.next_batch(text, lines_per_post, b.device) > 0) {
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
void influx_writer::batch_finished(std::list<held_batch>::iterator b) {
    logs.batch_done(b->device);
    held.erase(b);
    caught_up = false;  // the device may have more, which it could not hand out meanwhile
    last_done = monotonic_s();
}

// A piece was answered for good (stored, or its bad points dropped).
void influx_writer::piece_done(bool whole) {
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
void influx_writer::server_works() {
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
void influx_writer::count_drop(const std::string &device, influx_drop why, uint64_t points,
                               const std::string &text, bool said) {
    dropped_points[static_cast<size_t>(why)] += points;
    refused_any = true;
    if (said && !warn_once(refusing(device), influx_drop_names[static_cast<size_t>(why)], text))
        ++refused_more[device];
}

// InfluxDB answered with its own error: the points it named as bad are dropped, and what it
// did not store of the rest is sent again.
void influx_writer::refused(long status, const influx_answer &a) {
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
        std::string range =
            time_range(n_named > 0 && a.dropped == 0 ? named : piece, conf.precision);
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
        count_drop(
            b.device, influx_drop::unparsable, n_named,
            head + counts + ": " + said + " (lines " + time_range(named, conf.precision) + ")");
        piece = std::move(rest);
        return;
    }
    snprintf(counts, sizeof counts, "InfluxDB refused all %zu lines (HTTP %ld)", lines, status);
    count_drop(b.device, n_named > 0 ? influx_drop::unparsable : a.why, lines,
               head + counts + ": " + said + " (lines " + time_range(piece, conf.precision) + ")");
    piece_done(false);
}

// 413: the request was too big. Its halves go instead, down to a single line, which is
// dropped if it is still too big.
void influx_writer::too_large() {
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
                   time_range(piece, conf.precision) + ": " + one_line(piece, 120));
    piece_done(false);
}

// A try that failed (no answer, or one that is not InfluxDB's word on the points): the
// piece is sent again after a back-off, honouring Retry-After, and the other devices' batches
// go on in turn. A cause of the server's (no answer, 401, 403, 404, 429, 5xx) holds every
// batch until the back-off has passed; a 400 or 422 that is not InfluxDB's own (a proxy's
// page) may be about this batch alone, which waits by itself.
void influx_writer::failed(CURLcode rc, bool answered, long status) {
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
void influx_writer::transfer_ended(CURLcode rc) {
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

bool influx_writer::work_waiting() const { return !held.empty() || can_fetch(); }

// When the next POST may start (monotonic seconds), with work waiting.
double influx_writer::next_start() const {
    double t = can_fetch() ? 0 : max_influx_backoff_s + monotonic_s();
    for (const auto &b : held) t = std::min(t, b.next_try);
    return std::max(t, not_before);
}

}  // namespace tx
