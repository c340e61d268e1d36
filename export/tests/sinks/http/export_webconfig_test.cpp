// templog-export's --web-config (TLS and logins in the web configuration format of Prometheus'
// exporter toolkit) and the Host guard of a loopback listener: broken files refused by name,
// every route behind the login, a wrong login slowed down and reported once, a SIGHUP that
// brings a new certificate and password while a live client stays, and DNS rebinding refused.
// The exporter runs as a child on 127.0.0.1 on a free port; HTTPS requests go through libcurl,
// plain ones are raw bytes on sockets.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "http_client.h"
#include "tls_certs.h"

namespace {

using tt::contains;

struct reply {
    long status = 0;  // 0: no answer (the TLS handshake failed, say)
    std::string body, headers;
};

size_t collect(char *p, size_t size, size_t n, void *obj) {
    static_cast<std::string *>(obj)->append(p, size * n);
    return size * n;
}

// What else a client brings: its certificate, the newest TLS version it speaks.
struct client_side {
    const tt::test_ca *cert = nullptr;
    long max_version = 0;  // CURL_SSLVERSION_MAX_*; 0: curl's default
};

// A GET over HTTPS on a fresh connection, trusting only the CA `ca`; `userpwd` logs in.
reply https_get(int port, const std::string &path, const std::string &ca,
                const char *userpwd = nullptr, bool head = false, client_side side = {}) {
    reply r;
    CURL *c = curl_easy_init();
    if (side.cert) {
        curl_easy_setopt(c, CURLOPT_SSLCERT, side.cert->cert.c_str());
        curl_easy_setopt(c, CURLOPT_SSLKEY, side.cert->key.c_str());
    }
    if (side.max_version)
        curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2 | side.max_version);
    std::string url = "https://127.0.0.1:" + std::to_string(port) + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    if (head) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (userpwd) curl_easy_setopt(c, CURLOPT_USERPWD, userpwd);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_cleanup(c);
    return r;
}

std::string base64(const std::string &in) {
    static constexpr char table[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? table[v & 63] : '=';
    }
    return out;
}

// A plain GET with a Host header and, when given, a login.
std::string plain_request(const std::string &path, const std::string &host,
                          const std::string &userpwd = "", const char *method = "GET") {
    std::string r = std::string(method) + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (!userpwd.empty()) r += "Authorization: Basic " + base64(userpwd) + "\r\n";
    return r + "Connection: close\r\n\r\n";
}

// A followed folder with one run file of one reading.
std::string one_log(const tt::scratch &s) {
    std::string logs = s.mkdir("logs");
    th::write_file(logs + "/ttyUSB0-20261220-101500.log", "1797731978\t21.5085\t-300.0000\n");
    return logs;
}

// Whether the exporter listens on 127.0.0.1:port (within a bound).
bool answers(tt::exporter_run &, int port) {
    return th::wait_until(
        [&] {
            int s = tt::connect_to(port);
            if (s >= 0) close(s);
            return s >= 0;
        },
        30);
}

struct bad_config {
    const char *what;
    std::string text;
    std::string message;  // a part of the error it must give
};

