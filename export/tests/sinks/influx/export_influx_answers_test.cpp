// InfluxDB's answers as its own clients take them, against the real influxd with a small
// fault-injecting HTTP proxy of the test's own before it: 413 (InfluxDB's own max-body-size,
// and a proxy's for a single line), InfluxDB's 400 and 422 bodies, a proxy's HTML 400, 429 with
// Retry-After, 5xx, a cut answer. Each row counts the log's lines against the distinct points
// stored, device by device: none missing but those InfluxDB refused, none altered, and no
// point sent again that InfluxDB had stored, but for the answers the proxy cut.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "influxd.h"

namespace {

using tt::contains;
using tt::influxd;

constexpr int64_t t0 = 1797700000;  // the first line's time (December 2026)
constexpr int period_s = 5;

// Sensor 0's value of line i in ten-thousandths; sensor 1 on every third line.
int64_t value0(int64_t i) { return (i % 50) * 10000 + i % 10000; }
int64_t value1(int64_t i) { return 200000 + i % 7; }

// One device's run as the test writes it, and what InfluxDB should hold of it.
struct device_log {
    std::string path, device;
    int64_t first_t, lines = 0;
    device_log(const std::string &dir, std::string name, int64_t t)
        : device(std::move(name)), first_t(t) {
        tm u{};
        auto tt = static_cast<time_t>(t);
        gmtime_r(&tt, &u);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &u);
        path = dir + "/" + device + "-" + stamp + ".log";
        th::write_file(path, "");
    }
    int64_t time_of(int64_t i) const { return first_t + i * period_s; }
    void write(int64_t n) {
        std::string text;
        for (int64_t k = 0; k < n; ++k, ++lines) text += tt::data_line(time_of(lines), lines);
        tt::append(path, text);
    }
};

std::string utc(int64_t t) {
    tm u{};
    auto tt = static_cast<time_t>(t);
    gmtime_r(&tt, &u);
    char when[32];
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &u);
    return when;
}

// The line of `device` at time `t` in a request's body ("" for none).
std::string line_at(const std::string &body, const std::string &device, int64_t t) {
    std::string tail = " " + std::to_string(t) + "\n";
    for (size_t at = body.find(tail); at != std::string::npos; at = body.find(tail, at + 1)) {
        size_t from = body.rfind('\n', at);
        from = from == std::string::npos ? 0 : from + 1;
        std::string line = body.substr(from, at - from + tail.size() - 1);
        if (contains(line, "device=" + device + ",")) return line;
    }
    return "";
}

size_t lines_in(const std::string &text) { return th::count(text, "\n"); }

// What the proxy does with one request.
struct verdict {
    enum kind { forward, answer, cut, as_422 } what = forward;
    long status = 0;           // answer
    std::string body, header;  // answer: the body, and a header line ("Retry-After: 2")
};
verdict answer(long status, std::string body, std::string header = "") {
    return {verdict::answer, status, std::move(body), std::move(header)};
}
verdict of(verdict::kind what) { return {what, 0, "", ""}; }

// The proxy: on 127.0.0.1, one connection at a time (the exporter sends one request at a
// time), each answered and closed. The rule sees each request's body and decides.
struct fault_proxy {
    struct seen {
        double at;
        size_t lines;
        long status;         // as answered to the exporter; 0 for a cut answer
        std::string device;  // of the request's first line
    };
    std::string upstream;
    std::mutex mu;
    std::function<verdict(const std::string &)> rule;
    std::vector<seen> log;
    size_t stored_lines = 0;  // in requests influxd answered 2xx
    size_t cut_lines = 0;     // of those, in requests whose answer the proxy cut
    int fd = -1, port = 0;
    std::atomic<bool> quit{false};
    std::thread thread;

