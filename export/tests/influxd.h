// What the tests against the real InfluxDB share: a small HTTP client (libcurl) and influxd
// (1.x) started on 127.0.0.1 on a free port with its data in the test's scratch folder.
#pragma once

#include <curl/curl.h>

#include <cstdio>
#include <optional>

#include "servers.h"

namespace tt {

// A data line of the InfluxDB tests' logs: sensor 0 always, sensor 1 on every third line,
// values that tell the lines apart.
inline std::string data_line(int64_t t, int64_t i) {
    char buf[96];
    if (i % 3 == 0)
        snprintf(buf, sizeof buf, "%lld\t%d.%04d\t%d.%04d\n", static_cast<long long>(t),
                 static_cast<int>(i % 50), static_cast<int>(i % 10000), 20,
                 static_cast<int>(i % 7));
    else
        snprintf(buf, sizeof buf, "%lld\t%d.%04d\t-300.0000\n", static_cast<long long>(t),
                 static_cast<int>(i % 50), static_cast<int>(i % 10000));
    return buf;
}

inline constexpr double start_bound_s = 60;  // a server's start on a loaded machine

struct http_reply {
    long status = 0;
    std::string body;
};

inline size_t collect(char *p, size_t size, size_t n, void *obj) {
    static_cast<std::string *>(obj)->append(p, size * n);
    return size * n;
}

// A GET, or a POST of `post`; `userpwd` ("user:password") logs in with HTTP Basic.
inline http_reply http(const std::string &url, const std::string *post = nullptr,
                       const char *userpwd = nullptr) {
    http_reply r;
    CURL *c = curl_easy_init();
    if (userpwd) curl_easy_setopt(c, CURLOPT_USERPWD, userpwd);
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

inline std::string escape(const std::string &s) {
    CURL *c = curl_easy_init();
    char *e = curl_easy_escape(c, s.c_str(), static_cast<int>(s.size()));
    std::string out = e;
    curl_free(e);
    curl_easy_cleanup(c);
    return out;
}

// influxd (1.x) on 127.0.0.1:`http_port` with its data in the scratch folder; `auth` turns on
// its authentication; `http_extra` adds settings to its [http] section (max-body-size = N).
// Ready (its /ping answers) when start() returns true.
struct influxd {
    const tt::scratch &s;
    int http_port, rpc_port;
    std::string base;
    std::optional<process> p;
    explicit influxd(const tt::scratch &scratch, int port = tt::free_port())
        : s(scratch), http_port(port), rpc_port(tt::free_port()) {
        while (rpc_port == http_port) rpc_port = tt::free_port();
        base = "http://127.0.0.1:" + std::to_string(http_port);
    }
    bool start(bool auth = false, const std::string &http_extra = "") {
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
                           std::to_string(http_port) + "\"\n  log-enabled = false\n" +
                           (auth ? "  auth-enabled = true\n" : "") + http_extra);
        p.emplace(std::vector<std::string>{"influxd", "-config", s.path("influxdb.conf")},
                  s.path("influxd.log"));
        return th::wait_until([&] { return http(base + "/ping").status == 204; }, start_bound_s);
    }
    // An InfluxQL statement (POSTed, as InfluxDB wants for CREATE and the like).
    http_reply query(const std::string &q, const char *userpwd = nullptr) {
        std::string body = "q=" + escape(q);
        return http(base + "/query", &body, userpwd);
    }
    http_reply select(const std::string &db, const std::string &q, const char *userpwd = nullptr) {
        return http(base + "/query?db=" + db + "&epoch=s&q=" + escape(q), nullptr, userpwd);
    }
    // The answer once it holds `needle` (a shard InfluxDB has just made may take a moment to
    // show in queries), or the last one after a bound.
    std::string select_until(const std::string &db, const std::string &q, const std::string &needle,
                             const char *userpwd = nullptr) {
        std::string answer;
        th::wait_until(
            [&] {
                answer = select(db, q, userpwd).body;
                return answer.find(needle) != std::string::npos;
            },
            15);
        return answer;
    }
    std::string output() const { return p ? p->output() : ""; }
    void stop() { p.reset(); }
};

}  // namespace tt
