// The one state rule and the one period, as every sink says them: for each row, a log written
// as templog writes it (its lock held while the logger runs), and the textfile, /metrics, the
// API's devices, MQTT's retained availability and Home Assistant's expire_after must all
// agree on the run's state and poll period. templog-export runs as a child with every sink
// on, against a real mosquitto on 127.0.0.1.
#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>

#include "http_client.h"
#include "servers.h"

namespace {

using tt::contains;
using tt::process;

constexpr double start_bound_s = 60;  // a server's start on a loaded machine

// What every sink must say of the device after a step.
struct expected {
    const char *state;  // the API's: running, stale, stopped, ended
    int period_s;       // templog_poll_period_seconds, period_s; expire_after is three of it
    bool online;        // MQTT's availability
    const char *stopped, *ended;  // templog_run_stopped, templog_run_ended
};

// What the logger does in one step.
enum class logger_does {
    writes,   // starts the run `file`: takes its lock and writes its lines
    lets_go,  // lets go of its log without an end notice (SIGTERM, a crash)
};

struct step {
    logger_does does;
    const char *file;
    int lines, interval_s;
    // The newest line's time, from now. A fresh run's is a few minutes ahead, so that it stays
    // running however slow the machine is (stale comes three periods after the newest line).
    int64_t newest_from_now;
    bool notice;  // the run ends with the end notice, and the logger with it
    expected then;
};

struct row {
    const char *what;  // the test's name
    std::vector<step> steps;
};

// A row is named by what it is in a failure's report.
void PrintTo(const row &r, std::ostream *os) { *os << r.what; }

constexpr int64_t fresh = 300;
constexpr const char *log_a = "freezer-20270104-100000.log";
constexpr const char *log_b = "freezer-20270104-110000.log";

const row rows[] = {
    {"ASteadyRun",
     {{logger_does::writes, log_a, 6, 5, fresh, false, {"running", 5, true, "0", "0"}}}},
    // Restarted over a log whose newest line is three hours old: stale at once, in every sink.
    // Its period (10 min) is longer than this test waits, so that a sink that counted the
    // periods from the moment it saw the line would still say online.
    {"ARestartOverAnOldLog",
     {{logger_does::writes, log_a, 6, 600, -3 * 3600, false, {"stale", 600, false, "0", "0"}}}},
    // The period is the run's own: the second run's 10 s (two intervals), not the median of a
    // mix with the first's seven of 5 s.
    {"TwoRunsAt5sAnd10s",
     {{logger_does::writes, log_a, 8, 5, fresh, false, {"running", 5, true, "0", "0"}},
      {logger_does::lets_go, nullptr, 0, 0, 0, false, {"stopped", 5, false, "1", "0"}},
      {logger_does::writes, log_b, 3, 10, fresh + 60, false, {"running", 10, true, "0", "0"}}}},
    {"ALoggerThatStops",
     {{logger_does::writes, log_a, 6, 5, fresh, false, {"running", 5, true, "0", "0"}},
      {logger_does::lets_go, nullptr, 0, 0, 0, false, {"stopped", 5, false, "1", "0"}}}},
    {"AnEndNotice",
     {{logger_does::writes, log_a, 6, 5, fresh, true, {"ended", 5, false, "0", "1"}}}},
};

void start_broker(std::optional<process> &p, const tt::scratch &s, int port) {
    th::write_file(s.path("mosquitto.conf"), "listener " + std::to_string(port) +
                                                 " 127.0.0.1\nallow_anonymous true\n"
                                                 "persistence false\n");
    p.emplace(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", s.path("mosquitto.conf")},
              s.path("mosquitto.log"));
    ASSERT_TRUE(th::wait_until([&] { return tt::port_open(port); }, start_bound_s)) << p->output();
}

// The run's data lines ("T\t-18.5000\t-300.0000": sensor 1 absent), the newest at `newest`.
std::string data_lines(int count, int interval_s, int64_t newest) {
    std::string out;
    for (int k = count - 1; k >= 0; --k)
        out += std::to_string(newest - k * interval_s) + "\t-18.5000\t-300.0000\n";
    return out;
}

// What each sink says, read once.
struct said {
    std::string textfile, metrics, api, retained;
    std::string all() const {
        return "textfile:\n" + textfile + "\n/metrics:\n" + metrics + "\napi: " + api +
               "\nretained:\n" + retained;
    }
};

// Whether an exposition text holds the expected families of the device.
bool families_agree(const std::string &text, const expected &e) {
    const std::string dev = "{device=\"freezer\"} ";
    return contains(text, "\ntemplog_run_stopped" + dev + e.stopped + "\n") &&
           contains(text, "\ntemplog_run_ended" + dev + e.ended + "\n") &&
           contains(text,
                    "\ntemplog_poll_period_seconds" + dev + std::to_string(e.period_s) + "\n");
}

bool api_agrees(const std::string &body, const expected &e) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.contains("devices")) return false;
    for (const auto &d : j["devices"])
        if (d.value("name", "") == "freezer")
            return d.value("state", "") == e.state && d["period_s"].is_number() &&
                   d["period_s"].get<double>() == e.period_s;
    return false;
}

