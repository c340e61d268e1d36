// What the tests of templog-export's door (the login, TLS and the web configuration) use to
// talk to it: HTTPS requests through libcurl with the client's side of TLS chosen, plain
// requests as raw bytes, from any loopback address.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "http_client.h"
#include "tls_certs.h"

namespace td {

struct reply {
    long status = 0;  // 0: no answer (the TLS handshake failed, say)
    std::string body, headers;
};

inline size_t collect(char *p, size_t size, size_t n, void *obj) {
    static_cast<std::string *>(obj)->append(p, size * n);
    return size * n;
}

// What the client brings to TLS: its certificate, the newest version it speaks, the cipher
// suites (OpenSSL's names) and the curves it offers; empty: curl's defaults.
struct client_side {
    const tt::test_ca *cert = nullptr;
    long max_version = 0;  // CURL_SSLVERSION_MAX_*
    std::string ciphers, tls13_ciphers, curves;
    bool insecure = false;  // the server's certificate taken unchecked (one out of its time)
};

// A GET over HTTPS (or plain HTTP with `plain`) on a fresh connection to 127.0.0.1:port,
// trusting only the CA `ca`; `userpwd` logs in.
inline reply get(int port, const std::string &path, const std::string &ca,
                 const std::string &userpwd = "", const client_side &side = {},
                 bool plain = false) {
    reply r;
    CURL *c = curl_easy_init();
    if (side.cert) {
        curl_easy_setopt(c, CURLOPT_SSLCERT, side.cert->cert.c_str());
        curl_easy_setopt(c, CURLOPT_SSLKEY, side.cert->key.c_str());
    }
    if (side.max_version)
        curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_0 | side.max_version);
    if (!side.ciphers.empty()) curl_easy_setopt(c, CURLOPT_SSL_CIPHER_LIST, side.ciphers.c_str());
    if (!side.tls13_ciphers.empty())
        curl_easy_setopt(c, CURLOPT_TLS13_CIPHERS, side.tls13_ciphers.c_str());
    if (!side.curves.empty()) curl_easy_setopt(c, CURLOPT_SSL_EC_CURVES, side.curves.c_str());
    if (side.insecure) curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    std::string url =
        std::string(plain ? "http" : "https") + "://127.0.0.1:" + std::to_string(port) + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    if (!userpwd.empty()) curl_easy_setopt(c, CURLOPT_USERPWD, userpwd.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_cleanup(c);
    return r;
}

inline std::string base64(const std::string &in) {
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

// A plain GET of /metrics with a login, one request on its connection.
inline std::string login_request(const std::string &userpwd) {
    return "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + base64(userpwd) +
           "\r\nConnection: close\r\n\r\n";
}

// A connection to 127.0.0.1:port made from the loopback address `from` (127.0.0.0/8 is all
// this machine's), -1 when it fails.
inline int connect_from(const std::string &from, int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{}, peer{};
    local.sin_family = peer.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
    peer.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        connect(s, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// One request from `from`, its whole answer ("" when there was none within `timeout_s`).
inline std::string exchange_from(const std::string &from, int port, const std::string &request,
                                 double timeout_s = 60) {
    int s = connect_from(from, port);
    if (s < 0) return "";
    std::string answer = tt::send_all(s, request) ? tt::read_to_close(s, timeout_s) : "";
    close(s);
    return answer;
}

// A followed folder with one run file of one reading.
inline std::string one_log(const tt::scratch &s) {
    std::string logs = s.mkdir("logs");
    th::write_file(logs + "/ttyUSB0-20261220-101500.log", "1797731978\t21.5085\t-300.0000\n");
    return logs;
}

// Whether the exporter listens on 127.0.0.1:port (within a bound).
inline bool listens(int port) {
    return th::wait_until(
        [&] {
            int s = tt::connect_to(port);
            if (s >= 0) close(s);
            return s >= 0;
        },
        30);
}

// The bcrypt hash of `password` at `cost`, as htpasswd makes it.
inline std::string bcrypt_at(const tt::scratch &s, const std::string &password, int cost) {
    std::string out = s.path("htpasswd.out");
    unlink(out.c_str());
    EXPECT_TRUE(tt::run_tool({"htpasswd", "-nbBC", std::to_string(cost), "", password}, out));
    std::string h = th::read_file(out);
    while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
    if (!h.empty() && h.front() == ':') h.erase(0, 1);
    return h;
}

}  // namespace td
