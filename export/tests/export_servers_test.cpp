// templog-export against the real servers of Debian's packages, each started by the test on
// 127.0.0.1 on a free port with its own configuration and data in the test's scratch folder,
// and stopped at the end whatever happened (and killed with the test process if that dies).
// The chain under test: templog-sim -> templog -o -> templog-export -> server.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <optional>

#include "servers.h"

namespace {

using tt::contains;
using tt::port_open;
using tt::process;
using tt::subscriber;

struct http_reply {
    long status = 0;
    std::string body;
};

size_t collect(char *p, size_t size, size_t n, void *obj) {
    static_cast<std::string *>(obj)->append(p, size * n);
    return size * n;
}

http_reply http(const std::string &url, const std::string *post = nullptr) {
    http_reply r;
    CURL *c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    if (post) curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->c_str());
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_cleanup(c);
    return r;
}

std::string escape(const std::string &s) {
    CURL *c = curl_easy_init();
    char *e = curl_easy_escape(c, s.c_str(), static_cast<int>(s.size()));
    std::string out = e;
    curl_free(e);
    curl_easy_cleanup(c);
    return out;
}

// The value of the sample `series` (its name and labels as written) in an exposition text.
std::optional<double> sample(const std::string &text, const std::string &series) {
    for (const auto &l : th::lines_of(text))
        if (l.rfind(series + " ", 0) == 0) return std::stod(l.substr(series.size() + 1));
    return std::nullopt;
}

// templog-sim and templog writing its log into logs/ as the service names its per-run files.
// The temperatures are constant, so that every data line carries the same values.
struct chain {
    std::string logs, log;
    std::optional<process> sim, logger;
    chain(const tt::scratch &s, std::vector<std::string> sim_args = {}) {
        logs = s.mkdir("logs");
        log = logs + "/ttyUSB0-20261220-101500.log";
        std::string link = s.path("tty");
        std::vector<std::string> a = {TEMPLOG_SIM_BIN, "--link", link,        "--quiet",
                                      "--temp0",       "-18.5",  "--sensor1", "absent",
                                      "--swing",       "0",      "--noise",   "0"};
        a.insert(a.end(), sim_args.begin(), sim_args.end());
        sim.emplace(a, s.path("sim.log"));
        EXPECT_TRUE(th::wait_until([&] { return access(link.c_str(), F_OK) == 0; }, 20));
        logger.emplace(std::vector<std::string>{TEMPLOG_BIN, "-i", link, "-t", "1", "-o", log},
                       s.path("templog.log"));
    }
    std::vector<std::string> lines() const { return th::data_lines(th::read_file(log)); }
    bool has_lines(size_t n) const {
        return th::wait_until([&] { return lines().size() >= n; }, 60);
    }
    // The time and sensor 0 of the newest data line.
    std::pair<std::string, double> newest() const {
        auto l = lines();
        if (l.empty()) return {"", 0};
        auto f = th::lines_of(l.back());
        std::string line = l.back();
        size_t tab = line.find('\t');
        return {line.substr(0, tab), std::stod(line.substr(tab + 1))};
    }
    void stop() {
        logger->stop(SIGINT);
        sim->stop();
    }
};

constexpr double start_bound_s = 60;  // a server's start on a loaded machine

const std::string temperature0 = "templog_temperature_celsius{device=\"ttyUSB0\",sensor=\"0\"}";

