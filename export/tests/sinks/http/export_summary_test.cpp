// The summary of every device for the page's first view: the sparkline's sampling of the runs
// (called directly, over files of the test), the bound on its size, and /api/v1/summary with
// the live stream that then sends changes only, from a templog-export on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>

#include "export.h"
#include "http_client.h"
#include "scratch.h"

namespace {

using json = nlohmann::ordered_json;

bool contains(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

std::string line(int64_t t, const std::string &v0, const std::string &v1 = "-300.0000") {
    return std::to_string(t) + "\t" + v0 + "\t" + v1 + "\n";
}

// A run of readings every `period` s in [from, to], sensor 0 at 20 + minutes since `from`
// (to four decimals), sensor 1 absent; readings inside `hole` (from its first to its second
// time) left out.
std::string readings(int64_t from, int64_t to, int64_t period,
                     std::pair<int64_t, int64_t> hole = {0, -1}) {
    std::string out;
    for (int64_t t = from; t <= to; t += period) {
        if (t >= hole.first && t <= hole.second) continue;
        out += line(t, std::to_string(20 + (t - from) / 60) + ".0000");
    }
    return out;
}

struct spark_case {
    const char *what;
    std::vector<std::string> files;  // their texts, oldest first
    int points;
    const char *sensor0;  // the values as JSON
    const char *sensor1;
};

constexpr int64_t t0 = 1'800'000'000;  // the window's start: [t0, t0 + 599], ten minutes

TEST(Sparkline, EachStepIsItsFirstReadingAndAStepWithoutOneIsNull) {
    const spark_case cases[] = {
        {"a reading every 5 s: each minute's first",
         {readings(t0, t0 + 599, 5)},
         10,
         "[20.0,21.0,22.0,23.0,24.0,25.0,26.0,27.0,28.0,29.0]",
         "[null,null,null,null,null,null,null,null,null,null]"},
        {"minutes 3 and 4 without a reading: null, the line broken there",
         {readings(t0, t0 + 599, 5, {t0 + 180, t0 + 299})},
         10,
         "[20.0,21.0,22.0,null,null,25.0,26.0,27.0,28.0,29.0]",
         "[null,null,null,null,null,null,null,null,null,null]"},
        {"readings before the window are not taken; the run starts late",
         {readings(t0 - 3600, t0 + 239, 5, {t0 - 3000, t0 + 119})},
         5,
         "[null,82.0,null,null,null]",
         "[null,null,null,null,null]"},
        {"two runs, one after the other, one picture",
         {readings(t0, t0 + 299, 10), readings(t0 + 300, t0 + 599, 10)},
         2,
         "[20.0,20.0]",
         "[null,null]"},
        {"a step's first reading in the older run wins",
         {line(t0 + 10, "1.0000", "2.5000"), line(t0 + 5, "3.0000", "4.2549")},
         1,
         "[1.0]",
         "[2.5]"},
        {"to a hundredth of a degree", {line(t0, "21.2549", "-5.1251")}, 1, "[21.25]", "[-5.13]"},
        {"a line that is not a reading is passed over",
         {"garbage\n" + line(t0 + 1, "7.0000") + "Exit on communication error\n"},
         1,
         "[7.0]",
         "[null]"},
        {"an empty file: nothing", {""}, 3, "[null,null,null]", "[null,null,null]"},
    };
    for (const auto &c : cases) {
        tt::scratch s;
        std::vector<std::string> paths;
        for (size_t i = 0; i < c.files.size(); ++i) {
            paths.push_back(s.path("dev-2026122" + std::to_string(i) + "-101500.log"));
            th::write_file(paths.back(), c.files[i]);
        }
        json got = json::parse(tx::sparkline(paths, t0, t0 + 599, c.points, nullptr).dump());
        ASSERT_EQ(got.size(), 2u) << c.what;
        EXPECT_EQ(got[0].dump(), c.sensor0) << c.what;
        EXPECT_EQ(got[1].dump(), c.sensor1) << c.what;
    }
}

// A long run is sampled, not read: a step's first reading is found by bisection, whatever
// lies between the steps (a line without end, NUL bytes a power cut left).
TEST(Sparkline, ADayOfReadingsIsSampledByBisectionThroughDamage) {
    tt::scratch s;
    std::string path = s.path("dev-20261220-101500.log");
    const int64_t day = 86400;
    std::string text = readings(t0, t0 + day / 2 - 1, 1);
    text += std::string(5000, '\0') + "123";  // damage, then the run goes on
    text += "\n" + readings(t0 + day / 2, t0 + day - 1, 1);
    th::write_file(path, text);
    json got = json::parse(tx::sparkline({path}, t0, t0 + day - 1, 4, nullptr).dump());
    // Each half counts its minutes from its own start.
    EXPECT_EQ(got[0].dump(), "[20.0,380.0,20.0,380.0]");
}

TEST(Summary, PointsPerDeviceKeepTheWholeBounded) {
    const struct {
        size_t devices;
        int points;
    } cases[] = {{0, 60},    {1, 60},     {1000, 60},  {2000, 60},   {2001, 59},
                 {4000, 30}, {10000, 12}, {120000, 1}, {10000000, 1}};
    for (const auto &c : cases) EXPECT_EQ(tx::summary_points(c.devices), c.points) << c.devices;
}

// The answer written a block at a time: each block about summary_block_bytes at most (one
// device's entry past it), the blocks together the whole answer, with every device in order.
TEST(Summary, TheAnswerIsWrittenInBoundedBlocksThatMakeTheWhole) {
    tt::scratch s;
    std::string logs = s.mkdir("logs");
    const int64_t until = t0 + 3599;
    th::write_file(logs + "/dev-20261220-101500.log", readings(t0, until, 5));
    std::vector<tx::input> inputs(1);
    inputs[0].path = logs;
    inputs[0].folder = true;
    for (size_t n : {0, 1, 2, 1500}) {
        std::vector<json> devices;
        std::vector<std::string> files;
        for (size_t i = 0; i < n; ++i) {
            devices.push_back({{"name", "device" + std::to_string(i)}, {"state", "running"}});
            files.push_back(i % 2 ? "none" : "dev");
        }
        json head = {{"host", "lab-pc"}, {"spark_points", tx::summary_points(n)}};
        tx::summary_writer w(head, devices, files, "", inputs, t0, until);
        std::string whole;
        size_t blocks = 0;
        while (!w.finished() && blocks < 1000) {
            std::string block = w.next(nullptr);
            EXPECT_LE(block.size(), tx::summary_block_bytes + 2000) << n;
            whole += block;
            ++blocks;
        }
        ASSERT_TRUE(w.finished()) << n;
        EXPECT_TRUE(w.next(nullptr).empty()) << n;
        json got = json::parse(whole);
        EXPECT_EQ(got["host"], "lab-pc");
        ASSERT_EQ(got["devices"].size(), n);
        for (size_t i = 0; i < n; ++i) {
            const json &d = got["devices"][i];
            EXPECT_EQ(d["name"], "device" + std::to_string(i));
            EXPECT_EQ(d["state"], "running");
            // The followed device's hour, a minute a step; the other has no run.
            EXPECT_EQ(d["spark"][0][0], i % 2 ? json(nullptr) : json(20.0)) << d.dump();
            EXPECT_EQ(d["spark"][0].size(), 60u);
        }
        // 1,500 devices of some 700 bytes each: more than one block.
        if (n == 1500) {
            EXPECT_GT(blocks, 10u);
        }
    }
    // Stopped: the answer is cut short, never said to be whole.
    std::atomic<bool> stop{true};
    tx::summary_writer w({{"host", "x"}}, {{{"name", "a"}}}, {"dev"}, "", inputs, t0, until);
    w.next(&stop);
    EXPECT_FALSE(w.finished());
}

// ---- /api/v1/summary and /events?only=changes from templog-export ----

constexpr double start_bound_s = 30;

struct server {
    int port = tt::free_port();
    std::optional<tt::exporter_run> ex;
    server(const tt::scratch &s, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(port), "--host",
                                         "lab-pc"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(s.path("logs"));
        ex.emplace(args, s.dir, "export-" + std::to_string(port));
        EXPECT_TRUE(
            th::wait_until([&] { return contains(ex->err(), "listening on"); }, start_bound_s))
            << ex->err();
    }
    std::string get(const std::string &target) const {
        return tt::exchange(port, tt::get_request(target));
    }
};

TEST(Summary, EveryDevicesStateCountsAndSparklineInOneAnswer) {
    tt::scratch s;
    std::string logs = s.mkdir("logs");
    int64_t now = time(nullptr);
    th::write_file(logs + "/run0-20261220-101500.log", readings(now - 3599, now, 5));
    th::write_file(logs + "/run1-20261220-101500.log", readings(now - 3599, now, 5));
    th::write_file(logs + "/gone-20261220-101500.log",
                   readings(now - 3599, now - 600, 5) + "Exit on communication error\n");
    th::write_file(logs + "/quiet-20261220-101500.log", readings(now - 3599, now - 900, 5));
    th::write_file(logs + "/new-20261220-101500.log", "");
    server srv(s, {"--limit", "run1:0=..10"});
    json body;
    ASSERT_TRUE(th::wait_until(
        [&] {
            std::string answer = srv.get("/api/v1/summary?window=1h");
            if (tt::status_of(answer) != 200) return false;
            // Streamed, written out as the worker samples the devices.
            EXPECT_TRUE(contains(answer, "Transfer-Encoding: chunked")) << answer.substr(0, 400);
            body = json::parse(tt::dechunked(tt::body_of(answer)));
            return body["devices"].size() == 5 && body["counts"]["running"] == 2;
        },
        start_bound_s))
        << body.dump();
    EXPECT_EQ(body["host"], "lab-pc");
    EXPECT_EQ(body["counts"].dump(),
              R"({"running":2,"stale":1,"stopped":0,"ended":1,"waiting":1})");
    EXPECT_EQ(body["spark_points"], 60);
    EXPECT_LE(body["until"].get<int64_t>() - now, 60);
    EXPECT_EQ(body["until"].get<int64_t>() - body["since"].get<int64_t>(), 3599);
    std::map<std::string, json> by_name;
    for (const auto &d : body["devices"]) by_name[d["name"]] = d;
    // Each device as /api/v1/devices gives it, with its picture of the hour.
    EXPECT_EQ(by_name["gone"]["state"], "ended");
    EXPECT_EQ(by_name["quiet"]["state"], "stale");
    EXPECT_EQ(by_name["new"]["state"], "waiting");
    EXPECT_EQ(by_name["run1"]["limits"][0].dump(), R"({"low":null,"high":10})");
    EXPECT_EQ(by_name["run0"]["period_s"], 5.0);
    for (const auto &[name, d] : by_name) {
        ASSERT_EQ(d["spark"].size(), 2u) << name;
        EXPECT_EQ(d["spark"][0].size(), 60u) << name;
        EXPECT_EQ(d["spark"][1].size(), 60u) << name;
    }
    // A minute a step: the readings' minutes, where they are.
    const json &run0 = by_name["run0"]["spark"][0];
    int values = 0;
    for (const auto &v : run0) values += v.is_number();
    EXPECT_GE(values, 58) << run0.dump();
    EXPECT_TRUE(by_name["quiet"]["spark"][0].back().is_null()) << by_name["quiet"].dump();
    EXPECT_TRUE(by_name["new"]["spark"][0][0].is_null());
    // The window by name or in seconds, and nothing else.
    const struct {
        const char *query;
        int status;
    } windows[] = {
        {"window=24h", 200}, {"window=7d", 200},    {"window=30d", 200},     {"", 200},
        {"window=600", 200}, {"window=59", 400},    {"window=2678401", 400}, {"window=1y", 400},
        {"window=", 400},    {"window=-3600", 400}, {"window=3600x", 400}};
    for (const auto &w : windows)
        EXPECT_EQ(tt::status_of(srv.get(std::string("/api/v1/summary?") + w.query)), w.status)
            << w.query;
}

// The page that took every state from the summary hears of changes only: no state of every
// device when it connects, but the next reading and the next change of state.
TEST(Summary, TheLiveStreamOfChangesSendsNoStateOfEveryDevice) {
    tt::scratch s;
    std::string logs = s.mkdir("logs");
    int64_t now = time(nullptr);
    std::string log = logs + "/ttyUSB0-20261220-101500.log";
    th::write_file(log, readings(now - 3, now, 1));
    th::write_file(logs + "/other-20261220-101500.log", readings(now - 3, now, 1));
    server srv(s);
    ASSERT_TRUE(th::wait_until(
        [&] { return th::count(tt::body_of(srv.get("/api/v1/devices")), "\"time\"") == 2; },
        start_bound_s));
    int all = tt::connect_to(srv.port), changes = tt::connect_to(srv.port);
    tt::send_all(all, tt::get_request("/events"));
    tt::send_all(changes, tt::get_request("/events?only=changes"));
    std::string seen_all = tt::read_until(
        all, [](const std::string &t) { return contains(t, "\"name\":\"other\""); }, 30);
    EXPECT_TRUE(contains(seen_all, "event: state\ndata: {\"name\":\"ttyUSB0\"")) << seen_all;
    tt::append(log, line(time(nullptr), "42.0000"));
    std::string seen = tt::read_until(
        changes, [](const std::string &t) { return contains(t, "event: reading"); }, 30);
    EXPECT_TRUE(contains(seen, "event: reading\ndata: {\"device\":\"ttyUSB0\"")) << seen;
    EXPECT_FALSE(contains(seen, "event: state")) << seen;
    tt::append(log, "Exit on communication error\n");
    seen += tt::read_until(
        changes, [&](const std::string &t) { return contains(seen + t, "event: state"); }, 30);
    EXPECT_TRUE(contains(seen, "event: state\ndata: {\"name\":\"ttyUSB0\",\"state\":\"ended\""))
        << seen;
    close(all);
    close(changes);
}

}  // namespace
