// A real Prometheus scraping templog-export over HTTPS in each client-certificate mode of the
// web configuration, its tls_config giving a client certificate as a scrape config does: the
// scrape is up where the mode takes what Prometheus brings, and down where it does not.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "influxd.h"
#include "web_door.h"

namespace {

using tt::contains;

// A self-signed client certificate (its own CA), as NAME.pem and NAME.key.
tt::test_ca self_signed(const tt::scratch &s, const std::string &name) {
    tt::test_ca c{s.path(name + ".key"), s.path(name + ".pem")};
    // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning void;
    // after a failure the paths are still returned, and openssl's log is in the message.
    EXPECT_TRUE(tt::run_tool(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", c.key, "-out", c.cert, "-days", "2", "-subj", "/CN=" + name,
         "-addext", "extendedKeyUsage=clientAuth"},
        s.path("openssl.log")))
        << th::read_file(s.path("openssl.log"));
    return c;
}

// One exporter and the Prometheus job that scrapes it. The job name also names the exporter's
// configuration file and selects the `up` series at the end, so it must be unique.
struct mode_case {
    const char *job;
    const char *auth;                    // client_auth_type
    bool with_ca;                        // client_ca_file: the clients' CA
    // Points at a local of the test, which has to outlive the table.
    const tt::test_ca *prometheus_cert;  // what Prometheus brings; null: none
    bool up;
};

TEST(DoorServers, PrometheusScrapesInEachClientCertificateMode) {
    tt::scratch s;
    std::string logs = td::one_log(s);
    tt::test_ca ca = tt::make_ca(s, "servers");
    tt::test_ca server = tt::make_server_cert(s, ca, "server");
    tt::test_ca clients = tt::make_ca(s, "clients");
    tt::test_ca signed_client = tt::make_server_cert(s, clients, "prometheus", true);
    // Signed by itself and not by the clients' CA: enough where any certificate will do, refused
    // where the mode verifies against client_ca_file.
    tt::test_ca stranger = self_signed(s, "stranger");
    const mode_case cases[] = {
        {"request_none", "RequestClientCert", false, nullptr, true},
        {"any_selfsigned", "RequireAnyClientCert", false, &stranger, true},
        {"any_none", "RequireAnyClientCert", false, nullptr, false},
        {"if_given_signed", "VerifyClientCertIfGiven", true, &signed_client, true},
        {"if_given_stranger", "VerifyClientCertIfGiven", true, &stranger, false},
        {"verify_signed", "RequireAndVerifyClientCert", true, &signed_client, true},
        {"verify_none", "RequireAndVerifyClientCert", true, nullptr, false},
    };
    // Keeps every exporter running past the loop that starts it, because Prometheus scrapes them
    // all afterwards.
    std::vector<std::unique_ptr<tt::exporter_run>> exporters;
    std::string jobs;
    for (const auto &c : cases) {
        std::string config = s.path(std::string(c.job) + ".yml");
        th::write_file(config, "tls_server_config:\n  cert_file: " + server.cert +
                                   "\n  key_file: " + server.key +
                                   "\n  client_auth_type: " + c.auth + "\n" +
                                   (c.with_ca ? "  client_ca_file: " + clients.cert + "\n" : ""));
        chmod(config.c_str(), 0600);
        int port = tt::free_port();
        exporters.push_back(std::make_unique<tt::exporter_run>(
            std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port),
                                     "--web-config", config, logs},
            s.dir, c.job));
        ASSERT_TRUE(td::listens(port)) << exporters.back()->err();
        // The ca_file here is the servers' CA, by which Prometheus checks the exporter; the
        // clients' CA goes only into the exporter's own configuration. A case without a
        // certificate, such as any_none, gets neither cert_file nor key_file.
        jobs += std::string("  - job_name: ") + c.job +
                "\n    scheme: https\n    tls_config:\n      ca_file: " + ca.cert + "\n" +
                (c.prometheus_cert ? "      cert_file: " + c.prometheus_cert->cert +
                                         "\n      key_file: " + c.prometheus_cert->key + "\n"
                                   : "") +
                "    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(port) +
                "']\n";
    }
    // Written once all ports are known. The one second interval replaces Prometheus's default of a
    // minute, so that first samples come soon.
    th::write_file(s.path("prometheus.yml"),
                   "global:\n  scrape_interval: 1s\nscrape_configs:\n" + jobs);
    int prom_port = tt::free_port();
    tt::process prometheus({"prometheus", "--config.file=" + s.path("prometheus.yml"),
                            "--storage.tsdb.path=" + s.mkdir("tsdb"),
                            "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)},
                           s.path("prometheus.log"));
    std::string api = "http://127.0.0.1:" + std::to_string(prom_port) + "/api/v1/";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.job);
        // Its first scrape done: `up` has a sample.
        std::string q = api + "query?query=" + tt::escape("up{job=\"" + std::string(c.job) + "\"}");
        std::string answer;
        // Before the first scrape the result is an empty array, which lacks the `[{`. A failed
        // scrape also records a sample, with value 0, so the cases expected down end this wait too
        // instead of running into the time limit.
        ASSERT_TRUE(th::wait_until(
            [&] {
                answer = tt::http(q).body;
                return contains(answer, "\"result\":[{");
            },
            tt::start_bound_s))
            << answer << prometheus.output();
        // An instant query gives each value as a pair of time and string, such as
        // [1700000000.5,"0"]; matching the closing bracket as well ties the test to the value.
        EXPECT_TRUE(contains(answer, c.up ? "\"1\"]" : "\"0\"]")) << answer;
    }
    // Exporters that turned Prometheus away must exit with 0 just as the scraped ones do.
    for (auto &ex : exporters) EXPECT_EQ(ex->stop(), 0) << ex->err();
}

}  // namespace