TEST(WebConfig, BrokenFilesAreRefusedAtTheStartWithStatus2AndTheProblemNamed) {
    tt::scratch s;
    tt::test_ca ca = tt::make_ca(s, "one");
    tt::test_ca server = tt::make_server_cert(s, ca, "server");
    tt::test_ca other = tt::make_server_cert(s, ca, "other");
    std::string hash = tt::bcrypt_hash(s, "right password");
    th::write_file(s.path("notes.txt"), "not a certificate\n");
    std::string tls =
        "tls_server_config:\n  cert_file: " + server.cert + "\n  key_file: " + server.key + "\n";
    const bad_config cases[] = {
        {"an unknown key at the top", "tls_server_cofig:\n  cert_file: x\n",
         "unknown key tls_server_cofig"},
        {"an unknown key in tls_server_config", tls + "  ciphers: [AES]\n", "unknown key ciphers"},
        {"an unknown key in http_server_config", "http_server_config:\n  http3: true\n",
         "http_server_config: unknown key http3"},
        {"a missing certificate file",
         "tls_server_config:\n  cert_file: " + s.path("gone.pem") + "\n  key_file: " + server.key +
             "\n",
         "cert_file " + s.path("gone.pem") + ": No such file or directory"},
        {"no key_file", "tls_server_config:\n  cert_file: " + server.cert + "\n",
         "key_file is missing"},
        {"a key of another certificate",
         "tls_server_config:\n  cert_file: " + server.cert + "\n  key_file: " + other.key + "\n",
         "and key_file"},
        {"a certificate file that holds none",
         "tls_server_config:\n  cert_file: " + s.path("notes.txt") + "\n  key_file: " + server.key +
             "\n",
         "cert_file " + s.path("notes.txt") + " and key_file"},
        {"a password instead of a hash", "basic_auth_users:\n  alice: right password\n",
         "alice: not a bcrypt hash"},
        {"a cut bcrypt hash", "basic_auth_users:\n  alice: '" + hash.substr(0, 40) + "'\n",
         "alice: not a bcrypt hash"},
        {"a hash of another kind (SHA-512 crypt)",
         "basic_auth_users:\n  alice: '$6$salt$IxDD3jeSOb5eB1CX5LBsqZFVkJdido3OUILO5Ifz5iwMuTS4XM"
         "S130MTSuDDl3aCI6WouIL9AjRbLCelDCy.g.'\n",
         "alice: not a bcrypt hash"},
        {"a user name with ':'", "basic_auth_users:\n  'a:b': '" + hash + "'\n",
         "a user name with ':' cannot log in"},
        {"users not as a map", "basic_auth_users:\n  - alice\n", "basic_auth_users: not a map"},
        {"an unknown min_version", tls + "  min_version: TLS14\n", "min_version TLS14 is none of"},
        {"min_version above max_version", tls + "  min_version: TLS13\n  max_version: TLS12\n",
         "min_version is above max_version"},
        {"an unknown client_auth_type", tls + "  client_auth_type: Sometimes\n",
         "client_auth_type Sometimes is none of"},
        {"client CAs without a client auth type", tls + "  client_ca_file: " + ca.cert + "\n",
         "client_ca_file is given, but client_auth_type is NoClientCert"},
        {"a client CA file that holds no certificate",
         tls + "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " +
             s.path("notes.txt") + "\n",
         "client_ca_file " + s.path("notes.txt") + ": no certificate in it"},
        {"a key given twice", tls + "  cert_file: " + server.cert + "\n",
         "tls_server_config: cert_file: given twice"},
        {"a user given twice",
         "basic_auth_users:\n  alice: '" + hash + "'\n  alice: '" + hash + "'\n",
         "basic_auth_users: alice: given twice"},
        {"not YAML", "tls_server_config: [cert_file\n", "not YAML: line"},
        {"a list, not settings", "- tls_server_config\n", "not a map of settings"},
    };
    for (const auto &c : cases) {
        std::string file = s.path("web.yml");
        th::write_file(file, c.text);
        tt::exporter_run ex({"--listen", "127.0.0.1:" + std::to_string(tt::free_port()),
                             "--web-config", file, s.dir},
                            s.dir);
        EXPECT_EQ(ex.wait(30), 2) << c.what << ": " << ex.err();
        std::string err = ex.err();
        EXPECT_TRUE(contains(err, "templog-export: --web-config " + file + ": ")) << c.what << err;
        EXPECT_TRUE(contains(err, c.message)) << c.what << ": " << err;
        EXPECT_EQ(th::count(err, "\n"), 1u) << c.what << ": " << err;
        // No secret is ever shown: no key, no hash, no password.
        EXPECT_FALSE(contains(err, "PRIVATE")) << c.what << ": " << err;
        EXPECT_FALSE(contains(err, hash.substr(7, 20))) << c.what << ": " << err;
        EXPECT_FALSE(contains(err, "$6$salt")) << c.what << ": " << err;
        EXPECT_FALSE(contains(err, "right password")) << c.what << ": " << err;
        EXPECT_FALSE(contains(err, "listening")) << c.what << ": " << err;
    }
    // The file itself missing, and a --web-config without a listener.
    tt::exporter_run gone({"--listen", "127.0.0.1:" + std::to_string(tt::free_port()),
                           "--web-config", s.path("none.yml"), s.dir},
                          s.dir, "gone");
    EXPECT_EQ(gone.wait(30), 2) << gone.err();
    EXPECT_TRUE(contains(gone.err(), s.path("none.yml") + ": No such file or directory"))
        << gone.err();
    tt::exporter_run folder(
        {"--listen", "127.0.0.1:" + std::to_string(tt::free_port()), "--web-config", s.dir, s.dir},
        s.dir, "folder");
    EXPECT_EQ(folder.wait(30), 2) << folder.err();
    EXPECT_TRUE(contains(folder.err(), s.dir + ": not a file")) << folder.err();
    th::write_file(s.path("web.yml"), tls);
    tt::exporter_run alone({"--textfile", s.dir, "--web-config", s.path("web.yml"), s.dir}, s.dir,
                           "alone");
    EXPECT_EQ(alone.wait(30), 2) << alone.err();
    EXPECT_TRUE(contains(alone.err(), "--web-config needs --listen")) << alone.err();
}