TEST(ExportServers, NodeExporterAndPrometheusShowTheTemperatureAndTheRunsEnd) {
    tt::scratch s;
    std::string prom = s.mkdir("textfile");
    int ne_port = tt::free_port();
    process node_exporter({"prometheus-node-exporter", "--collector.disable-defaults",
                           "--collector.textfile", "--collector.textfile.directory=" + prom,
                           "--web.listen-address=127.0.0.1:" + std::to_string(ne_port)},
                          s.path("node-exporter.log"));
    std::string metrics_url = "http://127.0.0.1:" + std::to_string(ne_port) + "/metrics";
    ASSERT_TRUE(th::wait_until([&] { return http(metrics_url).status == 200; }, start_bound_s))
        << node_exporter.output();

    int prom_port = tt::free_port();
    th::write_file(s.path("prometheus.yml"),
                   "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                   "rule_files:\n  - " TEMPLOG_SOURCE_DIR
                   "/dist/prometheus/templog.rules.yml\n"
                   "scrape_configs:\n  - job_name: node\n    static_configs:\n"
                   "      - targets: ['127.0.0.1:" +
                       std::to_string(ne_port) + "']\n");
    process prometheus({"prometheus", "--config.file=" + s.path("prometheus.yml"),
                        "--storage.tsdb.path=" + s.mkdir("tsdb"),
                        "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)},
                       s.path("prometheus.log"));
    std::string api = "http://127.0.0.1:" + std::to_string(prom_port) + "/api/v1/";

    // The simulator falls silent after 5 polls: templog ends its log with the notice.
    chain c(s, {"--silent-after", "5"});
    tt::exporter_run ex({"--textfile", prom, c.logs}, s.dir);

    ASSERT_TRUE(c.has_lines(1)) << th::read_file(s.path("templog.log"));
    double logged = c.newest().second;
    EXPECT_NEAR(logged, -18.5, 0.0001 + 1e-9);
    std::string metrics;
    ASSERT_TRUE(th::wait_until(
        [&] {
            metrics = http(metrics_url).body;
            return sample(metrics, temperature0).has_value();
        },
        30))
        << metrics << ex.err();
    EXPECT_EQ(sample(metrics, temperature0), logged);
    EXPECT_EQ(sample(metrics, "node_textfile_scrape_error"), 0.0) << metrics;
    EXPECT_EQ(sample(metrics, "templog_sensor_present{device=\"ttyUSB0\",sensor=\"1\"}"), 0.0);
    EXPECT_FALSE(contains(metrics, "templog_temperature_celsius{device=\"ttyUSB0\",sensor=\"1\"}"));

    // The run's end, once templog has written the notice.
    ASSERT_TRUE(c.logger->wait(60)) << th::read_file(s.path("templog.log"));
    EXPECT_EQ(c.logger->status, 9);
    ASSERT_TRUE(contains(th::read_file(c.log), "\nExit on communication error\n"));
    ASSERT_TRUE(th::wait_until(
        [&] {
            metrics = http(metrics_url).body;
            return sample(metrics, "templog_run_ended{device=\"ttyUSB0\"}") == 1.0;
        },
        30))
        << metrics;
    auto [time, value] = c.newest();
    EXPECT_EQ(sample(metrics, "templog_last_reading_timestamp_seconds{device=\"ttyUSB0\"}"),
              std::stod(time));
    EXPECT_EQ(sample(metrics, "templog_skipped_lines_total{device=\"ttyUSB0\"}"), 0.0);

    // Prometheus scrapes the node exporter and answers a query with the temperature; the
    // rules loaded, and the run's end raises its alert.
    std::string q = api + "query?query=" + escape("templog_temperature_celsius{sensor=\"0\"}");
    std::string answer;
    ASSERT_TRUE(th::wait_until(
        [&] {
            answer = http(q).body;
            return contains(answer, "\"device\":\"ttyUSB0\"");
        },
        start_bound_s))
        << answer << prometheus.output();
    size_t v = answer.find("\"value\":[");
    ASSERT_NE(v, std::string::npos) << answer;
    size_t quote = answer.find('"', answer.find(',', v) + 1);
    EXPECT_EQ(std::stod(answer.substr(quote + 1)), value) << answer;
    ASSERT_TRUE(th::wait_until(
        [&] {
            answer = http(api + "alerts").body;
            return contains(answer, "\"alertname\":\"TemplogRunEnded\"");
        },
        30))
        << answer;
    EXPECT_TRUE(contains(answer, "\"state\":\"firing\"")) << answer;
    EXPECT_EQ(ex.stop(), 0) << ex.err();
}

void start_broker(std::optional<process> &p, const tt::scratch &s, int port) {
    th::write_file(s.path("mosquitto.conf"), "listener " + std::to_string(port) +
                                                 " 127.0.0.1\nallow_anonymous true\n"
                                                 "persistence false\n");
    p.reset();
    p.emplace(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", s.path("mosquitto.conf")},
              s.path("mosquitto.log"));
    EXPECT_TRUE(th::wait_until([&] { return port_open(port); }, start_bound_s)) << p->output();
}

std::string state_line(const std::pair<std::string, double> &newest, const char *value) {
    return "templog/lab1/ttyUSB0/sensor0 {\"time\":" + newest.first + ",\"temperature\":" + value +
           "}";
}

TEST(ExportServers, MosquittoGetsRetainedReadingsDiscoveryAndTheWill) {
    tt::scratch s;
    int port = tt::free_port();
    std::optional<process> broker;
    start_broker(broker, s, port);
    subscriber all(s, port, "sub-all.log", {"templog/#", "homeassistant/#"});
    // Subscribed once its own probe comes back.
    ASSERT_TRUE(th::wait_until(
        [&] {
            process pub({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t",
                         "templog/probe", "-m", "probe"},
                        s.path("pub.log"));
            pub.wait(10);
            return contains(all.output(), "templog/probe probe");
        },
        start_bound_s));

    chain c(s);
    tt::exporter_run ex(
        {"--mqtt", "127.0.0.1:" + std::to_string(port), "--ha-discovery", "--host", "lab1", c.logs},
        s.dir);
    ASSERT_TRUE(c.has_lines(2)) << th::read_file(s.path("templog.log"));
    EXPECT_TRUE(all.got("templog/lab1/ttyUSB0/availability online")) << all.output() << ex.err();
    EXPECT_TRUE(all.got("homeassistant/sensor/templog_lab1_ttyUSB0_sensor0/config {"))
        << all.output();
    std::string out = all.output();
    EXPECT_TRUE(contains(out, "\"device_class\":\"temperature\"")) << out;
    EXPECT_TRUE(contains(out, "\"unit_of_measurement\":\"\u00b0C\"")) << out;
    EXPECT_TRUE(contains(out, "\"state_class\":\"measurement\"")) << out;
    EXPECT_TRUE(contains(out, "\"unique_id\":\"templog_lab1_ttyUSB0_sensor0\"")) << out;
    EXPECT_TRUE(contains(out, "\"state_topic\":\"templog/lab1/ttyUSB0/sensor0\"")) << out;
    EXPECT_TRUE(contains(out, "\"availability_topic\":\"templog/lab1/ttyUSB0/availability\""))
        << out;
    // Sensor 1 is absent from this controller: no entity for it.
    EXPECT_FALSE(contains(out, "templog_lab1_ttyUSB0_sensor1")) << out;
    EXPECT_FALSE(contains(out, "templog/lab1/ttyUSB0/sensor1")) << out;

    // Every reading is published; the newest one stays when the logger stops.
    c.stop();
    auto newest = c.newest();
    char value[32];
    snprintf(value, sizeof value, "%.4f", newest.second);
    ASSERT_TRUE(all.got(state_line(newest, value))) << all.output();

    // The broker goes away and comes back empty (no persistence): the exporter reconnects
    // and publishes the newest value again, retained.
    broker->stop();
    ASSERT_TRUE(th::wait_until([&] { return contains(ex.err(), "lost the MQTT broker"); }, 30))
        << ex.err();
    start_broker(broker, s, port);
    ASSERT_TRUE(th::wait_until(
        [&] { return contains(ex.err(), "broker 127.0.0.1:" + std::to_string(port) + " again"); },
        60))
        << ex.err();
    std::string retained;
    ASSERT_TRUE(th::wait_until(
        [&] {
            subscriber r(s, port, "sub-retained.log",
                         {"templog/lab1/ttyUSB0/sensor0", "templog/lab1/ttyUSB0/availability",
                          "homeassistant/sensor/templog_lab1_ttyUSB0_sensor0/config"},
                         {"--retained-only", "-C", "3", "-W", "5"});
            r.wait(20);
            retained = r.output();
            unlink(s.path("sub-retained.log").c_str());
            // The logger stopped: three poll periods later its sensors are "offline".
            return contains(retained, state_line(newest, value)) &&
                   contains(retained, "templog/lab1/ttyUSB0/availability offline") &&
                   contains(retained, "\"unique_id\":\"templog_lab1_ttyUSB0_sensor0\"");
        },
        60))
        << retained << ex.err();

    // A reading again makes them "online"; killed without a word, the exporter leaves the
    // broker to publish its last will.
    subscriber avail(s, port, "sub-avail.log", {"templog/lab1/ttyUSB0/availability"});
    ASSERT_TRUE(avail.got("templog/lab1/ttyUSB0/availability offline")) << avail.output();
    tt::append(c.log, std::to_string(std::stoll(newest.first) + 1) + "\t-18.5000\t-300.0000\n");
    ASSERT_TRUE(avail.got("templog/lab1/ttyUSB0/availability online")) << avail.output();
    ex.stop(SIGKILL);
    EXPECT_TRUE(th::wait_until(
        [&] { return th::count(avail.output(), "templog/lab1/ttyUSB0/availability offline") == 2; },
        30))
        << avail.output();
}

TEST(ExportServers, MosquittoDownAtTheStartGetsTheNewestValueOnceUp) {
    tt::scratch s;
    int port = tt::free_port();
    std::string log = s.path("ttyUSB0.log"), prom = s.mkdir("textfile");
    th::write_file(log, "1797731378\t21.5085\t-300.0000\n");
    tt::exporter_run ex(
        {"--mqtt", "127.0.0.1:" + std::to_string(port), "--textfile", prom, "--host", "lab1", log},
        s.dir);
    ASSERT_TRUE(th::wait_until(
        [&] {
            return contains(ex.err(), "cannot reach the MQTT broker 127.0.0.1:" +
                                          std::to_string(port) + ": Connection refused");
        },
        30))
        << ex.err();
    // The other sinks go on meanwhile, and so does the following. (Ten minutes between the
    // lines: the sensor counts as stopped only after three such periods.)
    tt::append(log, "1797731978\t21.6000\t-300.0000\n");
    ASSERT_TRUE(th::wait_until(
        [&] { return contains(th::read_file(prom + "/templog-ttyUSB0.prom"), "} 21.6000\n"); },
        30));
    std::optional<process> broker;
    start_broker(broker, s, port);
    std::string retained;
    ASSERT_TRUE(th::wait_until(
        [&] {
            subscriber r(s, port, "sub-retained.log", {"templog/lab1/ttyUSB0/sensor0"},
                         {"--retained-only", "-C", "1", "-W", "5"});
            r.wait(20);
            retained = r.output();
            unlink(s.path("sub-retained.log").c_str());
            return contains(retained,
                            "templog/lab1/ttyUSB0/sensor0 "
                            "{\"time\":1797731978,\"temperature\":21.6000}");
        },
        60))
        << retained << ex.err();
    EXPECT_EQ(th::count(ex.err(), "cannot reach the MQTT broker"), 1u) << ex.err();
    // Stopped as a service is: it says so before it goes.
    subscriber avail(s, port, "sub-avail.log", {"templog/lab1/ttyUSB0/availability"});
    ASSERT_TRUE(avail.got("templog/lab1/ttyUSB0/availability online")) << avail.output();
    EXPECT_EQ(ex.stop(), 0) << ex.err();
    EXPECT_TRUE(avail.got("templog/lab1/ttyUSB0/availability offline")) << avail.output();
}

TEST(ExportServers, InfluxdbGetsThePointsOnceItIsUp) {
    tt::scratch s;
    int http_port = tt::free_port(), rpc_port = tt::free_port();
    while (rpc_port == http_port) rpc_port = tt::free_port();
    std::string base = "http://127.0.0.1:" + std::to_string(http_port);

    // The exporter starts before InfluxDB: it queues and retries.
    chain c(s);
    tt::exporter_run ex({"--influx-url", base + "/write?db=templog", c.logs}, s.dir);
    ASSERT_TRUE(c.has_lines(1)) << th::read_file(s.path("templog.log"));
    ASSERT_TRUE(th::wait_until([&] { return contains(ex.err(), "cannot send to InfluxDB"); }, 30))
        << ex.err();
    std::string first = c.lines().front();

    std::string d = s.mkdir("influxdb");
    th::write_file(s.path("influxdb.conf"),
                   "reporting-disabled = true\n"
                   "bind-address = \"127.0.0.1:" +
                       std::to_string(rpc_port) +
                       "\"\n"
                       "[meta]\n  dir = \"" +
                       d +
                       "/meta\"\n"
                       "[data]\n  dir = \"" +
                       d + "/data\"\n  wal-dir = \"" + d +
                       "/wal\"\n"
                       "  query-log-enabled = false\n"
                       "[monitor]\n  store-enabled = false\n"
                       "[retention]\n  enabled = false\n"
                       "[continuous_queries]\n  enabled = false\n"
                       "[http]\n  enabled = true\n  bind-address = \"127.0.0.1:" +
                       std::to_string(http_port) + "\"\n  log-enabled = false\n");
    process influxd({"influxd", "-config", s.path("influxdb.conf")}, s.path("influxd.log"));
    ASSERT_TRUE(th::wait_until([&] { return http(base + "/ping").status == 204; }, start_bound_s))
        << influxd.output();
    std::string create = "q=CREATE DATABASE templog";
    ASSERT_EQ(http(base + "/query", &create).status, 200);

    ASSERT_TRUE(c.has_lines(3));
    c.stop();
    auto newest = c.newest();
    std::string q = base + "/query?db=templog&epoch=s&q=" +
                    escape(
                        "SELECT temperature FROM templog WHERE device='ttyUSB0' AND "
                        "sensor='0'");
    std::string answer;
    ASSERT_TRUE(th::wait_until(
        [&] {
            answer = http(q).body;
            return contains(answer, "[" + newest.first + ",");
        },
        90))
        << answer << ex.err();
    // The newest point with its value, and the first one, written while InfluxDB was down.
    size_t at = answer.find("[" + newest.first + ",");
    EXPECT_EQ(std::stod(answer.substr(at + newest.first.size() + 2)), newest.second) << answer;
    std::string first_time = first.substr(0, first.find('\t'));
    EXPECT_TRUE(contains(answer, "[" + first_time + ",")) << answer;
    // No point for the absent sensor 1.
    std::string q1 = base + "/query?db=templog&q=" +
                     escape("SELECT count(temperature) FROM templog WHERE sensor='1'");
    EXPECT_FALSE(contains(http(q1).body, "\"series\"")) << http(q1).body;
    EXPECT_TRUE(contains(ex.err(), "InfluxDB takes the lines again")) << ex.err();
    EXPECT_EQ(ex.stop(), 0) << ex.err();
}

}  // namespace
