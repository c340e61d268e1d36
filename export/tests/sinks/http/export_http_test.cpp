// templog-export's HTTP server: the reduction of the history (the function itself, and
// through /api/v1/readings), the answers to broken and hostile requests, the limits that keep
// one client from stopping the others, the live stream to many clients, and /metrics as
// promtool reads it. The exporter runs as a child on 127.0.0.1 on a free port; the requests
// are raw bytes on sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <poll.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "export.h"
#include "http_client.h"
#include "scratch.h"

namespace {

using json = nlohmann::json;

bool contains(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

// ---- The reduction, called directly ----

// A run from "time value0" pairs; "x" for an absent value. Sensor 1 is always absent.
tx::history_run run_of(std::vector<std::pair<int64_t, const char *>> points) {
    tx::history_run r;
    for (const auto &[t, v] : points) {
        tx::history_point p;
        p.time = t;
        p.present[0] = std::string(v) != "x";
        if (p.present[0]) p.value[0] = static_cast<int32_t>(std::lround(std::stod(v) * 10000));
        r.push_back(p);
    }
    return r;
}

std::string shown(const std::vector<tx::chart_point> &points) {
    std::string out;
    for (const auto &p : points)
        out += (out.empty() ? "" : " ") + std::to_string(p.time) + ":" +
               (p.null ? "-" : tx::celsius_text(p.value));
    return out;
}

struct reduce_case {
    const char *what;
    std::vector<tx::history_run> runs;
    double period_s;
    int64_t bucket_s;
    const char *expected;
};

TEST(Reduction, KeepsEachBucketsFirstLowestHighestLastAndMarksTheGaps) {
    const reduce_case cases[] = {
        {"every reading when not reduced",
         {run_of({{0, "5.0000"}, {1, "1.0000"}, {2, "9.0000"}})},
         1,
         0,
         "0:5.0000 1:1.0000 2:9.0000"},
        {"two buckets: first, lowest, highest, last in time order",
         {run_of({{0, "5.0000"},
                  {1, "1.0000"},
                  {2, "9.0000"},
                  {3, "3.0000"},
                  {4, "7.0000"},
                  {5, "2.0000"},
                  {6, "8.0000"},
                  {7, "4.0000"},
                  {8, "6.0000"},
                  {9, "0.0000"}})},
         1,
         5,
         "0:5.0000 1:1.0000 2:9.0000 4:7.0000 5:2.0000 6:8.0000 9:0.0000"},
        {"highest before lowest, both inside",
         {run_of({{0, "5.0000"}, {1, "9.5000"}, {2, "6.0000"}, {3, "-1.2500"}, {4, "5.5000"}})},
         1,
         10,
         "0:5.0000 1:9.5000 3:-1.2500 4:5.5000"},
        {"lowest first, highest last: two points",
         {run_of({{0, "1.0000"}, {1, "2.0000"}, {2, "3.0000"}, {3, "4.0000"}})},
         1,
         10,
         "0:1.0000 3:4.0000"},
        {"a flat bucket: first and last once each",
         {run_of({{0, "2.0000"}, {1, "2.0000"}, {2, "2.0000"}})},
         1,
         10,
         "0:2.0000 2:2.0000"},
        {"extremes that differ in the fourth decimal",
         {run_of({{0, "20.0001"}, {1, "20.0000"}, {2, "20.0002"}, {3, "20.0001"}})},
         1,
         10,
         "0:20.0001 1:20.0000 2:20.0002 3:20.0001"},
        {"more than 1.5 periods without a reading: a null between",
         {run_of({{0, "1.0000"}, {5, "2.0000"}, {10, "3.0000"}, {30, "4.0000"}, {35, "5.0000"}})},
         5,
         0,
         "0:1.0000 5:2.0000 10:3.0000 20:- 30:4.0000 35:5.0000"},
        {"1.5 periods exactly is no gap",
         {run_of({{0, "1.0000"}, {2, "2.0000"}, {5, "3.0000"}})},
         2,
         0,
         "0:1.0000 2:2.0000 5:3.0000"},
        {"an absent value is a null at its time",
         {run_of({{0, "1.0000"}, {1, "2.0000"}, {2, "x"}, {3, "x"}, {4, "5.0000"}})},
         1,
         0,
         "0:1.0000 1:2.0000 2:- 4:5.0000"},
        {"a new run: a null between the runs",
         {run_of({{0, "1.0000"}, {1, "2.0000"}}), run_of({{5, "3.0000"}, {6, "4.0000"}})},
         1,
         0,
         "0:1.0000 1:2.0000 3:- 5:3.0000 6:4.0000"},
        {"a gap inside a bucket cuts the bucket",
         {run_of({{0, "1.0000"},
                  {1, "9.0000"},
                  {2, "3.0000"},
                  {7, "0.5000"},
                  {8, "8.0000"},
                  {9, "2.0000"}})},
         1,
         10,
         "0:1.0000 1:9.0000 2:3.0000 4:- 7:0.5000 8:8.0000 9:2.0000"},
        {"time running backwards is dropped, the list stays sorted",
         {run_of({{10, "1.0000"}, {11, "2.0000"}, {5, "3.0000"}, {12, "4.0000"}})},
         1,
         0,
         "10:1.0000 11:2.0000 12:4.0000"},
        {"no readings", {}, 1, 10, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(shown(tx::reduce_series(c.runs, 0, c.period_s, 0, c.bucket_s)), c.expected)
            << c.what;
    // Sensor 1 of these runs has no value at all: nothing to draw.
    EXPECT_EQ(shown(tx::reduce_series({run_of({{0, "1.0000"}, {1, "2.0000"}})}, 1, 1, 0, 0)), "");
}

TEST(Reduction, PeriodIsTheMedianInterval) {
    EXPECT_EQ(
        tx::history_period({run_of(
            {{0, "1.0000"}, {5, "1.0000"}, {10, "1.0000"}, {100, "1.0000"}, {105, "1.0000"}})}),
        5);
    // Intervals across runs do not count.
    EXPECT_EQ(tx::history_period({run_of({{0, "1.0000"}}), run_of({{50, "1.0000"}})}), 0);
    EXPECT_EQ(tx::history_period({run_of({{0, "1.0000"}, {0, "1.0000"}, {0, "1.0000"}})}), 1);
}

TEST(History, ReadsTheWindowOfAFileAndOnlyItsDataLines) {
    tt::scratch s;
    std::string path = s.path("ttyUSB0-20261220-101500.log");
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        char line[64];
        snprintf(line, sizeof line, "%d\t%d.%04d\t-300.0000\n", 1000000 + 5 * i, 20 + i % 3,
                 i % 10000);
        text += line;
        if (i == 7000) text += "garbage line\n";
    }
    text += "1099996\t999999.9999\t-214748.3647\n";  // the line's largest value: no temperature
    text += "\nExit on communication error\n1100000\t1.0000";  // the last line unfinished
    th::write_file(path, text);
    struct {
        int64_t since, until;
        size_t count;
        int64_t first, last;
    } cases[] = {
        {0, 2000000, 20001, 1000000, 1099996}, {1050000, 1050100, 21, 1050000, 1050100},
        {1050001, 1050004, 0, 0, 0},           {1099990, 1200000, 3, 1099990, 1099996},
        {0, 1000000, 1, 1000000, 1000000},     {1035000, 1035000, 1, 1035000, 1035000},
    };
    for (const auto &c : cases) {
        auto run = tx::history_read(path, c.since, c.until);
        ASSERT_EQ(run.size(), c.count) << c.since << ".." << c.until;
        if (c.count == 0) continue;
        EXPECT_EQ(run.front().time, c.first);
        EXPECT_EQ(run.back().time, c.last);
        EXPECT_FALSE(run.front().present[1]);
    }
    auto big = tx::history_read(path, 1099996, 1099996);
    ASSERT_EQ(big.size(), 1u);
    EXPECT_FALSE(big[0].present[0]);
    EXPECT_TRUE(big[0].present[1]);
    EXPECT_EQ(big[0].value[1], -2147483647);
    auto r = tx::history_read(path, 1000010, 1000010);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].value[0], 220002);
    for (auto [v, text] :
         std::initializer_list<std::pair<int32_t, const char *>>{{215085, "21.5085"},
                                                                 {-5000, "-0.5000"},
                                                                 {0, "0.0000"},
                                                                 {-3000000, "-300.0000"},
                                                                 {-1, "-0.0001"},
                                                                 {9999999, "999.9999"},
                                                                 {-2147483647, "-214748.3647"}})
        EXPECT_EQ(tx::celsius_text(v), text);
}

// ---- The exporter's server ----

constexpr double start_bound_s = 30;

std::string now_line(int64_t t, const std::string &v0, const std::string &v1 = "-300.0000") {
    return std::to_string(t) + "\t" + v0 + "\t" + v1 + "\n";
}

// How many readings history_read finds in [since, until], asked in a child process that must
// answer within `bound_s`: -1 when it did not (a read that never ends cannot hang the test).
long readings_within(const std::string &path, int64_t since, int64_t until, double bound_s = 30) {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        long n = static_cast<long>(tx::history_read(path, since, until).size());
        _exit(write(p[1], &n, sizeof n) == sizeof n ? 0 : 1);
    }
    close(p[1]);
    pollfd f{p[0], POLLIN, 0};
    long n = -1;
    if (poll(&f, 1, static_cast<int>(bound_s * 1000)) <= 0 || read(p[0], &n, sizeof n) != sizeof n)
        n = -1;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(p[0]);
    return n;
}

TEST(History, GivesUpOnATailWithoutAWholeLineAndAnswersWithTheReadingsBefore) {
    tt::scratch s;
    auto lines = [](int from, int count) {
        std::string text;
        for (int i = from; i < from + count; ++i) text += now_line(1000000 + 5 * i, "20.0000");
        return text;
    };
    const int64_t middle = 1000000 + 5 * 2000;  // the 2001st reading of 3000
    struct {
        const char *what;
        std::string text;
        long all, from_middle;
    } cases[] = {
        {"NUL bytes at the end (a power cut while appending)", lines(0, 3000) + std::string(8000, '\0'),
         3000, 1000},
        {"a long unfinished line of digits", lines(0, 3000) + std::string(5000, '7'), 3000, 1000},
        {"an unfinished line of 3000 bytes", lines(0, 3000) + std::string(3000, 'x'), 3000, 1000},
        // The run went on after the NUL bytes: its first line after them is glued to them.
        {"NUL bytes in the middle", lines(0, 1500) + std::string(10000, '\0') + lines(1500, 1500),
         2999, 1000},
        {"nothing but NUL bytes", std::string(20000, '\0'), 0, 0},
        {"nothing but one unfinished line", std::string(20000, '5'), 0, 0},
    };
    for (const auto &c : cases) {
        std::string path = s.path("ttyUSB0-20261220-101500.log");
        th::write_file(path, c.text);
        EXPECT_EQ(readings_within(path, 0, 2000000), c.all) << c.what;
        EXPECT_EQ(readings_within(path, middle, 2000000), c.from_middle) << c.what;
    }
}