// DNS rebinding: a page of another site whose name is made to resolve to 127.0.0.1 sends its own
// name as Host. Without a login, the loopback listener answers only loopback names.
TEST(WebConfig, ALoopbackListenerWithoutLoginAnswersOnlyLoopbackHostNames) {
    tt::scratch s;
    std::string logs = one_log(s);
    int port = tt::free_port();
    std::string p = ":" + std::to_string(port);
    tt::exporter_run ex({"--listen", "127.0.0.1" + p, logs}, s.dir);
    ASSERT_TRUE(answers(ex, port)) << ex.err();
    const std::pair<std::string, int> hosts[] = {
        {"evil.example", 421},
        {"evil.example" + p, 421},
        {"127.0.0.1.evil.example" + p, 421},
        {"localhost.evil.example", 421},
        {"192.168.1.10" + p, 421},
        {"[::2]" + p, 421},
        {"localhost:x", 421},
        {"localhost" + p, 200},
        {"localhost", 200},
        {"LocalHost" + p, 200},
        {"127.0.0.1" + p, 200},
        {"127.0.0.1", 200},
        {"127.1.2.3" + p, 200},
        {"[::1]" + p, 200},
    };
    for (const auto &[host, status] : hosts)
        for (const char *path : {"/metrics", "/api/v1/devices", "/events"}) {
            // The live stream is only asked for its headers, so that it does not stay open.
            std::string answer = tt::exchange(
                port,
                plain_request(path, host, "", *path == '/' && path[1] == 'e' ? "HEAD" : "GET"), 10);
            EXPECT_EQ(tt::status_of(answer), status) << "Host: " << host << " " << path << "\n"
                                                     << answer;
            if (status == 421) {
                EXPECT_FALSE(contains(answer, "21.5085")) << answer;
            }
        }
    EXPECT_EQ(ex.stop(), 0) << ex.err();

    // With a login the login is the guard: another name with the right login is answered.
    th::write_file(s.path("web.yml"),
                   "basic_auth_users:\n  lab: '" + tt::bcrypt_hash(s, "pw") + "'\n");
    int port2 = tt::free_port();
    tt::exporter_run login(
        {"--listen", "127.0.0.1:" + std::to_string(port2), "--web-config", s.path("web.yml"), logs},
        s.dir, "login");
    ASSERT_TRUE(answers(login, port2)) << login.err();
    EXPECT_EQ(tt::status_of(tt::exchange(port2, plain_request("/metrics", "evil.example"))), 401);
    std::string answer = tt::exchange(port2, plain_request("/metrics", "lab.example", "lab:pw"));
    EXPECT_EQ(tt::status_of(answer), 200) << answer;
    EXPECT_TRUE(contains(answer, "21.5085")) << answer;
}

