// templog-export under systemd's notification protocol: the test holds the NOTIFY_SOCKET (a
// datagram socket of its own, as systemd does) and reads what the exporter says there.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <vector>

#include "servers.h"

namespace {

struct message {
    double at;  // monotonic seconds
    std::string text;
};

// A bound AF_UNIX datagram socket at `path`.
int notify_socket(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
    return fd;
}

// The datagrams that arrive within `for_s` seconds, or until `until` returns true for one.
std::vector<message> receive(int fd, double for_s,
                             const std::function<bool(const message &)> &until = nullptr) {
    std::vector<message> got;
    double end = th::now() + for_s;
    while (th::now() < end) {
        pollfd p{fd, POLLIN, 0};
        int ms = static_cast<int>((end - th::now()) * 1000) + 1;
        if (poll(&p, 1, ms) <= 0) continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        got.push_back({th::now(), std::string(buf, static_cast<size_t>(n))});
        if (until && until(got.back())) break;
    }
    return got;
}

bool has(const message &m, const std::string &line) {
    return ("\n" + m.text + "\n").find("\n" + line + "\n") != std::string::npos;
}

TEST(ExportNotify, ReadyOnceListeningThenWatchdogPingsThatStopWithTheProcess) {
    tt::scratch s;
    int fd = notify_socket(s.path("notify"));
    ASSERT_GE(fd, 0) << strerror(errno);
    std::string log = s.path("ttyUSB0.log");
    th::write_file(log, "1797731978\t21.5085\t-300.0000\n");
    int port = tt::free_port();
    constexpr double watchdog_s = 2;  // the unit's WatchdogSec=, as systemd hands it on
    tt::exporter_run ex({"--listen", "127.0.0.1:" + std::to_string(port), log}, s.dir, "export",
                        false,
                        {"NOTIFY_SOCKET=" + s.path("notify"),
                         "WATCHDOG_USEC=" + std::to_string(static_cast<int>(watchdog_s * 1e6))});

    // READY=1 comes once the listener is open: a connection made at that moment succeeds.
    bool open_at_ready = false;
    auto first = receive(fd, 60, [&](const message &m) {
        if (has(m, "READY=1")) open_at_ready = tt::port_open(port);
        return has(m, "READY=1");
    });
    ASSERT_FALSE(first.empty() || !has(first.back(), "READY=1")) << ex.err();
    EXPECT_TRUE(open_at_ready);

    // WATCHDOG=1 at half the interval: no gap as long as the interval, the status beside it.
    auto later = receive(fd, 4 * watchdog_s);
    std::vector<double> pings;
    std::string status;
    for (const auto &m : later) {
        if (has(m, "WATCHDOG=1")) pings.push_back(m.at);
        if (m.text.rfind("STATUS=", 0) == 0) status = m.text;
    }
    for (const auto &m : first)
        if (m.text.rfind("STATUS=", 0) == 0) status = m.text;
    ASSERT_GE(pings.size(), 3u) << ex.err();
    double gap = pings.front() - first.back().at;
    for (size_t i = 1; i < pings.size(); ++i) gap = std::max(gap, pings[i] - pings[i - 1]);
    printf("%zu pings in %.0f s, the longest gap %.2f s\n", pings.size(), 4 * watchdog_s, gap);
    EXPECT_LT(gap, watchdog_s);
    EXPECT_EQ(status, "STATUS=following 1 device");

    // A stopped exporter sends nothing (systemd would restart it); once it goes on, it pings.
    ASSERT_EQ(kill(ex.child.pid, SIGSTOP), 0);
    receive(fd, 0.2);  // what was on its way
    auto stopped = receive(fd, 2 * watchdog_s);
    EXPECT_TRUE(stopped.empty()) << stopped.front().text;
    kill(ex.child.pid, SIGCONT);
    auto resumed = receive(fd, 30, [](const message &m) { return has(m, "WATCHDOG=1"); });
    EXPECT_FALSE(resumed.empty()) << ex.err();
    EXPECT_EQ(ex.stop(), 0) << ex.err();
    close(fd);
}

TEST(ExportNotify, WithoutAWatchdogOnlyReadyAndStatus) {
    tt::scratch s;
    int fd = notify_socket(s.path("notify"));
    ASSERT_GE(fd, 0) << strerror(errno);
    std::string logs = s.mkdir("logs"), prom = s.mkdir("prom");
    th::write_file(logs + "/ttyUSB0-20261220-101500.log", "1797731978\t21.5085\t-300.0000\n");
    th::write_file(logs + "/ttyACM0-20261220-101500.log", "1797731978\t4.0000\t-300.0000\n");
    tt::exporter_run ex({"--textfile", prom, logs}, s.dir, "export", false,
                        {"NOTIFY_SOCKET=" + s.path("notify")});
    auto got =
        receive(fd, 60, [](const message &m) { return m.text == "STATUS=following 2 devices"; });
    ASSERT_FALSE(got.empty()) << ex.err();
    EXPECT_EQ(got.back().text, "STATUS=following 2 devices");
    bool ready = false;
    for (const auto &m : got) ready = ready || has(m, "READY=1");
    EXPECT_TRUE(ready);
    auto more = receive(fd, 2);
    for (const auto &m : more) EXPECT_FALSE(has(m, "WATCHDOG=1")) << m.text;
    EXPECT_EQ(ex.stop(), 0) << ex.err();
    close(fd);
}

}  // namespace