// templog-export listening on a free port of 127.0.0.1, over the folder `logs` of `s`, with
// the page's files of the test.
struct server {
    int port = tt::free_port();
    std::optional<tt::exporter_run> ex;
    // The logs there at the start, held as their loggers would hold them (those not held
    // already): their devices run, unless a test lets go.
    std::vector<std::unique_ptr<tt::held_log>> loggers;
    server(const tt::scratch &s, std::vector<std::string> extra = {},
           const std::string &logs_name = "logs") {
        if (DIR *dir = opendir(s.path(logs_name).c_str())) {
            while (dirent *e = readdir(dir))
                if (std::string n = e->d_name; n.size() > 4 && n.substr(n.size() - 4) == ".log")
                    loggers.push_back(
                        std::make_unique<tt::held_log>(s.path(logs_name) + "/" + n));
            closedir(dir);
        }
        std::string web = s.path("web");
        ::mkdir(web.c_str(), 0700);
        th::write_file(web + "/index.html", "<!doctype html><title>t</title>\n");
        th::write_file(web + "/app.js", "'use strict';\n");
        th::write_file(web + "/style.css", "body{}\n");
        th::write_file(s.path("chart.min.js"), "/* chart */\n");
        std::vector<std::string> args = {"--listen",   "127.0.0.1:" + std::to_string(port),
                                         "--web-root", web,
                                         "--chartjs",  s.path("chart.min.js")};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(s.path(logs_name));
        ex.emplace(args, s.dir, "export-" + std::to_string(port));
        EXPECT_TRUE(
            th::wait_until([&] { return contains(ex->err(), "listening on"); }, start_bound_s))
            << ex->err();
    }
    std::string get(const std::string &target, const std::string &method = "GET") const {
        return tt::exchange(port, tt::get_request(target, method));
    }
};

// A live client: connected to /events, its stream read as it comes.
struct live_client {
    int fd = -1;
    std::string seen;
    live_client(int port) {
        fd = tt::connect_to(port);
        tt::send_all(fd, tt::get_request("/events"));
    }
    ~live_client() {
        if (fd >= 0) close(fd);
    }
    live_client(const live_client &) = delete;
    live_client &operator=(const live_client &) = delete;
    bool wait_for(const std::string &text, double timeout_s = 30) {
        seen += tt::read_until(
            fd, [&](const std::string &t) { return contains(seen + t, text); }, timeout_s);
        return contains(seen, text);
    }
};

void make_log(const tt::scratch &s, const std::string &name, const std::string &text) {
    std::string logs = s.path("logs");
    ::mkdir(logs.c_str(), 0700);
    th::write_file(logs + "/" + name, text);
}

TEST(HttpServer, AnswersEachKindOfRequestAsItShould) {
    tt::scratch s;
    int64_t now = time(nullptr);
    make_log(s, "ttyUSB0-20261220-101500.log",
             now_line(now - 5, "21.5085") + now_line(now, "21.6000"));
    // Beside a run of its own, an older "run" of each device that is no file to read: a FIFO
    // (whose open would wait for a writer), a device, a link to a file out of the folder.
    const std::string logs = s.path("logs");
    for (const char *d : {"ttyF0", "ttyD0", "ttyL0"})
        make_log(s, std::string(d) + "-20261220-101500.log", now_line(now - 5, "31.0000"));
    ASSERT_EQ(mkfifo((logs + "/ttyF0-20261220-091500.log").c_str(), 0600), 0);
    ASSERT_EQ(mknod((logs + "/ttyD0-20261220-091500.log").c_str(), S_IFCHR | 0600, makedev(1, 5)),
              0);  // /dev/zero
    th::write_file(s.path("elsewhere.log"), now_line(now - 100, "66.6666"));
    ASSERT_EQ(symlink(s.path("elsewhere.log").c_str(), (logs + "/ttyL0-20261220-091500.log").c_str()),
              0);
    // Runs that end in a tail without a whole line: NUL bytes (a power cut while appending),
    // one line never finished; and a compressed run with the NUL bytes.
    make_log(s, "ttyN0-20261220-101500.log",
             now_line(now - 10, "41.0000") + now_line(now - 5, "41.5000") + std::string(8000, '\0'));
    make_log(s, "ttyP0-20261220-101500.log",
             now_line(now - 10, "42.0000") + now_line(now - 5, "42.5000") + std::string(5000, '7'));
    make_log(s, "ttyG0-20261219-101500.log",
             now_line(now - 7200, "51.0000") + std::string(8000, '\0'));
    ASSERT_EQ(std::system(("gzip -n " + logs + "/ttyG0-20261219-101500.log").c_str()), 0);
    make_log(s, "ttyG0-20261220-101500.log", now_line(now, "52.0000"));
    // A name with the byte 0xff, and one that reads "\xff" literally.
    make_log(s, "bad\xff-20261220-101500.log", now_line(now, "61.0000"));
    make_log(s, "bad\\xff-20261220-101500.log", now_line(now, "62.0000"));
    server srv(s, {"--host", "test-host"});
    ASSERT_TRUE(th::wait_until(
        [&] { return th::count(tt::body_of(srv.get("/api/v1/devices")), "\"name\"") == 9; }, 30))
        << srv.get("/api/v1/devices") << srv.ex->err();
    struct {
        const char *what;
        std::string request;
        int status;
        std::vector<std::string> present;
        std::vector<std::string> absent = {};
    } cases[] = {
        {"the page",
         tt::get_request("/"),
         200,
         {"Content-Type: text/html; charset=utf-8", "Cache-Control: no-cache",
          "X-Content-Type-Options: nosniff", "Content-Security-Policy: default-src 'self'",
          "<!doctype html>"}},
        {"its script",
         tt::get_request("/static/app.js"),
         200,
         {"Content-Type: text/javascript; charset=utf-8", "Cache-Control: no-cache",
          "'use strict';"}},
        {"its style",
         tt::get_request("/static/style.css"),
         200,
         {"Content-Type: text/css; charset=utf-8", "body{}"}},
        {"the icon, for /favicon.ico too",
         tt::get_request("/favicon.ico"),
         200,
         {"Content-Type: image/svg+xml", "<svg"}},
        {"the window's readings as CSV",
         tt::get_request("/api/v1/readings?device=ttyUSB0&since=0&format=csv"),
         200,
         {"Content-Type: text/csv; charset=utf-8",
          "Content-Disposition: attachment; filename=\"ttyUSB0-0-",
          "time,unix_time,sensor_0,sensor_1\n", "," + std::to_string(now) + ",21.6000,\n"}},
        {"a format neither JSON nor CSV",
         tt::get_request("/api/v1/readings?device=ttyUSB0&format=xml"),
         400,
         {"format: json or csv"}},
        {"Chart.js, kept a day",
         tt::get_request("/static/chart.js"),
         200,
         {"Cache-Control: max-age=86400", "/* chart */"}},
        {"HEAD: the headers without the body",
         tt::get_request("/", "HEAD"),
         200,
         {"Content-Type: text/html"},
         {"<!doctype"}},
        {"the devices",
         tt::get_request("/api/v1/devices"),
         200,
         {"Content-Type: application/json", "Cache-Control: no-store",
          "{\"name\":\"ttyUSB0\",\"state\":\"running\",\"period_s\":5.0,"
          "\"last\":{\"time\":" +
              std::to_string(now) + ",\"values\":[21.6,null]},\"run_start\":" +
              std::to_string(now - 5) +
              ",\"sensor_names\":[null,null],\"limits\":[null,null]}],\"host\":\"test-host\"}\n"}},
        {"two names apart: the byte 0xff, and a literal \\xff",
         tt::get_request("/api/v1/devices"),
         200,
         {"{\"devices\":[{\"name\":\"bad\\\\x5cxff\",\"state\":\"running\"",
          "{\"name\":\"bad\\\\xff\",\"state\":\"running\""}},
        {"the device of the byte 0xff, by the name the API gives it",
         tt::get_request("/api/v1/readings?device=bad%5Cxff&since=0"),
         200,
         {"[[" + std::to_string(now) + ",61.0]]"},
         {"62.0]]"}},
        {"the device of the literal \\xff",
         tt::get_request("/api/v1/readings?device=bad%5Cx5cxff&since=0"),
         200,
         {"[[" + std::to_string(now) + ",62.0]]"},
         {"61.0]]"}},
        {"the raw name is none the API gives", tt::get_request("/api/v1/readings?device=bad%FF"), 404,
         {}},
        {"a FIFO named like a run: passed over",
         tt::get_request("/api/v1/readings?device=ttyF0&since=0"),
         200,
         {"\"sensors\":[[[" + std::to_string(now - 5) + ",31.0]],[]]"}},
        {"a device named like a run: passed over",
         tt::get_request("/api/v1/readings?device=ttyD0&since=0"),
         200,
         {"\"sensors\":[[[" + std::to_string(now - 5) + ",31.0]],[]]"}},
        {"a link named like a run: not read through",
         tt::get_request("/api/v1/readings?device=ttyL0&since=0"),
         200,
         {"\"sensors\":[[[" + std::to_string(now - 5) + ",31.0]],[]]"},
         {"66.6666"}},
        {"a run ending in NUL bytes: the readings before them",
         tt::get_request("/api/v1/readings?device=ttyN0&since=0"),
         200,
         {"[[" + std::to_string(now - 10) + ",41.0],[" + std::to_string(now - 5) + ",41.5]]"}},
        {"a run ending in a long unfinished line: the readings before it",
         tt::get_request("/api/v1/readings?device=ttyP0&since=0"),
         200,
         {"[[" + std::to_string(now - 10) + ",42.0],[" + std::to_string(now - 5) + ",42.5]]"}},
        {"a compressed run ending in NUL bytes, the default window",
         tt::get_request("/api/v1/readings?device=ttyG0"),
         200,
         {"[[" + std::to_string(now - 7200) + ",51.0],[" + std::to_string(now - 3600) +
          ",null],[" + std::to_string(now) + ",52.0]]"}},
        {"/metrics",
         tt::get_request("/metrics"),
         200,
         {"Content-Type: text/plain; version=0.0.4; charset=utf-8", "Cache-Control: no-store",
          "templog_temperature_celsius{device=\"ttyUSB0\",sensor=\"0\"} 21.6000\n"}},
        {"an unknown path", tt::get_request("/nothing"), 404, {"X-Content-Type-Options: nosniff"}},
        {"a path out of the web root", tt::get_request("/../../../etc/passwd"), 404, {}, {"root:"}},
        {"a file of the web root by its name", tt::get_request("/index.html"), 404, {}},
        {"a file through /static/..", tt::get_request("/static/../index.html"), 404, {}},
        {"an unknown device", tt::get_request("/api/v1/readings?device=ttyUSB9"), 404, {}},
        {"a device named as a path", tt::get_request("/api/v1/readings?device=..%2Fetc"), 404, {}},
        {"no device", tt::get_request("/api/v1/readings"), 400, {}},
        {"a time that is no number",
         tt::get_request("/api/v1/readings?device=ttyUSB0&since=1e9"),
         400,
         {}},
        {"a time beyond any log",
         tt::get_request("/api/v1/readings?device=ttyUSB0&until=9223372036854775807"),
         400,
         {}},
        {"a time beyond 64 bits",
         tt::get_request("/api/v1/readings?device=ttyUSB0&since=-99999999999999999999"),
         400,
         {}},
        {"a sign alone", tt::get_request("/api/v1/readings?device=ttyUSB0&since=-"), 400, {}},
        {"an empty time", tt::get_request("/api/v1/readings?device=ttyUSB0&until="), 400, {}},
        {"a window of one second, no reading in it",
         tt::get_request("/api/v1/readings?device=ttyUSB0&since=5&until=5"),
         200,
         {"\"bucket_s\":0,\"period_s\":null,\"sensors\":[[],[]]}"}},
        {"since after until",
         tt::get_request("/api/v1/readings?device=ttyUSB0&since=20&until=10"),
         400,
         {}},
        {"POST",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
         405,
         {"Allow: GET, HEAD"}},
        {"PUT on the API", tt::get_request("/api/v1/devices", "PUT"), 405, {"Allow: GET, HEAD"}},
        {"DELETE", tt::get_request("/metrics", "DELETE"), 405, {"Allow: GET, HEAD"}},
        {"an over-long request line",
         "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         414,
         {}},
        {"too many headers",
         [] {
             std::string r = "GET / HTTP/1.1\r\nHost: x\r\n";
             for (int i = 0; i < 5000; ++i) r += "X-H" + std::to_string(i) + ": v\r\n";
             return r + "\r\n";
         }(),
         431,
         {}},
        {"not HTTP: closed unanswered", "HELLO\r\n\r\n", 0, {}},
    };
    for (const auto &c : cases) {
        // Answered whatever the request or the files: a reading that never ends leaves no
        // status within the exchange's bound.
        std::string answer = tt::exchange(srv.port, c.request, 60);
        EXPECT_EQ(tt::status_of(answer), c.status) << c.what << "\n" << answer.substr(0, 600);
        for (const auto &p : c.present)
            EXPECT_TRUE(contains(answer, p)) << c.what << ": " << p << "\n" << answer;
        for (const auto &a : c.absent) EXPECT_FALSE(contains(answer, a)) << c.what << ": " << a;
    }
    // The modules that app.js imports are served as it is; the --web-root folder lacks them, so
    // they are the ones built in (each a module: a comment of what it does, then its code).
    for (const char *module : {"page", "words", "plot", "cards", "api", "fleet"}) {
        std::string answer = srv.get(std::string("/static/") + module + ".js");
        EXPECT_EQ(tt::status_of(answer), 200) << module << "\n" << answer.substr(0, 600);
        for (const char *p : {"Content-Type: text/javascript; charset=utf-8",
                              "Cache-Control: no-cache", "\r\n\r\n// ", "\nexport "})
            EXPECT_TRUE(contains(answer, p)) << module << ": " << p << "\n"
                                             << answer.substr(0, 600);
    }
    // Two requests on one connection: it stays open for the second.
    int fd = tt::connect_to(srv.port);
    std::string keep = "GET /api/v1/devices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(tt::send_all(fd, keep));
    std::string first = tt::read_until(
        fd, [](const std::string &t) { return contains(t, "}\n"); }, 30);
    EXPECT_EQ(tt::status_of(first), 200) << first;
    EXPECT_FALSE(contains(first, "Connection: close")) << first;
    ASSERT_TRUE(tt::send_all(fd, keep));
    std::string second = tt::read_until(
        fd, [](const std::string &t) { return contains(t, "}\n"); }, 30);
    EXPECT_EQ(tt::status_of(second), 200) << second;
    close(fd);
    // The server is still there for everyone after all of that.
    EXPECT_EQ(tt::status_of(srv.get("/api/v1/devices")), 200) << srv.ex->err();
    std::string m = tt::body_of(srv.get("/metrics"));
    EXPECT_TRUE(contains(m, "templog_export_http_requests_total{code=\"405\"} 3\n")) << m;
    EXPECT_TRUE(contains(m, "templog_export_http_requests_total{code=\"404\"} ")) << m;
}

