// The HTTP sink as an object of its own: two of them in one process, each on its own port with
// its own devices, counts and sinks' reports, answer each for its own, and one of them ending
// leaves the other serving. The sinks run in this process, driven by a loop of the test's that
// does what the exporter's does (their descriptors, their time-out, one poll, their service).
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "export.h"
#include "http_client.h"
#include "scratch.h"

namespace {

using json = nlohmann::json;

bool contains(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

// One exporter's side of an HTTP sink: what its view names, which must outlive the sink.
struct exporter_side {
    std::map<std::string, tx::device_state> devices;
    tx::export_counters counters;
    std::vector<tx::sink_report> reports;
    int port;
    std::unique_ptr<tx::sink> http;

    exporter_side(int listen_port, const std::string &device, double celsius, uint64_t lines,
                  const tx::sink_report &other)
        : port(listen_port) {
        tx::device_state &d = devices[device];
        d.name = device;
        d.have_reading = true;
        d.last.time = 1700000000;
        d.last.present = {true, false};
        d.last.celsius = {celsius, 0};
        d.last.text = {std::to_string(celsius), ""};
        d.state = tx::run_state::running;
        counters.lines_read = lines;
        reports = {other, {"http", 0, ""}};
        tx::http_conf c;
        c.listen = {"127.0.0.1:" + std::to_string(port)};
        c.chartjs = "/usr/share/javascript/chart.js/chart.min.js";
        c.version = "test";
        c.host = "host-" + device;
        http = tx::http_sink(c, {devices, counters, [this] { return reports; }});
    }
};

// Drives `sinks` as the exporter's loop does, on a thread of its own, until it is destroyed.
class loop_thread {
public:
    explicit loop_thread(std::vector<tx::sink *> sinks) : sinks_(std::move(sinks)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                std::vector<pollfd> fds;
                int timeout = 50;  // bounds the wait, so that the stop is seen
                for (auto *s : sinks_) {
                    s->add_fds(fds);
                    int t = s->timeout_ms();
                    if (t >= 0) timeout = std::min(timeout, t);
                }
                poll(fds.data(), fds.size(), timeout);
                for (auto *s : sinks_) s->service(fds);
            }
        });
    }
    ~loop_thread() {
        stop_ = true;
        thread_.join();
    }

private:
    std::vector<tx::sink *> sinks_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The devices /api/v1/devices of the server on `port` names, and its host.
std::pair<std::vector<std::string>, std::string> devices_of(int port) {
    std::string answer = tt::exchange(port, tt::get_request("/api/v1/devices"));
    EXPECT_EQ(tt::status_of(answer), 200) << answer;
    json body = json::parse(tt::body_of(answer), nullptr, false);
    std::vector<std::string> names;
    if (!body.is_object() || !body["devices"].is_array()) return {names, ""};
    for (const auto &d : body["devices"]) names.push_back(d.value("name", ""));
    return {names, body.value("host", "")};
}

TEST(HttpSinks, TwoInOneProcessAnswerEachForItsOwnAndOneEndingLeavesTheOther) {
    int port_a = tt::free_port(), port_b = tt::free_port();
    while (port_b == port_a) port_b = tt::free_port();
    exporter_side a(port_a, "freezer", -18.5, 7, {"textfile", 3, "# a's own family\n"});
    exporter_side b(port_b, "fridge", 4.25, 11, {"mqtt", 5, "# b's own family\n"});
    ASSERT_TRUE(a.http && b.http) << "both must listen";
    {
        loop_thread loop({a.http.get(), b.http.get()});
        // Each answers with its own devices and host, whichever was made last.
        for (auto *side : {&a, &b}) {
            auto [names, host] = devices_of(side->port);
            EXPECT_EQ(names, std::vector<std::string>{side->devices.begin()->first});
            EXPECT_EQ(host, "host-" + side->devices.begin()->first);
        }
        // Each /metrics: its own device, its own counts, its own sinks' reports.
        struct expected {
            exporter_side *side;
            std::vector<std::string> has, lacks;
        };
        const expected cases[] = {
            {&a,
             {"device=\"freezer\"", "templog_export_lines_read_total 7\n",
              "templog_export_sink_failures_total{sink=\"textfile\"} 3\n", "# a's own family\n",
              "templog_export_http_requests_total{code=\"200\"} 1\n"},
             {"fridge", "sink=\"mqtt\"", "# b's own family"}},
            {&b,
             {"device=\"fridge\"", "templog_export_lines_read_total 11\n",
              "templog_export_sink_failures_total{sink=\"mqtt\"} 5\n", "# b's own family\n",
              "templog_export_http_requests_total{code=\"200\"} 1\n"},
             {"freezer", "sink=\"textfile\"", "# a's own family"}},
        };
        for (const auto &c : cases) {
            std::string answer = tt::exchange(c.side->port, tt::get_request("/metrics"));
            ASSERT_EQ(tt::status_of(answer), 200) << answer;
            std::string text = tt::body_of(answer);
            for (const auto &want : c.has)
                EXPECT_TRUE(contains(text, want)) << want << "\n" << text;
            for (const auto &not_want : c.lacks)
                EXPECT_FALSE(contains(text, not_want)) << not_want << "\n" << text;
        }
    }
    // The first ends; the second still serves, its own devices.
    EXPECT_EQ(a.http->shutdown(), 0);
    {
        loop_thread loop({b.http.get()});
        auto [names, host] = devices_of(b.port);
        EXPECT_EQ(names, std::vector<std::string>{"fridge"});
        int gone = tt::connect_to(a.port);
        EXPECT_LT(gone, 0) << "the first one's listening socket is closed";
        if (gone >= 0) close(gone);
    }
    EXPECT_EQ(b.http->shutdown(), 0);
}

}  // namespace