TEST(WebConfig, EveryRouteNeedsTheLoginOverTls) {
    tt::scratch s;
    std::string logs = one_log(s);
    tt::test_ca ca = tt::make_ca(s, "one");
    tt::test_ca server = tt::make_server_cert(s, ca, "server");
    th::write_file(s.path("web.yml"),
                   "tls_server_config:\n  cert_file: server.pem\n"
                   "  key_file: server.key\n  min_version: TLS12\n"
                   "basic_auth_users:\n  lab: '" +
                       tt::bcrypt_hash(s, "pw") + "'\n");
    int port = tt::free_port();
    tt::exporter_run ex({"--listen", "127.0.0.1:" + std::to_string(port), "--web-config",
                         s.path("web.yml"), logs},
                        s.dir);
    ASSERT_TRUE(answers(ex, port)) << ex.err();
    EXPECT_TRUE(th::wait_until(
        [&] {
            return contains(ex.err(), "listening on https://127.0.0.1:" + std::to_string(port));
        },
        30))
        << ex.err();
    for (const char *path :
         {"/", "/static/app.js", "/static/page.js", "/static/words.js", "/static/plot.js",
          "/static/cards.js", "/static/api.js", "/static/fleet.js", "/api/v1/devices",
          "/api/v1/readings?device=ttyUSB0&since=0", "/events", "/metrics", "/nothing-here"}) {
        reply r = https_get(port, path, ca.cert);
        EXPECT_EQ(r.status, 401) << path << r.headers << r.body;
        EXPECT_TRUE(contains(r.headers, "WWW-Authenticate: Basic realm=\"templog\""))
            << path << r.headers;
        EXPECT_FALSE(contains(r.body, "21.5085")) << path << r.body;
        // The live stream is only asked for its headers, so that it does not stay open.
        reply ok = https_get(port, path, ca.cert, "lab:pw", std::string(path) == "/events");
        EXPECT_EQ(ok.status, std::string(path) == "/nothing-here" ? 404 : 200)
            << path << ok.headers << ok.body << ex.err();
    }
    EXPECT_TRUE(contains(https_get(port, "/metrics", ca.cert, "lab:pw").body, "} 21.5085\n"));
    // Plain HTTP on the TLS port gets nothing.
    EXPECT_EQ(tt::status_of(tt::exchange(port, plain_request("/metrics", "127.0.0.1"), 10)), 0);
    EXPECT_EQ(ex.stop(), 0) << ex.err();
}

// client_auth_type and client_ca_file: which client certificates get through; min_version:
// an older client is refused in the handshake.
TEST(WebConfig, ClientCertificatesAndTheLowestTlsVersionAreEnforced) {
    tt::scratch s;
    std::string logs = one_log(s);
    tt::test_ca ca = tt::make_ca(s, "one"), clients = tt::make_ca(s, "clients"),
                other = tt::make_ca(s, "other");
    tt::test_ca server = tt::make_server_cert(s, ca, "server");
    tt::test_ca known = tt::make_server_cert(s, clients, "known", true);
    tt::test_ca stranger = tt::make_server_cert(s, other, "stranger", true);
    struct auth_case {
        const char *type;
        int none, known, stranger;  // the status for no certificate, a trusted one, another
    };
    const auth_case cases[] = {
        {"RequireAndVerifyClientCert", 403, 200, 403},
        {"VerifyClientCertIfGiven", 200, 200, 403},
        {"RequireAnyClientCert", 403, 200, 200},
        {"RequestClientCert", 200, 200, 200},
    };
    for (const auto &c : cases) {
        th::write_file(s.path("web.yml"),
                       "tls_server_config:\n  cert_file: server.pem\n"
                       "  key_file: server.key\n  client_auth_type: " +
                           std::string(c.type) + "\n  client_ca_file: clients-ca.pem\n");
        int port = tt::free_port();
        tt::exporter_run ex({"--listen", "127.0.0.1:" + std::to_string(port), "--web-config",
                             s.path("web.yml"), logs},
                            s.dir, c.type);
        ASSERT_TRUE(answers(ex, port)) << ex.err();
        EXPECT_EQ(https_get(port, "/metrics", ca.cert).status, c.none) << c.type << ex.err();
        EXPECT_EQ(https_get(port, "/metrics", ca.cert, nullptr, false, {&known}).status, c.known)
            << c.type;
        EXPECT_EQ(https_get(port, "/metrics", ca.cert, nullptr, false, {&stranger}).status,
                  c.stranger)
            << c.type;
    }
    th::write_file(s.path("web.yml"),
                   "tls_server_config:\n  cert_file: server.pem\n"
                   "  key_file: server.key\n  min_version: TLS13\n");
    int port = tt::free_port();
    tt::exporter_run ex(
        {"--listen", "127.0.0.1:" + std::to_string(port), "--web-config", s.path("web.yml"), logs},
        s.dir, "tls13");
    ASSERT_TRUE(answers(ex, port)) << ex.err();
    EXPECT_EQ(https_get(port, "/metrics", ca.cert).status, 200) << ex.err();
    EXPECT_EQ(
        https_get(port, "/metrics", ca.cert, nullptr, false, {nullptr, CURL_SSLVERSION_MAX_TLSv1_2})
            .status,
        0);
}