TEST(HttpServer, BeyondTheConnectionLimitAnswers503AndTheLiveClientsGoOn) {
    tt::scratch s;
    int64_t now = time(nullptr);
    std::string log = s.path("logs/ttyUSB0-20261220-101500.log");
    make_log(s, "ttyUSB0-20261220-101500.log", now_line(now - 5, "21.5085"));
    // Live clients may take half of the slots: four of them, and four connections that wait
    // with nothing sent, take all eight.
    server srv(s, {"--http-connections", "8", "--http-timeout", "120"});
    std::vector<std::unique_ptr<live_client>> live;
    for (int i = 0; i < 4; ++i) {
        live.push_back(std::make_unique<live_client>(srv.port));
        ASSERT_TRUE(live.back()->wait_for("event: state\n")) << live.back()->seen;
    }
    std::vector<int> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(tt::connect_to(srv.port));
    ASSERT_TRUE(th::wait_until([&] { return tt::status_of(srv.get("/metrics")) == 503; }, 30));
    for (int i = 0; i < 3; ++i) {
        std::string answer = srv.get("/metrics");
        EXPECT_EQ(tt::status_of(answer), 503) << answer;
        EXPECT_TRUE(contains(answer, "Retry-After:")) << answer;
    }
    tt::append(log, now_line(now, "22.2222"));
    for (auto &c : live)
        EXPECT_TRUE(c->wait_for("\"time\":" + std::to_string(now) + ",\"values\":[22.2222,null]"))
            << c->seen;
    // One leaves, and so do the idle ones. A suspended live connection shows no hang-up; the
    // server learns of it when a write to it fails, the second after the peer has gone (the
    // first draws the reset).
    for (int fd : idle) close(fd);
    live.pop_back();
    for (const char *v : {"22.3333", "22.4444"}) {
        tt::append(log, now_line(now += 5, v));
        for (auto &c : live) EXPECT_TRUE(c->wait_for(v)) << c->seen;
    }
    std::string answer;
    EXPECT_TRUE(th::wait_until(
        [&] {
            answer = srv.get("/metrics");
            return tt::status_of(answer) == 200;
        },
        30))
        << answer;
    EXPECT_TRUE(contains(answer, "templog_export_live_clients 3\n")) << answer;
    EXPECT_TRUE(contains(answer, "templog_export_http_requests_total{code=\"503\"} ")) << answer;
}

TEST(HttpServer, AClientThatSendsNothingIsClosedAfterTheTimeoutWhileOthersAreServed) {
    tt::scratch s;
    make_log(s, "ttyUSB0-20261220-101500.log", now_line(time(nullptr), "21.5085"));
    constexpr double timeout_s = 3;
    server srv(s, {"--http-timeout", "3"});
    live_client stream(srv.port);  // a live client is not idle: it stays
    ASSERT_TRUE(stream.wait_for("event: state\n"));
    double start = th::now();
    int silent = tt::connect_to(srv.port);
    int partial = tt::connect_to(srv.port);
    ASSERT_TRUE(tt::send_all(partial, "GET /metrics HTTP/1.1\r\nHost: x\r\n"));  // no end
    // Served while the two hang: before the server's time-out has closed either of them.
    EXPECT_EQ(tt::status_of(srv.get("/api/v1/devices")), 200);
    pollfd still_open[] = {{silent, POLLIN, 0}, {partial, POLLIN, 0}};
    EXPECT_EQ(poll(still_open, 2, 0), 0) << "another request waited for the silent client";
    bool closed_silent = false, closed_partial = false;
    std::string got = tt::read_to_close(silent, 60, &closed_silent);
    double silent_s = th::now() - start;
    tt::read_to_close(partial, 60, &closed_partial);
    EXPECT_TRUE(closed_silent);
    EXPECT_TRUE(closed_partial);
    EXPECT_EQ(got, "");
    // libmicrohttpd counts the time-out in whole seconds.
    EXPECT_GE(silent_s, timeout_s - 1.1);
    close(silent);
    close(partial);
    // The live client outlived the time-out.
    EXPECT_FALSE(contains(stream.seen, "HTTP/1.1 408"));
    tt::append(s.path("logs/ttyUSB0-20261220-101500.log"), now_line(time(nullptr) + 1, "23.0000"));
    EXPECT_TRUE(stream.wait_for(",\"values\":[23.0,null]")) << stream.seen;
}

