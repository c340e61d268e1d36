// The HTTP sink as an object of its own: two of them in one process, each on its own port with
// its own devices, counts and sinks' reports, answer each for its own (the API, /metrics, the
// live stream), and one of them ending leaves the other serving. The sinks run in this process,
// driven by a loop of the test's that does what the exporter's does (their descriptors, their
// time-out, one poll, their service).
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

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

// Drives `sinks` as the exporter's loop does, on a thread of its own, until it is destroyed;
// what is posted runs on that thread between two passes, as the exporter's reading of a line.
class loop_thread {
public:
    explicit loop_thread(std::vector<tx::sink *> sinks) : sinks_(std::move(sinks)) {
        thread_ = std::thread([this] {
            tx::event_loop loop;
            for (auto *s : sinks_) s->attach(loop);
            while (!stop_) {
                std::vector<std::function<void()>> tasks;
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    tasks.swap(tasks_);
                }
                for (auto &task : tasks) task();
                loop.pass(tx::monotonic_s() + 0.05, nullptr);  // bounded, so that the stop is seen
            }
            for (auto *s : sinks_) s->detach();
        });
    }
    ~loop_thread() {
        stop_ = true;
        thread_.join();
    }
    void post(std::function<void()> task) {
        std::lock_guard<std::mutex> hold(lock_);
        tasks_.push_back(std::move(task));
    }

private:
    std::vector<tx::sink *> sinks_;
    std::mutex lock_;
    std::vector<std::function<void()>> tasks_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A new reading of the side's one device, handed to its sink as the exporter does.
void new_reading(exporter_side &side, int64_t time) {
    tx::device_state &d = side.devices.begin()->second;
    d.last.time = time;
    side.http->reading(d);
    side.http->flush({&d});
}

// The first reading event on the live stream `s`, its data as JSON (null when none came).
json first_reading(int s) {
    std::string text = tt::read_until(
        s,
        [](const std::string &t) {
            size_t at = t.find("event: reading\ndata: ");
            return at != std::string::npos && t.find("\n\n", at) != std::string::npos;
        },
        30);
    size_t at = text.find("event: reading\ndata: ");
    if (at == std::string::npos) return nullptr;
    at += strlen("event: reading\ndata: ");
    return json::parse(text.substr(at, text.find("\n\n", at) - at), nullptr, false);
}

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
        // A live client of each: a reading handed to one sink reaches only that one's client;
        // the other's first reading is its own.
        int live_a = tt::connect_to(a.port), live_b = tt::connect_to(b.port);
        ASSERT_TRUE(live_a >= 0 && live_b >= 0);
        for (int s : {live_a, live_b}) tt::send_all(s, tt::get_request("/events?only=changes"));
        auto live_clients = [](exporter_side &side) {
            std::string text = tt::exchange(side.port, tt::get_request("/metrics"));
            return contains(text, "\ntemplog_export_live_clients 1\n");
        };
        ASSERT_TRUE(th::wait_until([&] { return live_clients(a) && live_clients(b); }, 30));
        loop.post([&] { new_reading(a, 1700000100); });
        json got_a = first_reading(live_a);
        loop.post([&] { new_reading(b, 1700000200); });
        json got_b = first_reading(live_b);
        for (const auto &[got, device, time] :
             {std::tuple{got_a, "freezer", 1700000100}, std::tuple{got_b, "fridge", 1700000200}}) {
            ASSERT_TRUE(got.is_object()) << "no reading event for " << device;
            EXPECT_EQ(got.value("device", ""), device) << got;
            EXPECT_EQ(got.value("time", 0), time) << got;
        }
        close(live_a);
        close(live_b);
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