// Wrong logins from one address: each is answered 401, the next try waits longer each time
// (its connection held, not the loop: others are answered meanwhile), and one line says so.
TEST(WebConfig, WrongLoginsAreSlowedDownReportedOnceAndHoldUpNobodyElse) {
    tt::scratch s;
    std::string logs = one_log(s);
    th::write_file(s.path("web.yml"),
                   "basic_auth_users:\n  lab: '" + tt::bcrypt_hash(s, "pw") + "'\n");
    int port = tt::free_port();
    tt::exporter_run ex(
        {"--listen", "127.0.0.1:" + std::to_string(port), "--web-config", s.path("web.yml"), logs},
        s.dir);
    ASSERT_TRUE(answers(ex, port)) << ex.err();
    const std::string wrong = plain_request("/metrics", "127.0.0.1", "lab:secret-guess");
    // Three wrong tries, one after the other: the third waited for the second's delay.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tt::status_of(tt::exchange(port, wrong)), 401);
    // The fourth is held back for a while (two seconds by now); meanwhile a request without a
    // login, and one of an unknown user, are answered.
    double sent = th::now();
    int held = tt::connect_to(port);
    ASSERT_TRUE(tt::send_all(held, wrong));
    std::string other = tt::exchange(port, plain_request("/metrics", "127.0.0.1"));
    EXPECT_EQ(tt::status_of(other), 401) << other;
    pollfd pf{held, POLLIN, 0};
    bool answered_meanwhile = poll(&pf, 1, 0) > 0;
    std::string late = tt::read_to_close(held, 60);
    double waited = th::now() - sent;
    close(held);
    EXPECT_EQ(tt::status_of(late), 401) << late;
    EXPECT_FALSE(answered_meanwhile) << late;
    EXPECT_GE(waited, 1.5);
    // The right login after the wrong ones: answered (after the wait), and the count starts
    // afresh.
    std::string right = tt::exchange(port, plain_request("/metrics", "127.0.0.1", "lab:pw"), 60);
    EXPECT_EQ(tt::status_of(right), 200) << right;
    EXPECT_EQ(tt::status_of(tt::exchange(port, plain_request("/metrics", "127.0.0.1", "lab:pw"))),
              200);
    std::string err = ex.err();
    EXPECT_EQ(th::count(err, "a login as lab from 127.0.0.1 failed"), 1u) << err;
    EXPECT_FALSE(contains(err, "secret-guess")) << err;
    EXPECT_EQ(ex.stop(), 0) << ex.err();
}

// SIGHUP: a renewed certificate (from another CA) and a changed password apply to new
// connections, while a live client connected before goes on getting the readings; a broken file
// then keeps what is in use, with one warning.
TEST(WebConfig, SighupBringsANewCertificateAndPasswordWhileALiveClientStays) {
    tt::scratch s;
    std::string logs = one_log(s);
    std::string log = logs + "/ttyUSB0-20261220-101500.log";
    tt::test_ca one = tt::make_ca(s, "one"), two = tt::make_ca(s, "two");
    tt::test_ca first = tt::make_server_cert(s, one, "first");
    tt::test_ca second = tt::make_server_cert(s, two, "second");
    std::string cert = s.path("server.pem"), key = s.path("server.key");
    th::write_file(cert, th::read_file(first.cert));
    th::write_file(key, th::read_file(first.key));
    std::string config = s.path("web.yml");
    th::write_file(config,
                   "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
                   "basic_auth_users:\n  lab: '" +
                       tt::bcrypt_hash(s, "old") + "'\n");
    int port = tt::free_port();
    tt::exporter_run ex(
        {"--listen", "127.0.0.1:" + std::to_string(port), "--web-config", config, logs}, s.dir);
    ASSERT_TRUE(answers(ex, port)) << ex.err();
    ASSERT_EQ(https_get(port, "/metrics", one.cert, "lab:old").status, 200) << ex.err();
    // The live client, a curl that holds /events open.
    tt::process live({"curl", "-sSN", "--noproxy", "*", "--cacert", one.cert, "-u", "lab:old",
                      "https://127.0.0.1:" + std::to_string(port) + "/events"},
                     s.path("live.out"));
    ASSERT_TRUE(th::wait_until([&] { return contains(live.output(), "event: state"); }, 30))
        << live.output();

    th::write_file(cert, th::read_file(second.cert));
    th::write_file(key, th::read_file(second.key));
    th::write_file(config,
                   "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
                   "basic_auth_users:\n  lab: '" +
                       tt::bcrypt_hash(s, "new") + "'\n");
    kill(ex.child.pid, SIGHUP);
    ASSERT_TRUE(th::wait_until(
        [&] { return contains(ex.err(), "read the web configuration " + config + " again"); }, 30))
        << ex.err();
    EXPECT_EQ(https_get(port, "/metrics", two.cert, "lab:new").status, 200) << ex.err();
    EXPECT_EQ(https_get(port, "/metrics", one.cert, "lab:new").status, 0);
    EXPECT_EQ(https_get(port, "/metrics", two.cert, "lab:old").status, 401);
    // The live client stayed, and hears of the next reading.
    tt::append(log, "1797731979\t21.6000\t-300.0000\n");
    EXPECT_TRUE(th::wait_until([&] { return contains(live.output(), "\"time\":1797731979"); }, 30))
        << live.output();
    EXPECT_TRUE(live.running()) << live.output();

    // A broken file: one warning, and the settings in use stay.
    th::write_file(config, "tls_server_config:\n  cert_file: server.pem\n  key_file: [\n");
    kill(ex.child.pid, SIGHUP);
    ASSERT_TRUE(th::wait_until([&] { return contains(ex.err(), "the settings in use stay"); }, 30))
        << ex.err();
    EXPECT_EQ(th::count(ex.err(), "the settings in use stay"), 1u) << ex.err();
    EXPECT_EQ(th::count(ex.err(), "templog-export: --web-config " + config + ": not YAML"), 1u)
        << ex.err();
    EXPECT_EQ(https_get(port, "/metrics", two.cert, "lab:new").status, 200) << ex.err();
    tt::append(log, "1797731980\t21.7000\t-300.0000\n");
    EXPECT_TRUE(th::wait_until([&] { return contains(live.output(), "\"time\":1797731980"); }, 30))
        << live.output();
    EXPECT_TRUE(live.running());
    live.stop();
    EXPECT_EQ(ex.stop(), 0) << ex.err();
}