// A connection to 127.0.0.1:port from another loopback address (127.0.0.2): another client
// address for the server; -1 if the connection failed.
int connect_from(const char *source, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source, &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The kernel's timer on the server's side of a connection (/proc/net/tcp's "tr": 2 is the
// keep-alive timer), -1 when the connection is not found.
int server_side_timer(int server_port, int client_fd) {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(client_fd, reinterpret_cast<sockaddr *>(&me), &len);
    char local[16], remote[16];
    snprintf(local, sizeof local, ":%04X ", server_port);
    snprintf(remote, sizeof remote, ":%04X ", ntohs(me.sin_port));
    for (const auto &l : th::lines_of(th::read_file("/proc/net/tcp"))) {
        size_t at = l.find(local);
        if (at == std::string::npos || l.find(remote, at + 6) != at + 14) continue;
        size_t tr = l.find(':', at + 24);  // "st tx_queue:rx_queue tr:tm->when"
        tr = l.find(' ', tr);
        return std::stoi(l.substr(tr + 1, 2), nullptr, 16);
    }
    return -1;
}

// Whether the server closed the connection while the client kept sending `line` every second
// (for at most `bound_s`).
bool closed_while_sending(int fd, const std::string &line, double bound_s) {
    double until = th::now() + bound_s;
    while (th::now() < until) {
        if (!tt::send_all(fd, line)) return true;
        bool closed = false;
        tt::read_until(
            fd, [](const std::string &) { return false; }, 1, &closed);
        if (closed) return true;
    }
    return false;
}

// Clients that try to take the server from the others; after each, a plain request is
// answered.
// Live clients that never read: at most half of --http-connections are taken (the others get
// 503), so that a scrape still finds a slot; and one whose window stays shut is let go (by the
// 60 s without progress, or before by the socket's 30 s TCP_USER_TIMEOUT on a shut window),
// while one that reads stays.
TEST(HttpServer, LiveClientsThatNeverReadHoldHalfTheSlotsAndAreLetGo) {
    tt::scratch s;
    int64_t t = time(nullptr);
    make_log(s, "ttyUSB0-20261220-101500.log", now_line(t, "1.0000"));
    std::string log = s.path("logs/ttyUSB0-20261220-101500.log");
    server srv(s, {"--http-connections", "8", "--http-timeout", "120"});
    // A small receive window: the path to it is full after a few tens of KB.
    auto silent = [&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(srv.port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        tt::send_all(fd, tt::get_request("/events"));
        return fd;
    };
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) fds.push_back(silent());
    // Four are live clients; the other four are answered 503 (their heads read here).
    int live = 0, refused = 0;
    for (int fd : fds) {
        std::string head = tt::read_until(
            fd, [](const std::string &t) { return contains(t, "\r\n\r\n"); }, 30);
        live += tt::status_of(head) == 200;
        refused += tt::status_of(head) == 503;
    }
    EXPECT_EQ(live, 4);
    EXPECT_EQ(refused, 4);
    // A scrape finds a slot while they stay.
    std::string m;
    EXPECT_TRUE(th::wait_until(
        [&] {
            m = srv.get("/metrics");
            return tt::status_of(m) == 200 && contains(m, "templog_export_live_clients 4\n");
        },
        30))
        << m;
    for (int fd : fds) close(fd);
    // One that never reads and one that does, while 150 KB of readings come: less than the
    // 256 KiB that may wait for a client, so that only the 60 s without progress lets it go.
    ASSERT_TRUE(th::wait_until(
        [&] { return contains(srv.get("/metrics"), "templog_export_live_clients 0\n"); }, 30));
    int stuck = silent();
    ASSERT_TRUE(th::wait_until(
        [&] { return contains(srv.get("/metrics"), "templog_export_live_clients 1\n"); }, 30));
    live_client reader(srv.port);
    ASSERT_TRUE(reader.wait_for("event: state"));
    std::string text;
    for (int i = 0; i < 1500; ++i) text += now_line(++t, "2.0000");
    tt::append(log, text);
    std::string last = "\"time\":" + std::to_string(t) + ",";
    ASSERT_TRUE(reader.wait_for(last)) << "the reader did not get the readings";
    EXPECT_TRUE(th::wait_until(
        [&] {
            m = srv.get("/metrics");
            return contains(m, "templog_export_live_clients 1\n");
        },
        150))
        << m;
    // The reader is the one kept: a reading reaches it.
    tt::append(log, now_line(++t, "3.0000"));
    EXPECT_TRUE(reader.wait_for("\"time\":" + std::to_string(t) + ",")) << "the reader was let go";
    bool ended = false;
    tt::read_to_close(stuck, 60, &ended);
    EXPECT_TRUE(ended);
    close(stuck);
}

// More --http-connections than the descriptor limit holds: the soft limit is raised as far as
// the hard one allows, and beyond it the exporter refuses to start, naming both numbers.
TEST(HttpServer, TheDescriptorLimitIsRaisedOrTheStartRefused) {
    struct row {
        const char *nofile;  // prlimit's SOFT:HARD
        int status;          // 0: it started
        const char *says;
    };
    const row rows[] = {
        {"256:256", 2, "--http-connections 1000 needs 1082 descriptors, more than the limit of 256"},
        {"256:1082", 0, "listening on"},
        {"2048:2048", 0, "listening on"},
    };
    tt::scratch s;
    make_log(s, "ttyUSB0-20261220-101500.log", now_line(time(nullptr), "1.0000"));
    for (const row &r : rows) {
        SCOPED_TRACE(r.nofile);
        int port = tt::free_port();
        std::string err = s.path("err"), out = s.path("out");
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        th::SpawnOptions o;
        o.stderr_fd = e;
        th::Child c = th::spawn({"/usr/bin/prlimit", std::string("--nofile=") + r.nofile, TEMPLOG_EXPORT_BIN,
                                 "--listen", "127.0.0.1:" + std::to_string(port),
                                 "--http-connections", "1000", s.path("logs")},
                                o);
        close(e);
        if (r.status != 0) {
            th::wait_child(c, 30);
            EXPECT_EQ(c.status, r.status) << th::read_file(err);
            EXPECT_TRUE(contains(th::read_file(err), r.says)) << th::read_file(err);
            continue;
        }
        EXPECT_TRUE(th::wait_until([&] { return contains(th::read_file(err), r.says); }, 30))
            << th::read_file(err);
        // Its soft limit holds the connections (raised when it was lower).
        std::string limits = th::read_file("/proc/" + std::to_string(c.pid) + "/limits");
        size_t at = limits.find("Max open files");
        ASSERT_NE(at, std::string::npos) << limits;
        long soft = std::stol(limits.substr(at + 14));
        EXPECT_GE(soft, 1082) << limits;
        kill(c.pid, SIGTERM);
        th::wait_child(c, 30);
        EXPECT_EQ(c.status, 0) << th::read_file(err);
    }
}

// /metrics compressed with gzip when the client takes it, as node_exporter does: the same text
// once inflated; plain otherwise.
TEST(HttpServer, MetricsAreCompressedWhenTheClientTakesGzip) {
    struct row {
        const char *accept;  // the Accept-Encoding header, nullptr for none
        bool gzip;
    };
    const row rows[] = {
        {nullptr, false},        {"gzip", true},          {"deflate, gzip;q=1.0", true},
        {"GZIP", true},          {"*", true},             {"gzip;q=0", false},
        {"gzip; q=0.000", false}, {"identity", false},    {"br, deflate", false},
    };
    tt::scratch s;
    make_log(s, "ttyUSB0-20261220-101500.log", now_line(time(nullptr), "21.5085"));
    server srv(s);
    for (const row &r : rows) {
        SCOPED_TRACE(r.accept ? r.accept : "(none)");
        std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        if (r.accept) request += std::string("Accept-Encoding: ") + r.accept + "\r\n";
        std::string answer = tt::exchange(srv.port, request + "\r\n");
        ASSERT_EQ(tt::status_of(answer), 200) << answer;
        std::string body = tt::body_of(answer);
        EXPECT_EQ(contains(answer, "Content-Encoding: gzip\r\n"), r.gzip) << answer.substr(0, 400);
        if (r.gzip) {
            // Inflated as a gzip member (zlib's 15 + 16).
            z_stream z{};
            ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
            std::string out(1 << 20, '\0');
            z.next_in = reinterpret_cast<Bytef *>(body.data());
            z.avail_in = static_cast<uInt>(body.size());
            z.next_out = reinterpret_cast<Bytef *>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
            out.resize(z.total_out);
            inflateEnd(&z);
            body = out;
            EXPECT_TRUE(contains(answer, "Vary: Accept-Encoding\r\n")) << answer.substr(0, 400);
        }
        EXPECT_TRUE(contains(body, "templog_temperature_celsius{device=\"ttyUSB0\",sensor=\"0\"} "
                                   "21.5085\n"))
            << body.substr(0, 400);
        EXPECT_TRUE(contains(body, "# TYPE templog_export_live_clients gauge\n"));
    }
}

TEST(HttpServer, NoClientLocksTheOthersOut) {
    struct hostile_case {
        const char *what;
        std::vector<std::string> args;
        std::function<void(const server &)> play;
    };
    // Beyond the limit and libmicrohttpd's 16 spare connections: 4 + 16 = 20.
    constexpr int burst = 60;
    const hostile_case cases[] = {
        {"a burst of requests cut short, each closed at once (the data and the end in one go)",
         {"--http-connections", "4", "--http-timeout", "120"},
         [](const server &srv) {
             for (int i = 0; i < burst; ++i) {
                 int fd = tt::connect_to(srv.port);
                 tt::send_all(fd, "GET /met");
                 close(fd);
             }
         }},
        {"a burst of requests cut short, all closed after the last was sent",
         {"--http-connections", "4", "--http-timeout", "120"},
         [](const server &srv) {
             std::vector<int> fds;
             for (int i = 0; i < burst; ++i) {
                 fds.push_back(tt::connect_to(srv.port));
                 tt::send_all(fds.back(), "GET /met");
             }
             for (int fd : fds) close(fd);
         }},
        {"every slot taken by clients sending a header line every second, under the idle "
         "time-out",
         {"--http-connections", "4", "--http-timeout", "4"},
         [](const server &srv) {
             std::vector<int> fds;
             for (int i = 0; i < 20; ++i) {
                 fds.push_back(tt::connect_to(srv.port));
                 tt::send_all(fds.back(), "GET /metrics HTTP/1.1\r\nHost: x\r\n");
             }
             // Each is closed by its request's deadline, while it is still sending.
             int closed = 0;
             double until = th::now() + 40;
             for (int fd : fds) {
                 closed += closed_while_sending(fd, "X-Slow: 1\r\n", until - th::now());
                 close(fd);
             }
             EXPECT_EQ(closed, 20);
         }},
        {"more connections from one address than --http-per-address",
         {"--http-per-address", "3", "--http-timeout", "120"},
         [](const server &srv) {
             std::vector<int> fds;
             for (int i = 0; i < 3; ++i) fds.push_back(tt::connect_to(srv.port));
             // A fourth from the same address is closed unanswered at once (the idle time-out
             // is two minutes); one from another address is served.
             int fourth = tt::connect_to(srv.port);
             tt::send_all(fourth, tt::get_request("/api/v1/devices"));
             bool closed = false;
             EXPECT_EQ(tt::read_to_close(fourth, 30, &closed), "");
             EXPECT_TRUE(closed);
             close(fourth);
             int other = connect_from("127.0.0.2", srv.port);
             ASSERT_GE(other, 0);
             tt::send_all(other, tt::get_request("/api/v1/devices"));
             EXPECT_EQ(tt::status_of(tt::read_to_close(other, 30)), 200);
             close(other);
             for (int fd : fds) close(fd);
         }},
        {"a live client that leaves between two events",
         {},
         [](const server &srv) {
             live_client stays(srv.port), leaves(srv.port);
             ASSERT_TRUE(stays.wait_for("event: state\n"));
             ASSERT_TRUE(leaves.wait_for("event: state\n"));
             // Its socket has TCP keep-alive: a peer that vanishes without a word is found out.
             EXPECT_EQ(server_side_timer(srv.port, stays.fd), 2);
             close(leaves.fd);
             leaves.fd = -1;
             // Noticed at once: before the first keep-alive comment (15 s), whose write would
             // otherwise be the first to find the peer gone.
             std::string m;
             EXPECT_TRUE(th::wait_until(
                 [&] {
                     m = srv.get("/metrics");
                     return contains(m, "templog_export_live_clients 1\n");
                 },
                 60))
                 << m;
             stays.seen += tt::read_until(
                 stays.fd, [](const std::string &) { return false; }, 0.2);
             EXPECT_FALSE(contains(stays.seen, ": keep-alive")) << stays.seen;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tt::scratch s;
        make_log(s, "ttyUSB0-20261220-101500.log", now_line(time(nullptr), "21.5085"));
        server srv(s, c.args);
        c.play(srv);
        std::string answer;
        EXPECT_TRUE(th::wait_until(
            [&] {
                answer = tt::exchange(srv.port, tt::get_request("/api/v1/devices"), 5);
                return tt::status_of(answer) == 200;
            },
            30))
            << answer << srv.ex->err();
    }
}

TEST(HttpServer, AHundredLiveClientsAllGetTheNextReading) {
    tt::scratch s;
    int64_t now = time(nullptr);
    std::string log = s.path("logs/ttyUSB0-20261220-101500.log");
    make_log(s, "ttyUSB0-20261220-101500.log", now_line(now - 5, "21.5085"));
    // All from 127.0.0.1: one address, allowed every connection.
    server srv(s, {"--http-per-address", "128", "--http-connections", "256"});
    std::vector<std::unique_ptr<live_client>> live;
    for (int i = 0; i < 100; ++i) live.push_back(std::make_unique<live_client>(srv.port));
    for (auto &c : live) {
        ASSERT_TRUE(c->wait_for("\n\n", 30)) << c->seen;
        EXPECT_TRUE(contains(c->seen, "Content-Type: text/event-stream")) << c->seen;
        EXPECT_TRUE(contains(c->seen, "Cache-Control: no-store")) << c->seen;
        ASSERT_TRUE(c->wait_for("retry: 2000\n\nevent: state\ndata: {\"name\":\"ttyUSB0\""))
            << c->seen;
    }
    tt::append(log, now_line(now, "-0.5000", "19.0625"));
    std::string event =
        "event: reading\ndata: {\"device\":\"ttyUSB0\",\"time\":" + std::to_string(now) +
        ",\"values\":[-0.5,19.0625],\"state\":\"running\"}\n\n";
    int got = 0;
    for (auto &c : live) got += c->wait_for(event);
    EXPECT_EQ(got, 100) << live.front()->seen;
    EXPECT_TRUE(contains(srv.get("/metrics"), "templog_export_live_clients 100\n"));
    // Stopped with them all connected: a clean end, each stream closed.
    EXPECT_EQ(srv.ex->stop(), 0) << srv.ex->err();
    bool closed = false;
    tt::read_to_close(live.back()->fd, 30, &closed);
    EXPECT_TRUE(closed);
}

TEST(HttpServer, ALiveClientThatStopsReadingIsLetGoWhileTheOthersGetEverything) {
    tt::scratch s;
    int64_t t = time(nullptr) - 1000000;
    std::string log = s.path("logs/ttyUSB0-20261220-101500.log");
    make_log(s, "ttyUSB0-20261220-101500.log", now_line(t, "1.0000"));
    // Idle connections are kept long, so that only the bound on what waits lets it go.
    server srv(s, {"--http-timeout", "120"});
    // The stalled client's window is small and it reads nothing after the first event.
    int stalled = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(srv.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    tt::send_all(stalled, tt::get_request("/events"));
    tt::read_until(
        stalled, [](const std::string &x) { return contains(x, "event: state"); }, 30);
    live_client reader(srv.port);
    ASSERT_TRUE(reader.wait_for("event: state"));
    // 100 pieces of 1000 readings (about 100 KB of events each, 10 MB in all: more than the
    // socket buffers take), the next once the reader has had the last of a piece.
    // The stream as it came, chunk framing and all: events are counted once it is decoded, since
    // a chunk may end in the middle of one.
    std::string stream = reader.seen;
    constexpr int pieces = 100;
    for (int k = 0; k < pieces; ++k) {
        std::string text;
        for (int i = 0; i < 1000; ++i) text += now_line(++t, "2.0000");
        tt::append(log, text);
        std::string last = "\"time\":" + std::to_string(t) + ",";
        std::string got = tt::read_until(
            reader.fd, [&](const std::string &x) { return contains(x, last); }, 30);
        ASSERT_TRUE(contains(got, last)) << "piece " << k;
        stream += got;
    }
    EXPECT_EQ(th::count(tt::dechunked(tt::body_of(stream)), "event: reading\n"), pieces * 1000u);
    // The stalled one is let go (it reads nothing, so it cannot see the end itself yet): the
    // server counts one live client less.
    std::string m;
    EXPECT_TRUE(th::wait_until(
        [&] {
            m = srv.get("/metrics");
            return contains(m, "templog_export_live_clients 1\n");
        },
        30))
        << m;
    // A failed hand-over of the server's.
    EXPECT_TRUE(contains(m, "templog_export_sink_failures_total{sink=\"http\"} 1\n")) << m;
    // Read now, its stream ends before the last piece.
    bool ended = false;
    std::string got = tt::read_to_close(stalled, 60, &ended);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(contains(got, "\"time\":" + std::to_string(t) + ","));
    close(stalled);
}

TEST(HttpServer, DevicesShowTheirStateAndNamesStayText) {
    tt::scratch s;
    int64_t now = time(nullptr);
    make_log(s, "ttyUSB0-20261220-101500.log",
             now_line(now - 5, "21.5085") + now_line(now, "21.6000"));
    make_log(s, "ttyACM0-20261220-101500.log",
             now_line(now - 10, "1.0000") + now_line(now - 5, "2.0000") +
                 "\nExit on communication error\n");
    make_log(s, "ttyS0-20261220-101500.log",
             now_line(now - 1000, "3.0000") + now_line(now - 995, "4.0000"));
    make_log(s, "ttyS1-20261220-101500.log", "");
    make_log(s, "a\"b\\<img src=x onerror=alert(1)>-20261220-101500.log", now_line(now, "5.0000"));
    server srv(s);
    std::string body;
    ASSERT_TRUE(th::wait_until(
        [&] {
            body = tt::body_of(srv.get("/api/v1/devices"));
            return th::count(body, "\"name\"") == 5;
        },
        30))
        << body;
    for (const char *want :
         {"{\"name\":\"ttyUSB0\",\"state\":\"running\"",
          "{\"name\":\"ttyACM0\",\"state\":\"ended\"", "{\"name\":\"ttyS0\",\"state\":\"stale\"",
          "{\"name\":\"ttyS1\",\"state\":\"waiting\",\"period_s\":null,\"last\":null,"
          "\"run_start\":null,",
          "{\"name\":\"a\\\"b\\\\<img src=x onerror=alert(1)>\",\"state\":\"running\""})
        EXPECT_TRUE(contains(body, want)) << want << "\n" << body;
    // The odd name is a device like the others.
    std::string answer =
        srv.get("/api/v1/readings?device=a%22b%5C%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E&since=0");
    EXPECT_EQ(tt::status_of(answer), 200) << answer;
    EXPECT_TRUE(contains(answer, "[[" + std::to_string(now) + ",5.0]]")) << answer;
}

TEST(HttpServer, LiveClientsHearOfAStaleDeviceAndOfTheRunsEnd) {
    tt::scratch s;
    int64_t now = time(nullptr);
    std::string log = s.path("logs/ttyUSB0-20261220-101500.log");
    // A 1 s period: stale 3 s after the newest reading.
    make_log(s, "ttyUSB0-20261220-101500.log",
             now_line(now - 2, "1.0000") + now_line(now - 1, "1.0000") + now_line(now, "1.0000"));
    server srv(s);
    live_client c(srv.port);
    ASSERT_TRUE(c.wait_for("\"state\":\"running\"")) << c.seen;
    double start = th::now();
    ASSERT_TRUE(c.wait_for("event: state\ndata: {\"name\":\"ttyUSB0\",\"state\":\"stale\""))
        << c.seen;
    EXPECT_GE(th::now() - start, 1.0);
    // Sent when it turned stale, not with the next keep-alive (15 s) that wakes the loop.
    EXPECT_FALSE(contains(c.seen, ": keep-alive")) << c.seen;
    // Back with a reading, then the run's end.
    c.seen.clear();
    tt::append(log, now_line(time(nullptr), "2.0000"));
    ASSERT_TRUE(c.wait_for("event: state\ndata: {\"name\":\"ttyUSB0\",\"state\":\"running\""))
        << c.seen;
    c.seen.clear();
    tt::append(log, "\nExit on communication error\n");
    ASSERT_TRUE(c.wait_for("event: state\ndata: {\"name\":\"ttyUSB0\",\"state\":\"ended\""))
        << c.seen;
    EXPECT_TRUE(contains(tt::body_of(srv.get("/api/v1/devices")), "\"state\":\"ended\"")) << c.seen;
}

// A log held with an exclusive flock, as templog holds its log while it runs: stalled when
// no reading comes for three periods; stopped (on the stream and on /metrics) once the lock is
// let go without an end notice.
TEST(HttpServer, ALoggerThatLetsGoOfItsLogIsStoppedNotStalled) {
    tt::scratch s;
    int64_t now = time(nullptr);
    make_log(s, "ttyUSB0-20261220-101500.log", "");
    std::string log = s.path("logs/ttyUSB0-20261220-101500.log");
    int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    std::string lines =
        now_line(now - 2, "1.0000") + now_line(now - 1, "1.0000") + now_line(now, "1.0000");
    ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    server srv(s);
    live_client c(srv.port);
    ASSERT_TRUE(c.wait_for("\"state\":\"running\"")) << c.seen;
    ASSERT_TRUE(c.wait_for("event: state\ndata: {\"name\":\"ttyUSB0\",\"state\":\"stale\""))
        << c.seen;
    std::string m = tt::body_of(srv.get("/metrics"));
    EXPECT_TRUE(contains(m, "templog_run_stopped{device=\"ttyUSB0\"} 0\n")) << m;
    c.seen.clear();
    close(fd);
    ASSERT_TRUE(c.wait_for("event: state\ndata: {\"name\":\"ttyUSB0\",\"state\":\"stopped\""))
        << c.seen;
    m = tt::body_of(srv.get("/metrics"));
    EXPECT_TRUE(contains(m, "templog_run_stopped{device=\"ttyUSB0\"} 1\n")) << m;
    EXPECT_TRUE(contains(m, "templog_run_ended{device=\"ttyUSB0\"} 0\n")) << m;
    EXPECT_TRUE(contains(tt::body_of(srv.get("/api/v1/devices")), "\"state\":\"stopped\""));
}

// format=csv: every data line of the window, across runs (a compressed one, one without a
// line in the window), in the order of the logs; time as ISO 8601 (UTC) and Unix seconds, an
// empty cell for a missing value; long enough to take many turns of the loop.
TEST(HttpServer, CsvIsEveryLineOfTheWindowAcrossRuns) {
    tt::scratch s;
    const int64_t t0 = 1797000000;  // 2026-12-11T17:20:00Z
    std::string want = "time,unix_time,sensor_0,sensor_1\n";
    const int64_t since = t0 + 7, until = t0 + 20000 + 40000 * 5 - 3;
    auto add = [&](int64_t t, const std::string &v0, const std::string &v1, std::string &text) {
        text += now_line(t, v0, v1);
        if (t < since || t > until) return;
        char iso[32];
        time_t tt = static_cast<time_t>(t);
        struct tm tm;
        gmtime_r(&tt, &tm);
        strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &tm);
        auto cell = [](const std::string &v) { return v == "-300.0000" ? "" : v; };
        want += std::string(iso) + "," + std::to_string(t) + "," + cell(v0) + "," + cell(v1) + "\n";
    };
    std::string first, before, second;
    for (int i = 0; i < 10; ++i) add(t0 + i, i == 8 ? "-300.0000" : "1.2500", "-0.5000", first);
    add(t0 + 10, "-300.0000", "-300.0000", first);
    // A run entirely before the window, named after the first, so that it comes between.
    before = now_line(t0 - 100, "9.0000", "9.0000");
    for (int i = 0; i < 40000; ++i)
        add(t0 + 20000 + i * 5, std::to_string(20 + i % 7) + ".0625", "-12.3456", second);
    make_log(s, "ttyUSB0-20261211-172000.log", first);
    ASSERT_EQ(std::system(("gzip -n " + s.path("logs/ttyUSB0-20261211-172000.log")).c_str()), 0);
    make_log(s, "ttyUSB0-20261211-172500.log", before);
    make_log(s, "ttyUSB0-20261211-230000.log", second);
    server srv(s);
    std::string target =
        "/api/v1/readings?device=ttyUSB0&format=csv&since=" + std::to_string(since) +
        "&until=" + std::to_string(until);
    ASSERT_TRUE(th::wait_until(
        [&] { return contains(tt::body_of(srv.get("/api/v1/devices")), "ttyUSB0"); }, 30));
    std::string answer = srv.get(target);
    ASSERT_EQ(tt::status_of(answer), 200) << answer.substr(0, 400);
    ASSERT_TRUE(contains(answer, "Transfer-Encoding: chunked")) << answer.substr(0, 400);
    std::string got = tt::dechunked(tt::body_of(answer));
    EXPECT_EQ(th::count(got, "\n"), th::count(want, "\n"));
    EXPECT_TRUE(got == want) << got.substr(0, 300) << "\n...\n" << got.substr(got.size() - 200);
}

// The readings of a generated log through /api/v1/readings: every bucket of the reply holds
// the true lowest and highest value of its readings, at their times.
struct api_case {
    const char *what;
    int readings;  // per run
    int runs;      // consecutive per-run files
    int period_s;
    int hole_at;    // a reading index after which 60 s are missing (-1: none)
    int absent_at;  // a reading index of sensor 0 without value (-1: none)
    bool reduced;
    bool compressed = false;  // every run but the last compressed, as the retention leaves them
};

TEST(HttpServer, ReadingsKeepEachBucketsTrueLowestAndHighest) {
    const api_case cases[] = {
        {"a short log: every reading", 1500, 1, 5, -1, -1, false},
        {"a long log: reduced", 6000, 1, 5, -1, -1, true},
        {"reduced, with a hole and an absent value", 6000, 1, 5, 2500, 4000, true},
        {"three runs", 1500, 3, 2, -1, 100, true},
        {"three runs, the earlier two compressed", 1500, 3, 2, -1, 100, true, true},
    };
    for (const auto &c : cases) {
        tt::scratch s;
        const int64_t t0 = 1797000000;
        // Every reading (sensor 0) by time, for the expectations.
        std::map<int64_t, std::string> all;
        int64_t t = t0;
        std::vector<int64_t> holes;
        for (int r = 0; r < c.runs; ++r) {
            std::string text;
            for (int i = 0; i < c.readings; ++i) {
                // A wandering value with spikes at places no bucket rule would guess.
                long v = 200000 + ((i * 7919L + r * 31L) % 1000) - 500;
                if (i % 997 == 13) v += 90000;
                if (i % 389 == 200) v -= 70000;
                char buf[32];
                snprintf(buf, sizeof buf, "%ld.%04ld", v / 10000, v % 10000);
                std::string v0 = i == c.absent_at ? "-300.0000" : buf;
                text += now_line(t, v0, "10.0000");
                if (i != c.absent_at) all[t] = buf;
                t += c.period_s;
                if (i == c.hole_at) t += 60;
            }
            char name[64];
            snprintf(name, sizeof name, "ttyUSB0-20261220-1%05d.log", r);
            make_log(s, name, text);
            if (c.compressed && r + 1 < c.runs) {
                std::string gzip = "gzip -n " + s.path("logs") + "/" + name;
                ASSERT_EQ(std::system(gzip.c_str()), 0);
            }
            t += 100;  // between runs
        }
        server srv(s);
        std::string target = "/api/v1/readings?device=ttyUSB0&since=" + std::to_string(t0) +
                             "&until=" + std::to_string(t);
        std::string body;
        ASSERT_TRUE(th::wait_until(
            [&] {
                body = tt::body_of(srv.get(target));
                return contains(body, "\"sensors\"");
            },
            30))
            << c.what;
        json answer = json::parse(body, nullptr, false);
        ASSERT_FALSE(answer.is_discarded()) << c.what << ": " << body.substr(0, 600);
        int64_t bucket = answer.at("bucket_s");
        EXPECT_EQ(bucket > 0, c.reduced) << c.what;
        EXPECT_TRUE(contains(body, "\"period_s\":" + std::to_string(c.period_s) + ".0,")) << c.what;
        // Sensor 0's points, in order.
        std::vector<std::pair<int64_t, json>> points;
        for (const json &p : answer.at("sensors").at(0)) points.emplace_back(p.at(0), p.at(1));
        ASSERT_FALSE(points.empty()) << c.what;
        EXPECT_TRUE(std::is_sorted(points.begin(), points.end(), [](auto &a, auto &b) {
            return a.first < b.first;
        })) << c.what;
        EXPECT_LE(points.size(), 4500u) << c.what;
        size_t nulls = 0;
        std::map<int64_t, double> got;
        for (const auto &[pt, pv] : points) {
            if (pv.is_null()) {
                ++nulls;
                continue;
            }
            got[pt] = pv.get<double>();
            // The very double of the log's text: no decimal lost on the way.
            EXPECT_EQ(got[pt], std::stod(all[pt])) << c.what << " at " << pt << ": " << pv;
        }
        size_t expected_nulls = (c.runs - 1) + (c.hole_at >= 0) + (c.absent_at >= 0) * c.runs;
        EXPECT_EQ(nulls, expected_nulls) << c.what;
        if (!c.reduced) {
            EXPECT_EQ(got.size(), all.size()) << c.what;
            continue;
        }
        // Per bucket: its lowest and highest reading are among the points.
        std::map<int64_t, std::pair<double, double>> extremes;
        for (const auto &[rt, rv] : all) {
            auto &e = extremes.try_emplace((rt - t0) / bucket, 1e9, -1e9).first->second;
            e.first = std::min(e.first, std::stod(rv));
            e.second = std::max(e.second, std::stod(rv));
        }
        std::map<int64_t, std::pair<double, double>> kept;
        for (const auto &[pt, pv] : got) {
            auto &e = kept.try_emplace((pt - t0) / bucket, 1e9, -1e9).first->second;
            e.first = std::min(e.first, pv);
            e.second = std::max(e.second, pv);
        }
        EXPECT_EQ(kept, extremes) << c.what;
        if (!c.compressed) continue;
        // A window before every run leaves the compressed runs out, and takes nothing from the
        // next request that covers them.
        std::string before = tt::body_of(srv.get("/api/v1/readings?device=ttyUSB0&since=" +
                                                 std::to_string(t0 - 1000) + "&until=" +
                                                 std::to_string(t0 - 1)));
        EXPECT_TRUE(contains(before, "\"sensors\":[[],[]]")) << before;
        EXPECT_EQ(tt::body_of(srv.get(target)), body) << c.what;
    }
}

// The loop's own record of its longest pass, from /metrics (-1 when it is not there).
double loop_longest_pass_s(const server &srv) {
    const std::string name = "\ntemplog_export_loop_longest_pass_seconds ";
    std::string m = tt::body_of(srv.get("/metrics"));
    size_t at = m.find(name);
    return at == std::string::npos ? -1 : std::stod(m.substr(at + name.size()));
}

// A download read as it comes and let go, for one that is too long to keep: its status (0 if
// none came), whether it ended within `timeout_s` (the connection closed after the chunked
// body's last chunk) and its last bytes.
struct download {
    int status = 0;
    bool whole = false;
    std::string tail;
};
download download_of(int port, const std::string &target, double timeout_s) {
    download d;
    int fd = tt::connect_to(port);
    if (fd < 0) return d;
    tt::send_all(fd, tt::get_request(target));
    std::string head;
    double until = th::now() + timeout_s;
    for (;;) {
        double left = until - th::now();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) break;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            d.whole =
                n == 0 && d.tail.size() >= 7 && d.tail.substr(d.tail.size() - 7) == "\r\n0\r\n\r\n";
            break;
        }
        if (head.size() < 16) head.append(buf, static_cast<size_t>(std::min<ssize_t>(n, 16)));
        d.tail.append(buf, static_cast<size_t>(n));
        if (d.tail.size() > 4096) d.tail.erase(0, d.tail.size() - 4096);
    }
    close(fd);
    d.status = tt::status_of(head);
    return d;
}

// Clients looping over the longest window a page asks for, as JSON and as a CSV download at
// full resolution: the history is read beside the loop, never in it, so that the textfile and
// the other requests keep their pace.
TEST(HttpServer, LongHistoryRequestsNeverHoldTheLoop) {
    const struct {
        const char *what;
        const char *format;
        int clients;
    } cases[] = {{"JSON", "", 16}, {"CSV", "&format=csv", 4}};
    for (const auto &c : cases) {
        tt::scratch s;
        const int64_t now = time(nullptr), days = 400, period = 5;
        const std::string logs = s.mkdir("logs");
        {
            // 400 days of 5 s readings (about 200 MB) in an older run of the device.
            FILE *f = fopen((logs + "/ttyUSB0-20251116-101500.log").c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::string chunk;
            for (int64_t t = now - days * 86400, i = 0; t < now - 60; t += period, ++i) {
                char line[64];
                int n = snprintf(line, sizeof line, "%lld\t%lld.%04lld\t-300.0000\n",
                                 static_cast<long long>(t), 15 + static_cast<long long>(i % 10),
                                 static_cast<long long>(i % 10000));
                chunk.append(line, static_cast<size_t>(n));
                if (chunk.size() > (1 << 20)) {
                    ASSERT_EQ(fwrite(chunk.data(), 1, chunk.size(), f), chunk.size());
                    chunk.clear();
                }
            }
            ASSERT_EQ(fwrite(chunk.data(), 1, chunk.size(), f), chunk.size());
            ASSERT_EQ(fclose(f), 0);
        }
        const std::string newest = logs + "/ttyUSB0-20261220-101500.log";
        th::write_file(newest, now_line(now - 5, "21.0000"));
        const std::string prom = s.mkdir("prom");
        server srv(s, {"--textfile", prom});
        const std::string textfile = prom + "/templog-ttyUSB0.prom";
        ASSERT_TRUE(
            th::wait_until([&] { return contains(th::read_file(textfile), "21.0000"); }, 30));

        std::atomic<bool> stop{false};
        std::atomic<int> answered{0}, other{0}, tries{0};
        const std::string target =
            "/api/v1/readings?device=ttyUSB0&since=" + std::to_string(now - days * 86400) +
            "&until=" + std::to_string(now) + c.format;
        std::vector<std::thread> clients;
        for (int i = 0; i < c.clients; ++i)
            clients.emplace_back([&] {
                // Each gives up after a few seconds and asks again, as a page reloaded would.
                while (!stop) {
                    int status = download_of(srv.port, target, 3).status;
                    if (status == 200) ++answered;
                    if (status == 503) usleep(20000);
                    if (status != 200 && status != 503 && status != 0) ++other;
                    ++tries;
                }
            });
        // The flood under way: every client has asked at least once.
        EXPECT_TRUE(th::wait_until([&] { return tries >= c.clients; }, 60)) << c.what;
        // Each new line reaches the textfile, then /api/v1/devices, while the flood goes on.
        for (int k = 0; k < 10; ++k) {
            std::string v = std::to_string(30 + k) + ".1234";
            tt::append(newest, now_line(time(nullptr), v));
            EXPECT_TRUE(th::wait_until(
                [&] { return contains(th::read_file(textfile), "} " + v + "\n"); }, 30))
                << c.what << " " << v;
            std::string devices;
            EXPECT_TRUE(th::wait_until(
                [&] {
                    devices = srv.get("/api/v1/devices");
                    return contains(devices, "[" + v + ",null]");
                },
                30))
                << c.what << " " << devices;
            usleep(300000);  // the next line a while later, the flood going on meanwhile
        }
        stop = true;
        for (auto &t : clients) t.join();
        EXPECT_EQ(other, 0) << c.what;
        const double longest_pass = loop_longest_pass_s(srv);
        EXPECT_GE(longest_pass, 0) << "no templog_export_loop_longest_pass_seconds on /metrics";
        // The clients gone, their work is let go, and a long window is answered whole.
        const double asked = th::now();
        if (c.format[0]) {
            download d = download_of(srv.port, target, 180);
            EXPECT_EQ(d.status, 200) << c.what;
            EXPECT_TRUE(d.whole) << c.what
                                 << d.tail.substr(d.tail.size() -
                                                  std::min<size_t>(200, d.tail.size()));
            EXPECT_TRUE(contains(d.tail, ",21.0000,\n\r\n0\r\n\r\n")) << c.what;
        } else {
            std::string answer = tt::exchange(srv.port, tt::get_request(target), 180);
            EXPECT_EQ(tt::status_of(answer), 200) << answer.substr(0, 300);
            EXPECT_TRUE(contains(answer, ",\"bucket_s\":34560,\"period_s\":5.0,"))
                << answer.substr(0, 300);
        }
        const double one_answer = th::now() - asked;
        // The loop's own record against one long answer of the same run, on the same machine:
        // a loop that read a history itself would have held a pass at least that long.
        EXPECT_LT(longest_pass, one_answer / 2)
            << c.what << ": a pass of the loop took " << longest_pass
            << " s, one long answer " << one_answer << " s";
        fprintf(stderr,
                "%s: longest pass of the loop %.3f s, one long answer %.3f s, %d long "
                "answers\n",
                c.what, longest_pass, one_answer, answered.load());
    }
}

TEST(HttpServer, ReadingsOfAFileInputAndOfANamedDevice) {
    tt::scratch s;
    make_log(s, "freezer.log", now_line(100, "-18.5000") + now_line(105, "-18.2500"));
    make_log(s, "ttyUSB0-20261220-101500.log", now_line(200, "1.0000"));
    make_log(s, "ttyUSB1-20261220-101500.log", now_line(300, "2.0000"));
    struct {
        std::vector<std::string> args;
        std::string device, points, absent_device;
    } cases[] = {
        {{"--listen", "", "logs/freezer.log"},
         "freezer",
         "[[100,-18.5],[105,-18.25]]",
         "ttyUSB0"},
        {{"--listen", "", "--device", "box", "logs/freezer.log"},
         "box",
         "[[100,-18.5],[105,-18.25]]",
         "freezer"},
        {{"--listen", "", "--device", "ttyUSB1", "logs"}, "ttyUSB1", "[[300,2.0]]", "ttyUSB0"},
        // The service's friendly name: ttyUSB1's runs, shown as "lab".
        {{"--listen", "", "--run-files", "ttyUSB1", "--device", "lab", "logs"},
         "lab",
         "[[300,2.0]]",
         "ttyUSB1"},
    };
    for (auto &c : cases) {
        int port = tt::free_port();
        c.args[1] = "127.0.0.1:" + std::to_string(port);
        for (auto &a : c.args)
            if (a.rfind("logs", 0) == 0) a = s.path(a);
        tt::exporter_run ex(c.args, s.dir, "ex-" + c.device);
        ASSERT_TRUE(th::wait_until([&] { return contains(ex.err(), "following"); }, 30))
            << ex.err();
        std::string answer = tt::exchange(
            port, tt::get_request("/api/v1/readings?since=0&until=1000&device=" + c.device));
        EXPECT_TRUE(contains(answer, "\"sensors\":[" + c.points + ",[]]")) << answer;
        EXPECT_EQ(tt::status_of(tt::exchange(
                      port, tt::get_request("/api/v1/readings?device=" + c.absent_device))),
                  404);
    }
}

TEST(HttpServer, MetricsPassPromtoolWithEveryDeviceAndTheExportersCounts) {
    tt::scratch s;
    int64_t now = time(nullptr);
    make_log(s, "ttyUSB0-20261220-101500.log",
             now_line(now - 5, "21.5085") + "not a reading\n" + now_line(now, "21.6000"));
    make_log(s, "ttyACM0-20261220-101500.log", now_line(now, "-3.2500", "4.0000"));
    std::string prom = s.mkdir("textfile");
    server srv(s, {"--textfile", prom, "--limit", "ttyUSB0:0=-30..8", "--limit", "ttyACM0:1=..5",
                   "--sensor-name", "ttyACM0:1=Room \"east\""});
    std::string body;
    ASSERT_TRUE(th::wait_until(
        [&] {
            body = tt::body_of(srv.get("/metrics"));
            return contains(body, "templog_export_lines_read_total 4\n");
        },
        30))
        << body;
    for (const char *want : {
             "templog_temperature_celsius{device=\"ttyACM0\",sensor=\"0\"} -3.2500\n",
             "templog_temperature_celsius{device=\"ttyACM0\",sensor=\"1\"} 4.0000\n",
             "templog_temperature_celsius{device=\"ttyUSB0\",sensor=\"0\"} 21.6000\n",
             "templog_skipped_lines_total{device=\"ttyUSB0\"} 1\n",
             "templog_export_lines_skipped_total 1\n",
             "templog_export_sink_failures_total{sink=\"textfile\"} 0\n",
             "templog_export_live_clients 0\n",
             "templog_limit_low_celsius{device=\"ttyUSB0\",sensor=\"0\"} -30\n",
             "templog_limit_high_celsius{device=\"ttyACM0\",sensor=\"1\"} 5\n",
             "templog_limit_high_celsius{device=\"ttyUSB0\",sensor=\"0\"} 8\n",
             "templog_sensor_info{device=\"ttyACM0\",sensor=\"1\",name=\"Room \\\"east\\\"\"} 1\n",
             "templog_poll_period_seconds{device=\"ttyUSB0\"} 5\n",
             "templog_export_build_info{version=\"",
             "# TYPE process_cpu_seconds_total counter\n",
             "# TYPE process_resident_memory_bytes gauge\n",
             "# TYPE process_open_fds gauge\n",
             "# TYPE process_max_fds gauge\n",
             "# TYPE process_start_time_seconds gauge\n",
         })
        EXPECT_TRUE(contains(body, want)) << want << "\n" << body;
    EXPECT_EQ(th::count(body, "# TYPE templog_temperature_celsius gauge\n"), 1u) << body;
    EXPECT_EQ(th::count(body, "# TYPE templog_limit_high_celsius gauge\n"), 1u) << body;
    // The process's own figures, as /proc tells them to the test.
    auto value = [&](const std::string &name) {
        size_t at = body.find("\n" + name + " ");
        return at == std::string::npos ? -1.0 : std::stod(body.substr(at + name.size() + 2));
    };
    EXPECT_GT(value("process_resident_memory_bytes"), 1e5);
    EXPECT_GT(value("process_open_fds"), 3);  // the standard streams, the listener, inotify
    EXPECT_GE(value("process_cpu_seconds_total"), 0);
    EXPECT_NEAR(value("process_start_time_seconds"), static_cast<double>(time(nullptr)), 120);
    // The textfile has the period and the limits, not the process's figures.
    std::string file = th::read_file(prom + "/templog-ttyUSB0.prom");
    EXPECT_TRUE(contains(file, "templog_limit_high_celsius{device=\"ttyUSB0\",sensor=\"0\"} 8\n"))
        << file;
    EXPECT_TRUE(contains(file, "templog_poll_period_seconds{device=\"ttyUSB0\"} 5\n")) << file;
    EXPECT_FALSE(contains(file, "process_")) << file;
    th::write_file(s.path("metrics.txt"), body);
    std::string cmd = "promtool check metrics < " + s.path("metrics.txt") + " > " +
                      s.path("promtool.out") + " 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0) << th::read_file(s.path("promtool.out")) << body;
    EXPECT_EQ(th::read_file(s.path("promtool.out")), "");
}

// A reading's four decimals, read back from the devices, the history and the live events as
// the very double of the log's text (JSON may shorten 21.5000 to 21.5, never lose a digit).
TEST(HttpServer, ReadingsKeepTheirFourDecimals) {
    const std::vector<std::array<std::string, 2>> values = {
        {"21.5085", "-0.0001"}, {"99.9999", "-40.1230"}, {"0.1000", "-55.0000"}};
    tt::scratch s;
    int64_t t0 = time(nullptr) - 10;
    std::string log = s.path("logs/ttyUSB0-20261220-101500.log");
    make_log(s, "ttyUSB0-20261220-101500.log", "");
    server srv(s);
    live_client stream(srv.port);
    ASSERT_TRUE(stream.wait_for("event: state\n")) << stream.seen;
    for (size_t i = 0; i < values.size(); ++i)
        tt::append(log, now_line(t0 + static_cast<int64_t>(i), values[i][0], values[i][1]));
    int64_t last = t0 + static_cast<int64_t>(values.size()) - 1;
    // A reading's values as the log's text gives them, against those the API gave.
    auto check = [&](const std::string &where, size_t i, const json &got) {
        ASSERT_TRUE(got.is_array() && got.size() == 2) << where << ": " << got;
        for (int k = 0; k < 2; ++k) {
            ASSERT_TRUE(got[k].is_number()) << where << ": " << got;
            EXPECT_EQ(got[k].get<double>(), std::stod(values[i][k]))
                << where << ", " << values[i][k] << " came back as " << got[k];
        }
    };
    // The live events, one per reading.
    ASSERT_TRUE(stream.wait_for("\"time\":" + std::to_string(last) + ",")) << stream.seen;
    std::string events = tt::dechunked(tt::body_of(stream.seen));
    std::vector<bool> heard(values.size());
    for (const auto &l : th::lines_of(events)) {
        if (l.rfind("data: ", 0) != 0) continue;
        json e = json::parse(l.substr(6), nullptr, false);
        ASSERT_FALSE(e.is_discarded()) << l;
        if (!e.contains("device")) continue;  // a state event
        auto i = static_cast<size_t>(e.at("time").get<int64_t>() - t0);
        ASSERT_LT(i, values.size()) << l;
        check("event", i, e.at("values"));
        heard[i] = true;
    }
    for (size_t i = 0; i < values.size(); ++i) EXPECT_TRUE(heard[i]) << i << "\n" << events;
    // The newest reading of the device.
    json devices = json::parse(tt::body_of(srv.get("/api/v1/devices")), nullptr, false);
    ASSERT_FALSE(devices.is_discarded());
    check("devices", values.size() - 1, devices.at("devices").at(0).at("last").at("values"));
    // The history: each sensor's [time, value] points.
    json history = json::parse(
        tt::body_of(srv.get("/api/v1/readings?device=ttyUSB0&since=" + std::to_string(t0))),
        nullptr, false);
    ASSERT_FALSE(history.is_discarded());
    const json &series = history.at("sensors");
    ASSERT_EQ(series.size(), 2u) << history;
    for (size_t i = 0; i < values.size(); ++i) {
        ASSERT_GT(series[0].size(), i) << history;
        ASSERT_GT(series[1].size(), i) << history;
        EXPECT_EQ(series[0][i][0], t0 + static_cast<int64_t>(i)) << history;
        check("history", i, json::array({series[0][i][1], series[1][i][1]}));
    }
}

// What the page draws beside each device: its sensors' names and limits, null where none.
// A new run's poll period is its own: the intervals of the run before say nothing of it. The
// page, /metrics and the textfile read the one estimate, and agree.
TEST(HttpServer, ThePeriodStartsAfreshWithANewRunAndEveryOneShowsTheSame) {
    tt::scratch s;
    int64_t now = time(nullptr);
    std::string first;
    for (int i = 6; i >= 1; --i) first += now_line(now - 1000 - 60 * i, "1.0000");
    make_log(s, "ttyUSB0-20261220-101500.log", first);
    std::string prom = s.mkdir("textfile");
    server srv(s, {"--textfile", prom});
    std::string m;
    ASSERT_TRUE(th::wait_until(
        [&] {
            m = tt::body_of(srv.get("/metrics"));
            return contains(m, "templog_poll_period_seconds{device=\"ttyUSB0\"} 60\n");
        },
        30))
        << m;
    make_log(s, "ttyUSB0-20261220-111500.log",
             now_line(now - 10, "2.0000") + now_line(now - 5, "2.0000") + now_line(now, "2.0000"));
    ASSERT_TRUE(th::wait_until(
        [&] {
            m = tt::body_of(srv.get("/metrics"));
            return contains(m, "templog_last_reading_timestamp_seconds{device=\"ttyUSB0\"} " +
                                   std::to_string(now) + "\n");
        },
        30))
        << m;
    EXPECT_TRUE(contains(m, "templog_poll_period_seconds{device=\"ttyUSB0\"} 5\n")) << m;
    std::string devices = tt::body_of(srv.get("/api/v1/devices"));
    EXPECT_TRUE(contains(devices, "\"period_s\":5.0,")) << devices;
    EXPECT_TRUE(contains(devices, "\"run_start\":" + std::to_string(now - 10) + ",")) << devices;
    std::string file;
    EXPECT_TRUE(th::wait_until(
        [&] {
            file = th::read_file(prom + "/templog-ttyUSB0.prom");
            return contains(file, "templog_poll_period_seconds{device=\"ttyUSB0\"} 5\n");
        },
        30))
        << file;
}

// Each sink's failed hand-overs are counted under its own name: a textfile that cannot be
// written, a broker that cannot be reached, an InfluxDB that cannot be reached.
TEST(HttpServer, EachSinksFailuresReachMetricsUnderItsOwnName) {
    struct failure_case {
        const char *sink;
        std::function<std::vector<std::string>(const tt::scratch &)> args;
    };
    const failure_case cases[] = {
        {"textfile", [](const tt::scratch &s) {
             return std::vector<std::string>{"--textfile", s.path("no-such-folder")};
         }},
        {"mqtt", [](const tt::scratch &) {
             return std::vector<std::string>{"--mqtt",
                                             "127.0.0.1:" + std::to_string(tt::free_port())};
         }},
        {"influx-url", [](const tt::scratch &) {
             return std::vector<std::string>{
                 "--influx-url",
                 "http://127.0.0.1:" + std::to_string(tt::free_port()) + "/write?db=t"};
         }},
    };
    for (const auto &c : cases) {
        tt::scratch s;
        int64_t now = time(nullptr);
        make_log(s, "ttyUSB0-20261220-101500.log",
                 now_line(now - 5, "1.0000") + now_line(now, "1.0000"));
        server srv(s, c.args(s));
        std::string label = std::string("templog_export_sink_failures_total{sink=\"") + c.sink +
                            "\"} ";
        std::string m;
        EXPECT_TRUE(th::wait_until(
            [&] {
                m = tt::body_of(srv.get("/metrics"));
                size_t at = m.find(label);
                return at != std::string::npos && m.compare(at + label.size(), 2, "0\n") != 0;
            },
            30))
            << c.sink << "\n" << m;
        // The server itself failed no client.
        EXPECT_TRUE(contains(m, "templog_export_sink_failures_total{sink=\"http\"} 0\n"))
            << c.sink << "\n" << m;
    }
}

TEST(HttpServer, DevicesCarrySensorNamesAndLimits) {
    tt::scratch s;
    int64_t now = time(nullptr);
    make_log(s, "ttyUSB0-20261220-101500.log", now_line(now, "-18.5000", "21.5000"));
    make_log(s, "ttyACM0-20261220-101500.log", now_line(now, "4.0000"));
    server srv(s, {"--limit", "ttyUSB0:0=-30..-15", "--limit", "ttyUSB0:1=15..", "--sensor-name",
                   "ttyUSB0:0=Freezer", "--sensor-name", "ttyUSB0:1=Room \"east\""});
    std::string body;
    ASSERT_TRUE(th::wait_until(
        [&] {
            body = tt::body_of(srv.get("/api/v1/devices"));
            return contains(body, "ttyACM0") && contains(body, "ttyUSB0");
        },
        30))
        << body;
    auto v = json::parse(body, nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << body;
    const json &devices = v.at("devices");
    ASSERT_EQ(devices.size(), 2u) << body;
    const json &acm = devices[0], &usb = devices[1];  // in the order of their names
    EXPECT_EQ(acm.at("name"), "ttyACM0");
    EXPECT_TRUE(acm.at("sensor_names").at(0).is_null());
    EXPECT_TRUE(acm.at("limits").at(1).is_null());
    EXPECT_EQ(usb.at("sensor_names").at(0), "Freezer");
    EXPECT_EQ(usb.at("sensor_names").at(1), "Room \"east\"");
    const json &freezer = usb.at("limits").at(0), &room = usb.at("limits").at(1);
    EXPECT_EQ(freezer.at("low"), -30);
    EXPECT_EQ(freezer.at("high"), -15);
    EXPECT_EQ(room.at("low"), 15);
    EXPECT_TRUE(room.at("high").is_null());
}

TEST(HttpServer, ListenAddressesAreChecked) {
    tt::scratch s;
    make_log(s, "ttyUSB0.log", "");
    for (const char *bad : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "localhost:80",
                            "::1:9720", "[::1]", "1.2.3:80", ":9720"}) {
        tt::exporter_run ex({"--listen", bad, s.path("logs")}, s.dir);
        EXPECT_EQ(ex.wait(20), 2) << bad;
        EXPECT_TRUE(contains(ex.err(), "not an address to listen on")) << ex.err();
    }
    // A port taken: a clear message, status 1.
    server first(s);
    tt::exporter_run second({"--listen", "127.0.0.1:" + std::to_string(first.port), s.path("logs")},
                            s.dir, "second");
    EXPECT_EQ(second.wait(20), 1);
    EXPECT_TRUE(contains(second.err(), "cannot listen on 127.0.0.1:" + std::to_string(first.port)))
        << second.err();
    // IPv6 loopback, where the machine has it.
    int port = tt::free_port();
    tt::exporter_run v6({"--listen", "[::1]:" + std::to_string(port), s.path("logs")}, s.dir, "v6");
    EXPECT_TRUE(th::wait_until(
        [&] {
            return contains(v6.err(), "listening on http://[::1]:") ||
                   contains(v6.err(), "cannot listen");
        },
        start_bound_s))
        << v6.err();
    if (!contains(v6.err(), "listening on")) return;
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    a6.sin6_addr = in6addr_loopback;
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a6), sizeof a6), 0);
    tt::send_all(fd, tt::get_request("/metrics"));
    std::string answer = tt::read_to_close(fd, 30);
    close(fd);
    EXPECT_EQ(tt::status_of(answer), 200) << answer;
    // Only there: not on 127.0.0.1.
    EXPECT_EQ(tt::connect_to(port), -1);
}

