// A raw HTTP client for the tests and the benchmark of templog-export's server: plain sockets
// on 127.0.0.1, so that a test can send exactly the bytes a hostile or broken client would
// (a request line without end, thousands of headers, nothing at all) and hold a live stream
// open while it does other things.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "harness.h"

namespace tt {

// A connected socket to 127.0.0.1:port, -1 if the connection failed.
inline int connect_to(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

inline bool send_all(int s, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(s, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads what comes until `done(text)` holds, the peer closes, or `timeout_s` passes.
// `closed` (when given) says whether the peer closed.
template <typename Done>
std::string read_until(int s, Done done, double timeout_s, bool *closed = nullptr) {
    std::string text;
    double until = th::now() + timeout_s;
    if (closed) *closed = false;
    while (!done(text)) {
        double left = until - th::now();
        if (left <= 0) break;
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        char buf[65536];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

inline std::string read_to_close(int s, double timeout_s, bool *closed = nullptr) {
    return read_until(
        s, [](const std::string &) { return false; }, timeout_s, closed);
}

// One request (the bytes as given) on a fresh connection; the whole answer, read until the
// server closes or its length is complete.
inline std::string exchange(int port, const std::string &request, double timeout_s = 30) {
    int s = connect_to(port);
    if (s < 0) return "";
    send_all(s, request);
    std::string out = read_until(
        s,
        [](const std::string &t) {
            size_t end = t.find("\r\n\r\n");
            if (end == std::string::npos) return false;
            size_t cl = t.find("Content-Length: ");
            if (cl == std::string::npos || cl > end) return false;
            return t.size() >= end + 4 + std::stoul(t.substr(cl + 16));
        },
        timeout_s);
    close(s);
    return out;
}

inline std::string get_request(const std::string &target, const std::string &method = "GET") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// The status code of an answer, 0 if there is none.
inline int status_of(const std::string &answer) {
    if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
    return std::stoi(answer.substr(9, 3));
}

inline std::string body_of(const std::string &answer) {
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

// The body of a chunked answer, its chunks joined; "<unfinished>" after them where the stream
// has not ended (a live stream read so far).
inline std::string dechunked(const std::string &body) {
    std::string out;
    for (size_t at = 0;;) {
        size_t eol = body.find("\r\n", at);
        if (eol == std::string::npos) return out + "<unfinished>";
        size_t n = std::stoul(body.substr(at, eol - at), nullptr, 16);
        if (n == 0) return out;
        out += body.substr(eol + 2, n);
        at = eol + 2 + n + 2;
    }
}

}  // namespace tt