    explicit fault_proxy(std::string to) : upstream(std::move(to)) {
        fd = tt::listen_loopback(8, port);
        thread = std::thread([this] { serve(); });
    }
    ~fault_proxy() {
        quit = true;
        thread.join();
        close(fd);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    void set_rule(std::function<verdict(const std::string &)> r) {
        std::lock_guard l(mu);
        rule = std::move(r);
    }
    std::vector<seen> requests() {
        std::lock_guard l(mu);
        return log;
    }
    // Lines of the requests influxd stored, and of those whose answer was cut.
    std::pair<size_t, size_t> stored_and_cut() {
        std::lock_guard l(mu);
        return {stored_lines, cut_lines};
    }

    static bool write_all(int c, const std::string &text) {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(c, text.data() + done, text.size() - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads one request (bounded in time); false when it did not come whole.
    static bool read_request(int c, std::string &path, std::string &body) {
        std::string req;
        size_t want = std::string::npos, head = std::string::npos;
        bool continued = false;
        double until = th::now() + 20;
        while (th::now() < until && (want == std::string::npos || req.size() < want)) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            char buf[65536];
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) return false;
            req.append(buf, static_cast<size_t>(n));
            if (head == std::string::npos && (head = req.find("\r\n\r\n")) != std::string::npos) {
                size_t cl = req.find("Content-Length: ");
                want = head + 4 + (cl < head ? std::stoul(req.substr(cl + 16)) : 0);
                if (!continued && contains(req.substr(0, head), "Expect: 100-continue")) {
                    continued = true;
                    if (!write_all(c, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
                }
            }
        }
        if (want == std::string::npos || req.size() < want) return false;
        size_t sp = req.find(' ');
        path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
        body = req.substr(head + 4);
        return true;
    }

    void serve() {
        while (!quit) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string path, body;
            if (read_request(c, path, body)) handle(c, path, body);
            close(c);
        }
    }

    void handle(int c, const std::string &path, const std::string &body) {
        double at = th::now();
        verdict v;
        {
            std::lock_guard l(mu);
            if (rule) v = rule(body);
        }
        long status = v.status;
        std::string answer = v.body, type = "application/json";
        if (v.what != verdict::answer) {
            tt::http_reply r = tt::http(upstream + path, &body);
            status = r.status;
            answer = r.body;
            std::lock_guard l(mu);
            if (status >= 200 && status < 300) stored_lines += lines_in(body);
            if (v.what == verdict::cut && status >= 200 && status < 300)
                cut_lines += lines_in(body);
        }
        if (v.what == verdict::as_422 && status == 400) {
            // As InfluxDB 2 answers what 1.x answers 400.
            auto j = nlohmann::json::parse(answer, nullptr, false);
            if (j.is_object() && j.contains("error")) {
                nlohmann::ordered_json two = {{"code", "unprocessable entity"},
                                              {"message", "failure writing points to database: " +
                                                              j["error"].get<std::string>()}};
                answer = two.dump();
                status = 422;
            }
        }
        if (v.what == verdict::answer && answer.rfind("<", 0) == 0) type = "text/html";
        {
            std::lock_guard l(mu);
            size_t d = body.find("device="), comma = body.find(',', d);
            log.push_back({at, lines_in(body), v.what == verdict::cut ? 0 : status,
                           d == std::string::npos ? "" : body.substr(d + 7, comma - d - 7)});
        }
        if (v.what == verdict::cut) {
            // The head begun, then the connection closed: the answer is lost.
            write_all(c, "HTTP/1.1 20");
            return;
        }
        std::string head = "HTTP/1.1 " + std::to_string(status) + " Proxy\r\nConnection: close\r\n";
        if (status != 204)
            head += "Content-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n";
        if (!v.header.empty()) head += v.header + "\r\n";
        write_all(c, head + "\r\n" + (status == 204 ? "" : answer));
    }
};

int64_t number_after(const std::string &answer, const std::string &key) {
    size_t at = answer.find(key);
    return at == std::string::npos ? -1 : strtoll(answer.c_str() + at + key.size(), nullptr, 10);
}

// A device's points in InfluxDB: the count and sum (in ten-thousandths) of each sensor.
struct stored {
    int64_t count0 = 0, count1 = 0, sum0 = 0, sum1 = 0;
    bool operator==(const stored &) const = default;
};
std::ostream &operator<<(std::ostream &os, const stored &s) {
    return os << s.count0 << "/" << s.sum0 << " and " << s.count1 << "/" << s.sum1;
}

stored stored_of(influxd &db, const std::string &dbname, const std::string &device) {
    stored s;
    for (int sensor = 0; sensor < 2; ++sensor) {
        std::string a = db.select(dbname,
                                  "SELECT count(temperature), sum(temperature) FROM "
                                  "templog WHERE device='" +
                                      device + "' AND sensor='" + std::to_string(sensor) + "'")
                            .body;
        size_t at = a.find("[0,");
        int64_t n = 0, sum = 0;
        if (at != std::string::npos) {
            char *end = nullptr;
            n = strtoll(a.c_str() + at + 3, &end, 10);
            double v = *end == ',' ? strtod(end + 1, nullptr) : 0;
            sum = static_cast<int64_t>(std::llround(v * 10000));
        }
        (sensor == 0 ? s.count0 : s.count1) = n;
        (sensor == 0 ? s.sum0 : s.sum1) = sum;
    }
    return s;
}

// What InfluxDB should hold of a log: every line but `dropped` (lines with one point each).
stored expected_of(const device_log &d, const std::vector<int64_t> &dropped = {}) {
    stored s;
    for (int64_t i = 0; i < d.lines; ++i) {
        if (std::find(dropped.begin(), dropped.end(), i) != dropped.end()) continue;
        ++s.count0;
        s.sum0 += value0(i);
        if (i % 3 == 0) {
            ++s.count1;
            s.sum1 += value1(i);
        }
    }
    return s;
}

int64_t points_of(const device_log &d) { return d.lines + (d.lines + 2) / 3; }

int64_t dropped_metric(int port, const std::string &reason) {
    std::string m = tt::http("http://127.0.0.1:" + std::to_string(port) + "/metrics").body;
    return number_after(m, "templog_export_influx_dropped_total{reason=\"" + reason + "\"} ");
}

// The line of ttyUSB0 that some rows make InfluxDB (or the proxy) refuse: one point.
constexpr int64_t bad_line = 4001;

// A row's proxy rule, made afresh for the row (it may count requests).
using rule_maker = std::function<std::function<verdict(const std::string &)>()>;

struct answer_case {
    const char *name;
    rule_maker rule;
    bool small_body = false;             // InfluxDB's own max-body-size, below a batch's size
    bool retention = false;              // ttyUSB0's lines beyond the database's retention
    bool bad_dropped = false;            // ttyUSB0's line bad_line is refused for good
    const char *reason = nullptr;        // the drops' reason label on /metrics
    std::vector<std::string> said = {};  // in the exporter's messages
    double min_wait_s = 0;               // the first fault's answer to the next request, at least
    const char *once = nullptr;          // said once only
    long status_seen = 0;                // an answer the exporter must have got
    // The server's own trouble: the batch on its way is tried again, and no other device's
    // batch is read until the server takes one.
    bool server = false;
};

// The first `n` requests get `v`, the others go through.
rule_maker first(int n, verdict v) {
    return [n, v] {
        auto left = std::make_shared<int>(n);
        return [left, v](const std::string &) { return (*left)-- > 0 ? v : verdict{}; };
    };
}

std::string http_date(double from_now_s) {
    time_t t = time(nullptr) + static_cast<time_t>(from_now_s);
    tm u{};
    gmtime_r(&t, &u);
    char when[64];
    strftime(when, sizeof when, "%a, %d %b %Y %H:%M:%S GMT", &u);
    return when;
}

const std::string proxy_page =
    "<html><head><title>400 Bad Request</title></head><body><center>"
    "<h1>400 Bad Request</h1></center><hr><center>nginx</center></body>"
    "</html>";

std::vector<answer_case> answer_cases() {
    const std::string bad_time = utc(t0 + bad_line * period_s);
    return {
        {.name = "influxd's own max-body-size: 413, halves",
         .rule = first(0, {}),
         .small_body = true,
         .status_seen = 413},
        {.name = "a proxy's 413 for a single line",
         .rule =
             [] {
                 return [](const std::string &body) {
                     if (line_at(body, "ttyUSB0", t0 + bad_line * period_s).empty())
                         return verdict{};
                     return answer(413, "<html>413 Request Entity Too Large</html>");
                 };
             },
         .bad_dropped = true,
         .reason = "too_large",
         .said = {"ttyUSB0: InfluxDB at", "refused a single line as too large (HTTP 413)",
                  bad_time},
         .status_seen = 413},
        {.name = "influxd's 400: unable to parse one line, nothing stored",
         .rule =
             [] {
                 auto done = std::make_shared<bool>(false);
                 return [done](const std::string &body) {
                     std::string line = line_at(body, "ttyUSB0", t0 + bad_line * period_s);
                     if (line.empty() || *done) return verdict{};
                     *done = true;
                     return answer(400, "{\"error\":\"unable to parse '" + line +
                                            "': invalid field format\"}");
                 };
             },
         .bad_dropped = true,
         .reason = "unparsable",
         .said = {"ttyUSB0: InfluxDB refused 1 of", "are sent again: unable to parse",
                  "invalid field format", bad_time},
         .status_seen = 400},
        {.name = "influxd's 400: points beyond the retention policy",
         .rule = first(0, {}),
         .retention = true,
         .reason = "retention",
         .said = {"ttyUSB0: InfluxDB refused all ",
                  "lines (HTTP 400): partial write: points beyond retention policy dropped=",
                  "(lines from " + utc(t0)},
         .status_seen = 400},
        {.name = "InfluxDB 2's 422: points beyond the retention policy",
         .rule = first(1000, of(verdict::as_422)),
         .retention = true,
         .reason = "retention",
         .said = {"ttyUSB0: InfluxDB refused all ",
                  "lines (HTTP 422): failure writing points to database: partial write: points "
                  "beyond retention policy dropped=",
                  "(lines from " + utc(t0)},
         .status_seen = 422},
        {.name = "a proxy's HTML 400",
         .rule = first(3, answer(400, proxy_page)),
         .said = {"answered HTTP 400: <html>", "takes the lines again"},
         .once = "answered HTTP 400",
         .status_seen = 400},
        {.name = "503",
         .rule = first(3, answer(503, "{\"error\":\"overloaded\"}")),
         .said = {"answered HTTP 503", "takes the lines again"},
         .once = "answered HTTP 503",
         .status_seen = 503,
         .server = true},
        {.name = "429 with Retry-After in seconds",
         .rule = first(1, answer(429, "", "Retry-After: 3")),
         .said = {"answered HTTP 429"},
         .min_wait_s = 3,
         .status_seen = 429},
        {.name = "429 with Retry-After as a date",
         .rule =
             [] {
                 auto left = std::make_shared<int>(1);
                 return [left](const std::string &) {
                     return (*left)-- > 0 ? answer(429, "", "Retry-After: " + http_date(4))
                                          : verdict{};
                 };
             },
         .said = {"answered HTTP 429"},
         .min_wait_s = 3,
         .status_seen = 429},
        {.name = "a cut answer after influxd stored the lines",
         .rule = first(2, of(verdict::cut)),
         .said = {"cannot send to InfluxDB at", "takes the lines again"},
         .once = "cannot send to InfluxDB",
         .status_seen = 0,
         .server = true},
    };
}

// Each answer class through the proxy, two devices of 6000 lines each (two batches a device).
TEST(ExportInfluxAnswers, EachAnswerKeepsEveryPointInfluxdbDidNotRefuse) {
    tt::scratch s;
    influxd db(s);
    ASSERT_TRUE(db.start()) << db.output();
    std::optional<tt::scratch> small_s;
    std::optional<influxd> small;
    int k = 0;
    for (const auto &c : answer_cases()) {
        SCOPED_TRACE(c.name);
        influxd *to = &db;
        if (c.small_body) {
            small_s.emplace();
            small.emplace(*small_s);
            // Below the smallest batch the exporter makes from a run with more to read: a batch
            // is cut only at a look for live lines or at its time spent, after 200 data lines at
            // the least (400 points, about 28 kB), on a slow machine as on a fast one. Halves of
            // about 100 points pass.
            ASSERT_TRUE(small->start(false, "  max-body-size = 10000\n")) << small->output();
            to = &*small;
        }
        std::string dbname = "answers" + std::to_string(k);
        std::string logs = s.mkdir("logs" + std::to_string(k));
        ++k;
        ASSERT_EQ(to->query("CREATE DATABASE " + dbname + (c.retention ? " WITH DURATION 1h" : ""))
                      .status,
                  200);
        // With a retention of an hour, ttyUSB1's lines are of the last half hour.
        device_log a(logs, "ttyUSB0", t0),
            b(logs, "ttyUSB1", c.retention ? time(nullptr) - 1800 : t0 + 3);
        a.write(6000);
        b.write(c.retention ? 300 : 6000);
        fault_proxy proxy(to->base);
        proxy.set_rule(c.rule());
        int http_port = tt::free_port();
        tt::exporter_run ex(
            {"--influx-url", proxy.base() + "/write?db=" + dbname + "&precision=s", "--host", "lab",
             "--listen", "127.0.0.1:" + std::to_string(http_port), logs},
            s.dir, dbname);
        std::vector<int64_t> dropped;
        if (c.bad_dropped) dropped.push_back(bad_line);
        stored want_a = c.retention ? stored{} : expected_of(a, dropped), want_b = expected_of(b);
        int64_t want_dropped = c.retention ? points_of(a) : static_cast<int64_t>(dropped.size());
        stored got_a, got_b;
        EXPECT_TRUE(th::wait_until(
            [&] {
                got_a = stored_of(*to, dbname, "ttyUSB0");
                got_b = stored_of(*to, dbname, "ttyUSB1");
                return got_a == want_a && got_b == want_b &&
                       (!c.reason || dropped_metric(http_port, c.reason) == want_dropped);
            },
            90))
            << got_a << " of " << want_a << ", " << got_b << " of " << want_b << "\n"
            << ex.err();
        if (c.reason) {
            EXPECT_EQ(dropped_metric(http_port, c.reason), want_dropped) << ex.err();
        }
        for (const char *other : {"too_large", "unparsable", "retention", "partial", "other"}) {
            if (!c.reason || std::string(other) != c.reason) {
                EXPECT_EQ(dropped_metric(http_port, other), 0) << other;
            }
        }
        EXPECT_EQ(ex.stop(), 0) << ex.err();
        std::string err = ex.err();
        for (const auto &said : c.said) {
            EXPECT_TRUE(contains(err, said)) << said << "\n" << err;
        }
        if (c.once) {
            EXPECT_EQ(th::count(err, c.once), 1u) << err;
        }
        auto seen = proxy.requests();
        bool status_seen = false;
        for (size_t i = 0; i < seen.size(); ++i) {
            if (seen[i].status != c.status_seen) continue;
            status_seen = true;
            if (c.min_wait_s > 0 && i + 1 < seen.size()) {
                EXPECT_GE(seen[i + 1].at - seen[i].at, c.min_wait_s - 1.0) << "after request " << i;
            }
        }
        EXPECT_TRUE(status_seen) << "no answer " << c.status_seen;
        for (const auto &r : seen) {
            if (c.server && r.status == c.status_seen) {
                EXPECT_EQ(r.device, seen.front().device);
            }
        }
        // Nothing InfluxDB stored was sent again, but what the cut answers left unknown.
        size_t logged = static_cast<size_t>((c.retention ? 0 : points_of(a)) + points_of(b));
        auto [stored_lines, cut_lines] = proxy.stored_and_cut();
        EXPECT_LE(stored_lines, logged + cut_lines) << seen.size() << " requests";
        if (c.small_body) {
            small->stop();
            small.reset();
            small_s.reset();
        }
    }
}

// A device whose batches a proxy keeps refusing (an HTML 400, which says nothing of the
// points) holds up no other: the other device's back-fill and its live lines are stored
// meanwhile, and the held device's lines follow once the proxy lets them through.
TEST(ExportInfluxAnswers, ADeviceRefusedHoldsUpNoOther) {
    tt::scratch s;
    influxd db(s);
    ASSERT_TRUE(db.start()) << db.output();
    ASSERT_EQ(db.query("CREATE DATABASE fair").status, 200);
    std::string logs = s.mkdir("logs");
    device_log a(logs, "ttyUSB0", t0), b(logs, "ttyUSB1", t0 + 3);
    a.write(12000);
    b.write(12000);
    fault_proxy proxy(db.base);
    std::atomic<bool> hold{true};
    proxy.set_rule([&](const std::string &body) {
        if (hold && contains(body, "device=ttyUSB0,")) return answer(400, proxy_page);
        return verdict{};
    });
    tt::exporter_run ex(
        {"--influx-url", proxy.base() + "/write?db=fair&precision=s", "--host", "lab", logs},
        s.dir);
    stored got;
    EXPECT_TRUE(th::wait_until(
        [&] { return (got = stored_of(db, "fair", "ttyUSB1")) == expected_of(b); }, 90))
        << got << "\n"
        << ex.err();
    // Live lines of ttyUSB1, while ttyUSB0 is still refused.
    b.write(20);
    EXPECT_TRUE(th::wait_until(
        [&] { return (got = stored_of(db, "fair", "ttyUSB1")) == expected_of(b); }, 60))
        << got << "\n"
        << ex.err();
    EXPECT_EQ(stored_of(db, "fair", "ttyUSB0"), stored{});
    hold = false;
    a.write(20);
    EXPECT_TRUE(th::wait_until(
        [&] { return (got = stored_of(db, "fair", "ttyUSB0")) == expected_of(a); }, 120))
        << got << "\n"
        << ex.err();
    EXPECT_EQ(ex.stop(), 0) << ex.err();
    // Said once, though ttyUSB1's batches went through between ttyUSB0's tries.
    EXPECT_EQ(th::count(ex.err(), "answered HTTP 400"), 1u) << ex.err();
    EXPECT_LE(proxy.stored_and_cut().first, static_cast<size_t>(points_of(a) + points_of(b)));
}

}  // namespace