// A connection kept alive across a reload: its next request already meets the new password,
// and the answer closes it, so that the client's next connection meets the new daemon.
TEST(WebConfig, AConnectionKeptAliveAcrossAReloadMeetsTheNewPasswordAndIsHandedOver) {
    tt::scratch s;
    std::string logs = one_log(s);
    std::string config = s.path("web.yml");
    th::write_file(config, "basic_auth_users:\n  lab: '" + tt::bcrypt_hash(s, "old") + "'\n");
    int port = tt::free_port();
    tt::exporter_run ex(
        {"--listen", "127.0.0.1:" + std::to_string(port), "--web-config", config, logs}, s.dir);
    ASSERT_TRUE(answers(ex, port)) << ex.err();
    auto request = [](const std::string &userpwd) {
        return "GET /api/v1/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
               base64(userpwd) + "\r\n\r\n";
    };
    auto complete = [](const std::string &t) {
        size_t end = t.find("\r\n\r\n");
        size_t cl = t.find("Content-Length: ");
        return end != std::string::npos && cl != std::string::npos &&
               t.size() >= end + 4 + std::stoul(t.substr(cl + 16));
    };
    int fd = tt::connect_to(port);
    ASSERT_TRUE(tt::send_all(fd, request("lab:old")));
    std::string first = tt::read_until(fd, complete, 30);
    EXPECT_EQ(tt::status_of(first), 200) << first;
    EXPECT_FALSE(contains(first, "Connection: close")) << first;

    th::write_file(config, "basic_auth_users:\n  lab: '" + tt::bcrypt_hash(s, "new") + "'\n");
    kill(ex.child.pid, SIGHUP);
    ASSERT_TRUE(th::wait_until([&] { return contains(ex.err(), "again"); }, 30)) << ex.err();
    ASSERT_TRUE(tt::send_all(fd, request("lab:new")));
    bool closed = false;
    std::string second = tt::read_to_close(fd, 30, &closed);
    close(fd);
    EXPECT_EQ(tt::status_of(second), 200) << second;
    EXPECT_TRUE(contains(second, "Connection: close")) << second;
    EXPECT_TRUE(closed);
    EXPECT_EQ(tt::status_of(tt::exchange(port, plain_request("/metrics", "127.0.0.1", "lab:old"))),
              401);
    EXPECT_EQ(tt::status_of(tt::exchange(port, plain_request("/metrics", "127.0.0.1", "lab:new"))),
              200);
    EXPECT_EQ(ex.stop(), 0) << ex.err();
}

}  // namespace
