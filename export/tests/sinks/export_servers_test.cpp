// templog-export against the real servers of Debian's packages, each started by the test on
// 127.0.0.1 on a free port with its own configuration and data in the test's scratch folder,
// and stopped at the end whatever happened (and killed with the test process if that dies).
// The chain under test: templog-sim -> templog -o -> templog-export -> server.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "http_client.h"
#include "influxd.h"
#include "tls_certs.h"

namespace {

using tt::contains;
using tt::port_open;
using tt::process;
using tt::subscriber;

using tt::escape;
using tt::http;
using tt::http_reply;
using tt::start_bound_s;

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

const std::string temperature0 = "templog_temperature_celsius{device=\"ttyUSB0\",sensor=\"0\"}";

// Prometheus on 127.0.0.1:`port`, with the prometheus.yml the test wrote into its folder.
process start_prometheus(tt::scratch &s, int port) {
    return process({"prometheus", "--config.file=" + s.path("prometheus.yml"),
                    "--storage.tsdb.path=" + s.mkdir("tsdb"),
                    "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                   s.path("prometheus.log"));
}

// Prometheus' answer to the query `url` once it holds `what` (a server still starting answers
// without it), or its last answer after the bound.
std::string answer_once(const std::string &url, const std::string &what) {
    std::string answer;
    th::wait_until(
        [&] {
            answer = http(url).body;
            return contains(answer, what);
        },
        start_bound_s);
    return answer;
}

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
    process prometheus = start_prometheus(s, prom_port);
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
    std::string answer = answer_once(q, "\"device\":\"ttyUSB0\"");
    ASSERT_TRUE(contains(answer, "\"device\":\"ttyUSB0\"")) << answer << prometheus.output();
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

// Prometheus scrapes templog-export's own /metrics, no node exporter between them.
TEST(ExportServers, PrometheusScrapesTheExportersMetricsDirectly) {
    tt::scratch s;
    chain c(s);
    int port = tt::free_port();
    tt::exporter_run ex({"--listen", "127.0.0.1:" + std::to_string(port), c.logs}, s.dir);
    ASSERT_TRUE(c.has_lines(2)) << th::read_file(s.path("templog.log"));
    c.stop();
    auto [time, value] = c.newest();
    std::string metrics_url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
    ASSERT_TRUE(th::wait_until(
        [&] {
            return sample(http(metrics_url).body,
                          "templog_last_reading_timestamp_seconds{device=\"ttyUSB0\"}") ==
                   std::stod(time);
        },
        30))
        << http(metrics_url).body << ex.err();

    int prom_port = tt::free_port();
    while (prom_port == port) prom_port = tt::free_port();
    th::write_file(s.path("prometheus.yml"),
                   "global:\n  scrape_interval: 1s\n"
                   "scrape_configs:\n  - job_name: templog\n    static_configs:\n"
                   "      - targets: ['127.0.0.1:" +
                       std::to_string(port) + "']\n");
    process prometheus = start_prometheus(s, prom_port);
    std::string api = "http://127.0.0.1:" + std::to_string(prom_port) + "/api/v1/";
    std::string q = api + "query?query=" + escape("templog_temperature_celsius{sensor=\"0\"}");
    std::string answer = answer_once(q, "\"device\":\"ttyUSB0\"");
    ASSERT_TRUE(contains(answer, "\"device\":\"ttyUSB0\"")) << answer << prometheus.output();
    EXPECT_TRUE(contains(answer, "\"job\":\"templog\"")) << answer;
    size_t v = answer.find("\"value\":[");
    ASSERT_NE(v, std::string::npos) << answer;
    size_t quote = answer.find('"', answer.find(',', v) + 1);
    EXPECT_EQ(std::stod(answer.substr(quote + 1)), value) << answer;
    // Its own counts come along; the scrape was healthy.
    answer = http(api + "query?query=" + escape("templog_export_lines_read_total")).body;
    EXPECT_TRUE(contains(answer, "\"result\":[{")) << answer;
    answer = http(api + "query?query=" + escape("up{job=\"templog\"}")).body;
    EXPECT_TRUE(contains(answer, "\"1\"]")) << answer;
    EXPECT_EQ(ex.stop(), 0) << ex.err();
}

// The shipped rules in a real Prometheus over two exporters' /metrics: two hosts with a
// ttyUSB0 each, at the same temperature, one of them above its own limit, and a room sensor
// without limits beside each. Only that one host's sensor is alerted. The rules' "for:" is
// set to 0 s here, so that the alert fires at the first evaluation rather than after 10 min.
TEST(ExportServers, PrometheusAlertsTheSensorAboveItsOwnLimitOnItsOwnHost) {
    tt::scratch s;
    int port_a = tt::free_port(), port_b = tt::free_port();
    while (port_b == port_a) port_b = tt::free_port();
    std::string a = s.mkdir("a"), b = s.mkdir("b");
    // Sensor 0 at 21.5 °C, the room sensor (1) at 21.5 °C too.
    for (const auto &dir : {a, b})
        th::write_file(dir + "/ttyUSB0.log",
                       "1797731978\t21.5000\t21.5000\n1797731983\t21.5000\t21.5000\n");
    tt::exporter_run ex_a({"--listen", "127.0.0.1:" + std::to_string(port_a), "--limit",
                           "ttyUSB0:0=..8", a + "/ttyUSB0.log"},
                          s.dir, "a");
    tt::exporter_run ex_b({"--listen", "127.0.0.1:" + std::to_string(port_b), "--limit",
                           "ttyUSB0:0=-30..30", b + "/ttyUSB0.log"},
                          s.dir, "b");
    for (int port : {port_a, port_b}) {
        std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
        ASSERT_TRUE(th::wait_until(
            [&] {
                return contains(http(url).body,
                                "templog_limit_high_celsius{device=\"ttyUSB0\",sensor=\"0\"}");
            },
            30))
            << http(url).body << ex_a.err() << ex_b.err();
    }
    std::string rules = th::read_file(TEMPLOG_SOURCE_DIR "/dist/prometheus/templog.rules.yml");
    for (size_t at = rules.find("for: "); at != std::string::npos;
         at = rules.find("for: ", at + 1))
        rules.replace(at, rules.find('\n', at) - at, "for: 0s");
    th::write_file(s.path("templog.rules.yml"), rules);

    int prom_port = tt::free_port();
    while (prom_port == port_a || prom_port == port_b) prom_port = tt::free_port();
    th::write_file(s.path("prometheus.yml"),
                   "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                   "rule_files:\n  - " +
                       s.path("templog.rules.yml") +
                       "\nscrape_configs:\n  - job_name: templog\n    static_configs:\n"
                       "      - targets: ['127.0.0.1:" +
                       std::to_string(port_a) + "', '127.0.0.1:" + std::to_string(port_b) +
                       "']\n");
    process prometheus = start_prometheus(s, prom_port);
    std::string alerts_url = "http://127.0.0.1:" + std::to_string(prom_port) + "/api/v1/alerts";
    // The temperature alerts Prometheus holds, as "instance sensor state" lines.
    auto temperature_alerts = [&](std::string &answer) {
        std::set<std::string> out;
        answer = http(alerts_url).body;
        auto v = nlohmann::json::parse(answer, nullptr, false);
        if (v.is_discarded() || !v.contains("data") || !v["data"].contains("alerts")) return out;
        for (const auto &al : v["data"]["alerts"]) {
            const auto &l = al.at("labels");
            std::string name = l.at("alertname");
            if (name != "TemplogTemperatureHigh" && name != "TemplogTemperatureLow") continue;
            out.insert(name + " " + l.at("instance").get<std::string>() + " " +
                       l.at("sensor").get<std::string>() + " " + al.at("state").get<std::string>());
        }
        return out;
    };
    const std::set<std::string> expected = {"TemplogTemperatureHigh 127.0.0.1:" +
                                            std::to_string(port_a) + " 0 firing"};
    std::string answer;
    ASSERT_TRUE(th::wait_until([&] { return temperature_alerts(answer) == expected; },
                               start_bound_s))
        << answer << prometheus.output();
    // A few evaluations later, still that one alone: the room sensors and the other host never.
    double t0 = th::now();
    th::wait_until([&] { return th::now() - t0 > 3; }, 5);
    EXPECT_EQ(temperature_alerts(answer), expected) << answer;
    EXPECT_EQ(ex_a.stop(), 0) << ex_a.err();
    EXPECT_EQ(ex_b.stop(), 0) << ex_b.err();
}

// Prometheus scrapes /metrics over TLS with a login, its scrape config set as for any exporter
// with a web configuration (scheme https, basic_auth, tls_config.ca_file with the test's CA).
// With a wrong password the scrape fails, and the exporter says so once, not once a scrape.
TEST(ExportServers, PrometheusScrapesOverTlsWithALoginAndAWrongPasswordFails) {
    tt::scratch s;
    tt::test_ca ca = tt::make_ca(s, "one");
    tt::test_ca server = tt::make_server_cert(s, ca, "server");
    th::write_file(s.path("web.yml"),
                   "tls_server_config:\n  cert_file: server.pem\n"
                   "  key_file: server.key\nbasic_auth_users:\n  prom: '" +
                       tt::bcrypt_hash(s, "scrape pw") + "'\n");
    chain c(s);
    int port = tt::free_port();
    tt::exporter_run ex({"--listen", "127.0.0.1:" + std::to_string(port), "--web-config",
                         s.path("web.yml"), c.logs},
                        s.dir);
    ASSERT_TRUE(c.has_lines(2)) << th::read_file(s.path("templog.log"));
    c.stop();
    auto [time, value] = c.newest();

    auto scrape_config = [&](const std::string &job, const std::string &password) {
        th::write_file(s.path("password-" + job), password + "\n");
        th::write_file(
            s.path("prometheus.yml"),
            "global:\n  scrape_interval: 1s\n"
            "scrape_configs:\n  - job_name: " +
                job +
                "\n    scheme: https\n"
                "    basic_auth:\n      username: prom\n      password_file: " +
                s.path("password-" + job) + "\n    tls_config:\n      ca_file: " + ca.cert +
                "\n    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(port) +
                "']\n");
    };
    scrape_config("templog", "scrape pw");
    int prom_port = tt::free_port();
    while (prom_port == port) prom_port = tt::free_port();
    std::string api = "http://127.0.0.1:" + std::to_string(prom_port) + "/api/v1/";
    {
        process prometheus = start_prometheus(s, prom_port);
        std::string q = api + "query?query=" + escape("templog_temperature_celsius{sensor=\"0\"}");
        std::string answer = answer_once(q, "\"device\":\"ttyUSB0\"");
        ASSERT_TRUE(contains(answer, "\"device\":\"ttyUSB0\""))
            << answer << prometheus.output() << ex.err();
        size_t v = answer.find("\"value\":[");
        ASSERT_NE(v, std::string::npos) << answer;
        size_t quote = answer.find('"', answer.find(',', v) + 1);
        EXPECT_EQ(std::stod(answer.substr(quote + 1)), value) << answer;
        answer = http(api + "query?query=" + escape("up{job=\"templog\"}")).body;
        EXPECT_TRUE(contains(answer, "\"1\"]")) << answer;
    }
    EXPECT_FALSE(contains(ex.err(), "failed")) << ex.err();

    // The same Prometheus with a wrong password: several failed scrapes, one line.
    scrape_config("wrong", "scrape pw?");
    process prometheus = start_prometheus(s, prom_port);
    std::string answer =
        answer_once(api + "query?query=" + escape("count_over_time(up{job=\"wrong\"}[5m]) >= 4"),
                    "\"result\":[{");
    ASSERT_TRUE(contains(answer, "\"result\":[{")) << answer << prometheus.output();
    answer = http(api + "query?query=" + escape("max_over_time(up{job=\"wrong\"}[5m])")).body;
    EXPECT_TRUE(contains(answer, "\"0\"]")) << answer;
    std::string err = ex.err();
    EXPECT_EQ(th::count(err, "a login as prom from 127.0.0.1 failed"), 1u) << err;
    EXPECT_FALSE(contains(err, "scrape pw")) << err;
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

// The retained state of sensor 0 for the newest reading: its value as JSON writes that double.
std::string state_line(const std::pair<std::string, double> &newest) {
    return "templog/lab1/ttyUSB0/sensor0 {\"time\":" + newest.first +
           ",\"temperature\":" + nlohmann::json(newest.second).dump() + "}";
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
    ASSERT_TRUE(all.got(state_line(newest))) << all.output();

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
            return contains(retained, state_line(newest)) &&
                   contains(retained, "templog/lab1/ttyUSB0/availability offline") &&
                   contains(retained, "\"unique_id\":\"templog_lab1_ttyUSB0_sensor0\"");
        },
        60))
        << retained << ex.err();

    // A reading again makes them "online"; killed without a word, the exporter leaves the
    // broker to publish its last will.
    subscriber avail(s, port, "sub-avail.log", {"templog/lab1/ttyUSB0/availability"});
    ASSERT_TRUE(avail.got("templog/lab1/ttyUSB0/availability offline")) << avail.output();
    // (Written as a logger started again on the file would: holding it, with a reading of now.)
    tt::held_log logger(c.log);
    tt::append(c.log, std::to_string(std::max<int64_t>(std::stoll(newest.first) + 1,
                                                        time(nullptr))) +
                          "\t-18.5000\t-300.0000\n");
    ASSERT_TRUE(avail.got("templog/lab1/ttyUSB0/availability online")) << avail.output();
    ex.stop(SIGKILL);
    EXPECT_TRUE(th::wait_until(
        [&] { return th::count(avail.output(), "templog/lab1/ttyUSB0/availability offline") == 2; },
        30))
        << avail.output();
}

// What a logger's end looks like to an exporter started after it, with every sink on: templog
// stopped by SIGTERM (its lock let go, no end notice), ended on a communication error (the
// notice), and running but frozen by SIGSTOP (its lock held, no readings). The page's API, MQTT's
// availability, the textfile and /metrics say the same in each row.
TEST(ExportServers, ALoggersEndSaysTheSameInEverySinkWhenTheExporterStartsAfterIt) {
    struct row {
        const char *what;
        std::vector<std::string> sim_args;
        int signal;  // to the logger, 0: the simulator falls silent and templog ends on it
        const char *state;
        const char *stopped, *ended;  // templog_run_stopped, templog_run_ended
    };
    const row rows[] = {
        {"SIGTERM", {}, SIGTERM, "stopped", "1", "0"},
        {"communication error", {"--silent-after", "3"}, 0, "ended", "0", "1"},
        {"frozen", {}, SIGSTOP, "stale", "0", "0"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        tt::scratch s;
        chain c(s, r.sim_args);
        ASSERT_TRUE(c.has_lines(3)) << th::read_file(s.path("templog.log"));
        if (r.signal != 0) {
            kill(c.logger->pid, r.signal);
        } else {
            ASSERT_TRUE(th::wait_until(
                [&] { return contains(th::read_file(c.log), "\nExit on communication error\n"); },
                60))
                << th::read_file(c.log) << th::read_file(s.path("templog.log"));
        }
        if (r.signal == SIGTERM) {
            ASSERT_TRUE(c.logger->wait(30));
        }
        int port = tt::free_port(), http = tt::free_port();
        std::optional<process> broker;
        start_broker(broker, s, port);
        std::string prom = s.mkdir("prom");
        tt::exporter_run ex({"--mqtt", "127.0.0.1:" + std::to_string(port), "--host", "lab1",
                             "--textfile", prom, "--listen", "127.0.0.1:" + std::to_string(http),
                             c.logs},
                            s.dir);
        std::string api, metrics, textfile, availability;
        auto agree = [&] {
            api = tt::body_of(tt::exchange(http, tt::get_request("/api/v1/devices"), 5));
            metrics = tt::body_of(tt::exchange(http, tt::get_request("/metrics"), 5));
            textfile = th::read_file(prom + "/templog-ttyUSB0.prom");
            subscriber a(s, port, "sub-avail.log", {"templog/lab1/ttyUSB0/availability"},
                         {"--retained-only", "-C", "1", "-W", "3"});
            a.wait(10);
            availability = a.output();
            unlink(s.path("sub-avail.log").c_str());
            std::string dev = "{device=\"ttyUSB0\"} ";
            bool same = true;
            for (const std::string *t : {&metrics, &textfile})
                same = same && contains(*t, "templog_run_stopped" + dev + r.stopped + "\n") &&
                       contains(*t, "templog_run_ended" + dev + r.ended + "\n");
            return same && contains(api, std::string("\"state\":\"") + r.state + "\"") &&
                   contains(availability, "templog/lab1/ttyUSB0/availability offline");
        };
        EXPECT_TRUE(th::wait_until(agree, 60)) << api << "\n"
                                               << metrics << "\n"
                                               << textfile << "\n"
                                               << availability << ex.err();
        // And it stays so over more than two looks at the locks (one each 2 s), which is what
        // turning a free log into "stopped" takes.
        double agreed = th::now();
        th::wait_until([&] { return th::now() > agreed + 5; }, 10);
        EXPECT_TRUE(agree()) << api << "\n"
                             << metrics << "\n"
                             << textfile << "\n"
                             << availability << ex.err();
        if (r.signal == SIGSTOP) kill(c.logger->pid, SIGCONT);
        EXPECT_EQ(ex.stop(), 0) << ex.err();
        c.stop();
    }
}

TEST(ExportServers, MosquittoDownAtTheStartGetsTheNewestValueOnceUp) {
    tt::scratch s;
    int port = tt::free_port();
    std::string log = s.path("ttyUSB0.log"), prom = s.mkdir("textfile");
    // Its logger runs (holding the log), with readings of today.
    tt::held_log logger(log);
    std::string newest = std::to_string(time(nullptr));
    th::write_file(log, std::to_string(time(nullptr) - 600) + "\t21.5085\t-300.0000\n");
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
    tt::append(log, newest + "\t21.6000\t-300.0000\n");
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
                            "{\"time\":" + newest + ",\"temperature\":21.6}");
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

using tt::influxd;

TEST(ExportServers, InfluxdbGetsThePointsOnceItIsUp) {
    tt::scratch s;
    influxd db(s);

    // The exporter starts before InfluxDB: it queues and retries.
    chain c(s);
    tt::exporter_run ex({"--influx-url", db.base + "/write?db=templog", "--host", "lab1", c.logs},
                        s.dir);
    ASSERT_TRUE(c.has_lines(1)) << th::read_file(s.path("templog.log"));
    ASSERT_TRUE(th::wait_until([&] { return contains(ex.err(), "cannot send to InfluxDB"); }, 30))
        << ex.err();
    std::string first = c.lines().front();

    ASSERT_TRUE(db.start()) << db.output();
    ASSERT_EQ(db.query("CREATE DATABASE templog").status, 200);

    ASSERT_TRUE(c.has_lines(3));
    c.stop();
    auto newest = c.newest();
    std::string q =
        "SELECT temperature FROM templog WHERE device='ttyUSB0' AND host='lab1' AND sensor='0'";
    std::string answer;
    ASSERT_TRUE(th::wait_until(
        [&] {
            answer = db.select("templog", q).body;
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
    std::string q1 = "SELECT count(temperature) FROM templog WHERE sensor='1'";
    EXPECT_FALSE(contains(db.select("templog", q1).body, "\"series\"")) << answer;
    EXPECT_TRUE(
        contains(ex.err(), "InfluxDB at " + db.base + "/write?db=templog takes the lines again"))
        << ex.err();
    EXPECT_EQ(ex.stop(), 0) << ex.err();
}

// A listening socket on 127.0.0.1 that takes connections and never answers them.
struct silent_server {
    int fd = -1, port = 0;
    std::vector<int> taken;
    silent_server() { fd = tt::listen_loopback(16, port); }
    // Waits (bounded) until `n` connections were taken, and what came on each, a request's
    // head at least.
    bool take(size_t n, double bound_s) {
        return th::wait_until(
            [&] {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 100) == 1) {
                    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) taken.push_back(c);
                }
                return taken.size() >= n;
            },
            bound_s);
    }
    void close_all() {
        for (int c : taken) close(c);
        taken.clear();
        if (fd >= 0) close(fd);
        fd = -1;
    }
    ~silent_server() { close_all(); }
};

// An InfluxDB that takes the connection and never answers holds up neither the textfile nor
// a stop; the queue waits for the real one, which then gets every point.
TEST(ExportServers, SilentInfluxdbHoldsUpNothingAndGetsEveryPointOnceReal) {
    tt::scratch s;
    silent_server silent;
    std::string url = "http://127.0.0.1:" + std::to_string(silent.port) + "/write?db=templog";
    std::string log = s.path("ttyUSB0.log");
    std::string prom = s.mkdir("prom"), prom2 = s.mkdir("prom2");
    th::write_file(log, "1797731978\t20.0000\t-300.0000\n");
    tt::exporter_run ex({"--textfile", prom, "--influx-url", url, "--host", "lab1", log}, s.dir);
    tt::exporter_run stopped({"--textfile", prom2, "--influx-url", url, log}, s.dir, "stopped");
    ASSERT_TRUE(silent.take(2, 30)) << ex.err() << stopped.err();

    // Each line reaches the textfile while both POSTs hang.
    constexpr int lines = 6;
    for (int i = 1; i < lines; ++i) {
        char line[64], value[32];
        snprintf(line, sizeof line, "%d\t2%d.0000\t-300.0000\n", 1797731978 + 5 * i, i);
        snprintf(value, sizeof value, "} 2%d.0000\n", i);
        double t0 = th::now();
        tt::append(log, line);
        ASSERT_TRUE(th::wait_until(
            [&] { return contains(th::read_file(prom + "/templog-ttyUSB0.prom"), value); }, 15))
            << "line " << i << " not in the textfile after " << th::now() - t0 << " s\n"
            << ex.err();
    }
    // A stop while its POST hangs.
    ASSERT_TRUE(th::wait_until(
        [&] { return contains(th::read_file(prom2 + "/templog-ttyUSB0.prom"), "} 25.0000\n"); },
        15));
    // It ends by itself within its own bound (one that waited for the POST would be killed
    // after 30 s, its status -1); how soon is for the benchmark.
    EXPECT_EQ(stopped.stop(SIGTERM, 30), 0) << stopped.err();
    EXPECT_TRUE(contains(stopped.err(), "lines not sent to InfluxDB at " + url)) << stopped.err();

    // The real InfluxDB on the same port.
    silent.close_all();
    influxd db(s, silent.port);
    ASSERT_TRUE(db.start()) << db.output();
    ASSERT_EQ(db.query("CREATE DATABASE templog").status, 200);
    std::string answer;
    ASSERT_TRUE(th::wait_until(
        [&] {
            answer = db.select("templog", "SELECT count(temperature) FROM templog").body;
            return contains(answer, "[0," + std::to_string(lines) + "]");
        },
        60))
        << answer << ex.err();
    answer = db.select("templog", "SELECT temperature FROM templog WHERE host='lab1'").body;
    for (int i = 0; i < lines; ++i)
        EXPECT_TRUE(contains(
            answer, "[" + std::to_string(1797731978 + 5 * i) + "," + std::to_string(20 + i) + "]"))
            << answer;
    EXPECT_EQ(ex.stop(), 0) << ex.err();
}

// Logged in with a user and a password (from a file, or the environment): the points arrive,
// and the password is in no message and not on the command line.
TEST(ExportServers, InfluxdbWithAuthenticationTakesThePasswordFromAFile) {
    tt::scratch s;
    influxd db(s);
    ASSERT_TRUE(db.start(true)) << db.output();
    // The first user may be made without logging in.
    const char *secret = "Pa55-w0rd.s3cret";
    const std::string admin = std::string("admin:") + secret;
    ASSERT_EQ(db.query(std::string("CREATE USER admin WITH PASSWORD '") + secret +
                       "' WITH ALL PRIVILEGES")
                  .status,
              200);
    ASSERT_EQ(db.query("CREATE DATABASE templog", admin.c_str()).status, 200);
    ASSERT_EQ(db.query("CREATE DATABASE templog", nullptr).status, 401);

    std::string log = s.path("ttyUSB0.log"), password = s.path("influx-password");
    th::write_file(log, "1797731978\t20.0000\t-300.0000\n");
    th::write_file(password, std::string(secret) + "\n");
    std::string url = db.base + "/write?db=templog&precision=s";
    tt::exporter_run ex({"--influx-url", url, "--influx-user", "admin", "--influx-password-file",
                         password, "--host", "lab1", log},
                        s.dir);
    tt::append(log, "1797731983\t21.0000\t-300.0000\n");
    std::string answer;
    ASSERT_TRUE(th::wait_until(
        [&] {
            answer = db.select("templog", "SELECT temperature FROM templog", admin.c_str()).body;
            return contains(answer, "[1797731983,21]");
        },
        30))
        << answer << ex.err();
    EXPECT_TRUE(contains(answer, "[1797731978,20]")) << answer;
    std::string cmdline = th::read_file("/proc/" + std::to_string(ex.child.pid) + "/cmdline");
    EXPECT_TRUE(contains(cmdline, password)) << cmdline;
    EXPECT_FALSE(contains(cmdline, secret)) << cmdline;

    // From the environment; and a wrong one is refused with a message that shows neither.
    std::string log2 = s.path("ttyACM0.log");
    th::write_file(log2, "1797731990\t22.0000\t-300.0000\n");
    auto run_with = [&](const std::string &pw, const std::string &name, bool once) {
        std::vector<std::string> args{TEMPLOG_EXPORT_BIN, "--influx-url", url,
                                      "--influx-user",    "admin",        log2};
        if (once) args.insert(args.begin() + 1, "--once");
        int err = open(s.path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        th::SpawnOptions o;
        o.stderr_fd = err;
        o.env = {"no_proxy=*", "NO_PROXY=*", "TEMPLOG_EXPORT_INFLUX_PASSWORD=" + pw};
        th::Child c = th::spawn(args, o);
        close(err);
        return c;
    };
    th::Child from_env = run_with(secret, "env.err", true);
    th::wait_child(from_env, 30);
    EXPECT_EQ(from_env.status, 0) << th::read_file(s.path("env.err"));
    answer = db.select_until("templog", "SELECT temperature FROM templog WHERE device='ttyACM0'",
                             "[1797731990,22]", admin.c_str());
    EXPECT_TRUE(contains(answer, "[1797731990,22]")) << answer;

    th::Child wrong = run_with("not-the-Pa55", "wrong.err", false);
    EXPECT_TRUE(th::wait_until(
        [&] { return contains(th::read_file(s.path("wrong.err")), "HTTP 401"); }, 30))
        << th::read_file(s.path("wrong.err"));
    kill(wrong.pid, SIGTERM);
    th::wait_child(wrong, 20);
    std::string err_wrong = th::read_file(s.path("wrong.err"));
    EXPECT_FALSE(contains(err_wrong, "not-the-Pa55")) << err_wrong;
    EXPECT_EQ(th::count(err_wrong, "HTTP 401"), 1u) << err_wrong;
    EXPECT_EQ(ex.stop(), 0) << ex.err();
    EXPECT_FALSE(contains(ex.err(), secret)) << ex.err();
}

std::string json_text(const std::string &v) {
    std::string out = "\"";
    for (char c : v) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Device and host names with every character the line protocol treats specially come back
// from InfluxDB as they were; a partial write is reported with what InfluxDB stored.
TEST(ExportServers, InfluxdbStoresOddNamesAsTheyAreAndAPartialWriteIsCounted) {
    tt::scratch s;
    influxd db(s);
    ASSERT_TRUE(db.start()) << db.output();
    ASSERT_EQ(db.query("CREATE DATABASE names").status, 200);
    ASSERT_EQ(db.query("CREATE DATABASE partial").status, 200);

    // name in the file, name InfluxDB keeps
    const std::pair<std::string, std::string> names[] = {
        {"a b,c=d", "a b,c=d"},
        {"back\\slash", "back\\slash"},
        {"x\\,y\\ z\\=w", "x\\,y\\ z\\=w"},
        {"two\\\\", "two\\_"},
        // A final backslash cannot be written: it would escape the separator after it.
        {"freezer\\", "freezer_"},
        {"=,", "=,"},
        {"K\xc3\xbchlraum", "K\xc3\xbchlraum"},
    };
    std::string logs = s.mkdir("logs");
    for (const auto &n : names)
        th::write_file(logs + "/" + n.first + "-20261220-101500.log",
                       "1797731978\t20.0000\t-300.0000\n");
    const std::string host = "lab 1,x=y\\z";
    tt::exporter_run ex(
        {"--once", "--influx-url", db.base + "/write?db=names&precision=s", "--host", host, logs},
        s.dir);
    EXPECT_EQ(ex.wait(60), 0) << ex.err();
    std::string count = "[0," + std::to_string(std::size(names)) + "]";
    std::string answer = db.select_until("names", "SELECT count(temperature) FROM templog", count);
    EXPECT_TRUE(contains(answer, count)) << answer;
    answer = db.select("names", "SHOW TAG VALUES FROM templog WITH KEY = device").body;
    for (const auto &n : names)
        EXPECT_TRUE(contains(answer, "[\"device\"," + json_text(n.second) + "]"))
            << n.first << " in " << answer << ex.err();
    answer = db.select("names", "SHOW TAG VALUES FROM templog WITH KEY = host").body;
    EXPECT_TRUE(contains(answer, "[\"host\"," + json_text(host) + "]")) << answer;
    EXPECT_FALSE(contains(ex.err(), "refused")) << ex.err();

    // An integer temperature in the week of the first three points: InfluxDB drops those
    // three (a field's type is fixed per shard) and stores the three of a month later.
    std::string integer = "templog,device=x temperature=1i 1797731978";
    ASSERT_EQ(http(db.base + "/write?db=partial&precision=s", &integer).status, 204);
    std::string log = s.path("ttyUSB0.log"), text;
    for (long t : {1797731978L, 1797731983L, 1797731988L, 1800323978L, 1800323983L, 1800323988L})
        text += std::to_string(t) + "\t20.0000\t-300.0000\n";
    th::write_file(log, text);
    tt::exporter_run part({"--once", "--influx-url", db.base + "/write?db=partial&precision=s",
                           "--host", "lab1", log},
                          s.dir, "partial");
    EXPECT_EQ(part.wait(60), 1) << part.err();
    EXPECT_TRUE(contains(part.err(), "InfluxDB stored 3 of 6 lines and refused 3 (HTTP 400): "))
        << part.err();
    EXPECT_TRUE(contains(part.err(), "field type conflict")) << part.err();
    answer = db.select_until("partial", "SELECT count(temperature) FROM templog WHERE host='lab1'",
                             ",3]");
    EXPECT_TRUE(contains(answer, ",3]")) << answer;

    // A back-fill longer than the queue holds: --once reads on as InfluxDB takes the lines.
    ASSERT_EQ(db.query("CREATE DATABASE backfill").status, 200);
    std::string long_log = s.path("long.log");
    constexpr int long_lines = 120000;
    {
        std::string t;
        for (int i = 0; i < long_lines; ++i)
            t += std::to_string(1797731978 + i) + "\t20.0000\t-300.0000\n";
        th::write_file(long_log, t);
    }
    tt::exporter_run fill(
        {"--once", "--influx-url", db.base + "/write?db=backfill&precision=s", long_log}, s.dir,
        "backfill");
    EXPECT_EQ(fill.wait(120), 0) << fill.err();
    answer = db.select_until("backfill", "SELECT count(temperature) FROM templog",
                             "[0," + std::to_string(long_lines) + "]");
    EXPECT_TRUE(contains(answer, "[0," + std::to_string(long_lines) + "]")) << answer << fill.err();
    // The same run followed from its start.
    ASSERT_EQ(db.query("CREATE DATABASE followed").status, 200);
    tt::exporter_run followed(
        {"--influx-url", db.base + "/write?db=followed&precision=s", long_log}, s.dir, "followed");
    answer = db.select_until("followed", "SELECT count(temperature) FROM templog",
                             "[0," + std::to_string(long_lines) + "]");
    EXPECT_TRUE(contains(answer, "[0," + std::to_string(long_lines) + "]"))
        << answer << followed.err();
    EXPECT_EQ(followed.stop(), 0) << followed.err();

    // Following: refusals are reported once, until a batch is stored whole again.
    std::string log2 = s.path("ttyACM0.log");
    th::write_file(log2, "1797731978\t20.0000\t-300.0000\n");
    tt::exporter_run follow(
        {"--influx-url", db.base + "/write?db=partial&precision=s", "--host", "lab2", log2}, s.dir,
        "follow");
    ASSERT_TRUE(th::wait_until([&] { return contains(follow.err(), "refused"); }, 30))
        << follow.err();
    for (long t : {1797731983L, 1797731988L}) {
        tt::append(log2, std::to_string(t) + "\t20.0000\t-300.0000\n");
        ASSERT_TRUE(th::wait_until(
            [&] { return tt::read_offset(follow.child.pid, log2) == tt::file_size(log2); }, 30));
    }
    // A good line shares its batch with a refused one while that one is still on its way:
    // good lines until one goes alone (the first, mostly).
    int good = 0;
    while (good < 10 && !contains(follow.err(), "stores whole batches again")) {
        tt::append(log2, std::to_string(1800323978 + 5 * good++) + "\t20.0000\t-300.0000\n");
        th::wait_until([&] { return contains(follow.err(), "stores whole batches again"); }, 2);
    }
    EXPECT_TRUE(contains(follow.err(), "stores whole batches again")) << follow.err();
    EXPECT_EQ(th::count(follow.err(), "refused"), 2u) << follow.err();  // and "refused meanwhile"
    answer = db.select_until("partial", "SELECT count(temperature) FROM templog WHERE host='lab2'",
                             "," + std::to_string(good) + "]");
    EXPECT_TRUE(contains(answer, "," + std::to_string(good) + "]")) << answer;
    EXPECT_EQ(follow.stop(), 0) << follow.err();
}

}  // namespace