// The CPU time (user and system, in seconds) the process `pid` has taken so far.
double cpu_seconds(pid_t pid) {
    std::string stat = th::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    double ticks = 0;
    for (int k = 3; fields >> field && k <= 15; ++k)
        if (k == 14 || k == 15) ticks += std::stod(field);  // utime, stime
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// An exporter with nothing to do waits in its poll, whatever its sinks: the HTTP server with a
// live client, InfluxDB and MQTT whose servers are not there (backing off), the textfile. A
// loop that services a sink at once again after each pass takes a whole core for as long as it
// runs, also beside other work, where a waiting one takes next to nothing.
TEST(HttpServer, AnIdleExporterWaitsWithEverySinkOn) {
    tt::scratch s;
    int64_t now = time(nullptr);
    make_log(s, "ttyUSB0-20261220-101500.log", now_line(now - 5, "21.5085") + now_line(now, "21.6000"));
    std::string prom = s.path("prom");
    ::mkdir(prom.c_str(), 0700);
    int closed = tt::free_port();
    server srv(s, {"--textfile", prom, "--influx-url",
                   "http://127.0.0.1:" + std::to_string(closed) + "/write?db=x", "--mqtt",
                   "127.0.0.1:" + std::to_string(closed)});
    ASSERT_TRUE(srv.ex);
    live_client live(srv.port);
    ASSERT_TRUE(live.wait_for("ttyUSB0")) << live.seen << srv.ex->err();
    // Settled: the first connection attempts made and failed.
    ASSERT_TRUE(th::wait_until([&] { return contains(srv.ex->err(), "MQTT"); }, 30))
        << srv.ex->err();
    const pid_t pid = srv.ex->child.pid;
    const double before = cpu_seconds(pid);
    const double start = tx::monotonic_s();
    ASSERT_GE(before, 0);
    // Five seconds of the wall clock, measured: a spinning loop gets a share of a core even on
    // a machine four times over-booked (more than a second in five), a waiting one a few
    // milliseconds.
    while (tx::monotonic_s() - start < 5) usleep(100000);
    const double spent = cpu_seconds(pid) - before;
    EXPECT_LT(spent, 0.5) << spent << " s of CPU in " << tx::monotonic_s() - start
                          << " s of waiting\n"
                          << srv.ex->err();
}

}  // namespace