bool mqtt_agrees(const std::string &retained, const expected &e) {
    return contains(retained, std::string("templog/lab1/freezer/availability ") +
                                  (e.online ? "online" : "offline") + "\n") &&
           contains(retained, "\"expire_after\":" + std::to_string(3 * e.period_s) + ",");
}

struct ExportState : testing::TestWithParam<row> {};

TEST_P(ExportState, EverySinkSaysTheSameStateAndPeriod) {
    const row &r = GetParam();
    tt::scratch s;
    std::string logs = s.mkdir("logs"), prom = s.mkdir("prom");
    int port = tt::free_port(), http = tt::free_port();
    while (http == port) http = tt::free_port();
    std::optional<process> broker;
    start_broker(broker, s, port);
    std::optional<tt::held_log> logger;
    std::optional<tt::exporter_run> ex;
    const std::string config = "homeassistant/sensor/templog_lab1_freezer_sensor0/config";
    for (size_t k = 0; k < r.steps.size(); ++k) {
        const step &st = r.steps[k];
        SCOPED_TRACE("step " + std::to_string(k + 1));
        if (st.does == logger_does::lets_go) {
            logger.reset();
        } else {
            // As templog starts a run: the file made and locked, then its lines.
            std::string path = logs + "/" + st.file;
            logger.emplace(path);
            ASSERT_TRUE(logger->held);
            tt::append(path,
                       data_lines(st.lines, st.interval_s, time(nullptr) + st.newest_from_now));
            if (st.notice) {
                tt::append(path, "Exit on communication error\n");
                logger.reset();
            }
        }
        // The exporter starts after the first step: what it finds in a log is judged as
        // what it sees come.
        if (!ex)
            ex.emplace(
                std::vector<std::string>{"--mqtt", "127.0.0.1:" + std::to_string(port),
                                         "--ha-discovery", "--host", "lab1", "--textfile", prom,
                                         "--listen", "127.0.0.1:" + std::to_string(http), logs},
                s.dir);
        said now;
        auto look = [&] {
            now.textfile = th::read_file(prom + "/templog-freezer.prom");
            now.metrics = tt::body_of(tt::exchange(http, tt::get_request("/metrics"), 5));
            now.api = tt::body_of(tt::exchange(http, tt::get_request("/api/v1/devices"), 5));
            std::string sub = s.path("retained.log");
            unlink(sub.c_str());
            process p({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-v", "-q",
                       "1", "-t", "templog/lab1/freezer/availability", "-t", config,
                       "--retained-only", "-C", "2", "-W", "3"},
                      sub);
            p.wait(10);
            now.retained = p.output();
            return families_agree(now.textfile, st.then) && families_agree(now.metrics, st.then) &&
                   api_agrees(now.api, st.then) && mqtt_agrees(now.retained, st.then);
        };
        ASSERT_TRUE(th::wait_until(look, 60)) << now.all() << ex->err();
        // And they stay so over more than two looks at the locks (one each 2 s), which is
        // what turning a free log into "stopped" takes.
        double agreed = th::now();
        th::wait_until([&] { return th::now() > agreed + 5; }, 10);
        EXPECT_TRUE(look()) << now.all() << ex->err();
    }
    EXPECT_EQ(ex->stop(), 0) << ex->err();
}

INSTANTIATE_TEST_SUITE_P(Rows, ExportState, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<row> &i) { return i.param.what; });

}  // namespace
