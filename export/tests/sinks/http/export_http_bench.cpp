// make bench, templog-export's HTTP server: from a line appended to the log to the event
// received by 1 and by 100 live clients, /metrics at a steady 200 requests/s, the resident
// memory with 100 live clients, /api/v1/readings over 30 days of 5 s readings, and the
// textfile and /api/v1/devices while 16 clients ask for 400 days again and again.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "http_client.h"
#include "scratch.h"

namespace {

long status_field(pid_t pid, const char *field) {
    std::string st = th::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = st.find(field);
    return at == std::string::npos ? -1 : std::stol(st.substr(at + strlen(field) + 1));
}

struct stats {
    double median, p99, max;
};

stats of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return {0, 0, 0};
    return {v[v.size() / 2], v[v.size() * 99 / 100], v.back()};
}

std::string line_at(int64_t t, int i) {
    char b[64];
    snprintf(b, sizeof b, "%lld\t%d.%04d\t-300.0000\n", static_cast<long long>(t), 20 + i / 10000,
             i % 10000);
    return b;
}

// templog-export over one log (or folder), listening on a free port; up once it says so.
struct server {
    int port = tt::free_port();
    std::optional<tt::exporter_run> ex;
    server(const tt::scratch &s, const std::string &log, std::vector<std::string> extra = {}) {
        // The 100 live clients all come from 127.0.0.1.
        std::vector<std::string> args = {"--listen",           "127.0.0.1:" + std::to_string(port),
                                         "--http-per-address", "128",
                                         "--web-root",         s.dir};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(log);
        ex.emplace(args, s.dir);
        th::wait_until([&] { return ex->err().find("listening on") != std::string::npos; }, 30);
    }
};

// Appends `samples` lines one at a time (20 ms apart) and times, for each live client, the
// moment its event arrives; the RSS of the exporter with the clients connected.
std::vector<double> event_latency(int clients, int samples, long *rss_kb = nullptr) {
    tt::scratch s;
    std::string log = s.path("ttyUSB0-20261220-101500.log");
    int64_t t = time(nullptr);
    th::write_file(log, line_at(t, 0));
    server srv(s, log);
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
        int fd = tt::connect_to(srv.port);
        tt::send_all(fd, tt::get_request("/events"));
        tt::read_until(
            fd, [](const std::string &x) { return x.find("event: state") != std::string::npos; },
            30);
        fds.push_back(fd);
    }
    int out = open(log.c_str(), O_WRONLY | O_APPEND);
    std::vector<double> lat;
    for (int k = 1; k <= samples; ++k) {
        std::string l = line_at(t + k, k);
        std::string want = "\"time\":" + std::to_string(t + k) + ",";
        std::vector<std::string> seen(fds.size());
        std::vector<bool> got(fds.size(), false);
        size_t left = fds.size();
        double t0 = th::now();
        if (write(out, l.data(), l.size()) != static_cast<ssize_t>(l.size())) break;
        while (left > 0 && th::now() - t0 < 5) {
            std::vector<pollfd> p;
            for (size_t i = 0; i < fds.size(); ++i)
                if (!got[i]) p.push_back({fds[i], POLLIN, 0});
            if (poll(p.data(), p.size(), 100) <= 0) continue;
            double now = th::now();
            for (const auto &pf : p) {
                if (!(pf.revents & (POLLIN | POLLHUP))) continue;
                size_t i =
                    static_cast<size_t>(std::find(fds.begin(), fds.end(), pf.fd) - fds.begin());
                char buf[8192];
                ssize_t n = recv(pf.fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    got[i] = true;
                    --left;
                    continue;
                }
                seen[i].append(buf, static_cast<size_t>(n));
                if (seen[i].find(want) != std::string::npos) {
                    got[i] = true;
                    --left;
                    lat.push_back((now - t0) * 1000);
                }
            }
        }
        usleep(20000);
    }
    if (rss_kb) *rss_kb = status_field(srv.ex->child.pid, "VmRSS:");
    close(out);
    for (int fd : fds) close(fd);
    return lat;
}

// /metrics on one kept-alive connection (as Prometheus scrapes), paced at `rate` requests/s
// on the monotonic clock for `seconds`; the latencies and the number of failed requests.
std::vector<double> metrics_load(int rate, double seconds, int &errors) {
    tt::scratch s;
    std::string log = s.path("ttyUSB0-20261220-101500.log");
    int64_t t = time(nullptr);
    std::string text;
    for (int i = 0; i < 100; ++i) text += line_at(t - 500 + 5 * i, i);
    th::write_file(log, text);
    server srv(s, log);
    std::vector<double> lat;
    errors = 0;
    int fd = -1;
    std::string req = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    int n = static_cast<int>(rate * seconds);
    for (int i = 0; i < n; ++i) {
        next.tv_nsec += 1000000000L / rate;
        if (next.tv_nsec >= 1000000000L) next.tv_nsec -= 1000000000L, ++next.tv_sec;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        double t0 = th::now();
        if (fd < 0) fd = tt::connect_to(srv.port);
        bool closed = false;
        std::string answer;
        if (fd >= 0 && tt::send_all(fd, req))
            answer = tt::read_until(
                fd,
                [](const std::string &a) {
                    return a.find("templog_export_live_clients") != std::string::npos &&
                           a.back() == '\n';
                },
                5, &closed);
        lat.push_back((th::now() - t0) * 1000);
        if (tt::status_of(answer) != 200) ++errors;
        if (closed || tt::status_of(answer) != 200) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }
    if (fd >= 0) close(fd);
    return lat;
}

// /api/v1/readings over a month of 5 s readings in one run file: the whole month, and its
// last day.
void readings_month(double &month_ms, double &day_ms, size_t &month_bytes, long &peak_kb) {
    tt::scratch s;
    std::string log = s.path("ttyUSB0-20261120-101500.log");
    const int n = 518400;
    int64_t t0 = time(nullptr) - int64_t{5} * n;
    std::string text;
    text.reserve(static_cast<size_t>(n) * 28);
    for (int i = 0; i < n; ++i) text += line_at(t0 + 5 * i, i % 100000);
    th::write_file(log, text);
    server srv(s, log);
    int64_t end = t0 + int64_t{5} * n;
    auto timed = [&](int64_t since) {
        std::string target = "/api/v1/readings?device=ttyUSB0&since=" + std::to_string(since) +
                             "&until=" + std::to_string(end);
        std::vector<double> v;
        for (int k = 0; k < 11; ++k) {
            double a = th::now();
            std::string answer = tt::exchange(srv.port, tt::get_request(target), 60);
            v.push_back((th::now() - a) * 1000);
            if (since == t0) month_bytes = tt::body_of(answer).size();
        }
        return of(v).median;
    };
    // Read once so that the file is in the page cache, as a log being written is.
    timed(t0);
    month_ms = timed(t0);
    day_ms = timed(end - 86400);
    peak_kb = status_field(srv.ex->child.pid, "VmHWM:");
}

// The loop's own record of its longest pass, from /metrics (-1 when it is not there).
double longest_pass_s(int port) {
    const std::string name = "\ntemplog_export_loop_longest_pass_seconds ";
    std::string m = tt::body_of(tt::exchange(port, tt::get_request("/metrics"), 30));
    size_t at = m.find(name);
    return at == std::string::npos ? -1 : std::stod(m.substr(at + name.size()));
}

// Sixteen clients asking again and again for 400 days of 5 s readings (each giving up after
// 3 s), while a line is appended to the device's newest run every 0.5 s: for each line, the
// time to the textfile and then to /api/v1/devices showing it; the loop's longest pass.
void history_flood(std::vector<double> &textfile_ms, std::vector<double> &devices_ms,
                   double &longest_pass) {
    tt::scratch s;
    const std::string logs = s.mkdir("logs"), prom = s.mkdir("prom");
    const int64_t now = time(nullptr), days = 400;
    {
        FILE *f = fopen((logs + "/ttyUSB0-20251116-101500.log").c_str(), "w");
        if (!f) return;
        std::string chunk;
        int i = 0;
        for (int64_t t = now - days * 86400; t < now - 60; t += 5, ++i) {
            chunk += line_at(t, i % 100000);
            if (chunk.size() > (1 << 20)) {
                fwrite(chunk.data(), 1, chunk.size(), f);
                chunk.clear();
            }
        }
        fwrite(chunk.data(), 1, chunk.size(), f);
        fclose(f);
    }
    const std::string newest = logs + "/ttyUSB0-20261220-101500.log";
    th::write_file(newest, line_at(now - 5, 0));
    server srv(s, logs, {"--textfile", prom});
    const std::string textfile = prom + "/templog-ttyUSB0.prom";
    th::wait_until([&] { return th::read_file(textfile).find("} 20.0000") != std::string::npos; },
                   60);
    const std::string target =
        "/api/v1/readings?device=ttyUSB0&since=" + std::to_string(now - days * 86400) +
        "&until=" + std::to_string(now);
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i)
        clients.emplace_back([&] {
            while (!stop) tt::exchange(srv.port, tt::get_request(target), 3);
        });
    usleep(1000000);
    for (int k = 1; k <= 15; ++k) {
        std::string l = line_at(time(nullptr), 30000 + k);
        std::string value =
            l.substr(l.find('\t') + 1, l.find('\t', l.find('\t') + 1) - l.find('\t') - 1);
        double t0 = th::now();
        tt::append(newest, l);
        th::wait_until(
            [&] { return th::read_file(textfile).find("} " + value + "\n") != std::string::npos; },
            30);
        textfile_ms.push_back((th::now() - t0) * 1000);
        double t1 = th::now();
        std::string devices = tt::exchange(srv.port, tt::get_request("/api/v1/devices"), 30);
        devices_ms.push_back((th::now() - t1) * 1000);
        usleep(500000);
    }
    stop = true;
    for (auto &t : clients) t.join();
    longest_pass = longest_pass_s(srv.port);
}

}  // namespace

int main() {
    printf(
        "templog-export --listen: events to 1 and 100 clients, /metrics at 200/s for 20 s,\n"
        "memory with 100 clients, /api/v1/readings over 30 days of 5 s readings\n");
    fflush(stdout);
    stats one = of(event_latency(1, 200));
    printf("  append to event, 1 client:       median %.2f ms, p99 %.2f ms, max %.2f ms\n",
           one.median, one.p99, one.max);
    long rss = 0;
    std::vector<double> hundred_v = event_latency(100, 100, &rss);
    stats hundred = of(hundred_v);
    printf(
        "  append to event, 100 clients:    median %.2f ms, p99 %.2f ms, max %.2f ms "
        "(%zu events)\n",
        hundred.median, hundred.p99, hundred.max, hundred_v.size());
    printf("  resident memory, 100 clients:    %ld kB\n", rss);
    fflush(stdout);
    int errors = 0;
    std::vector<double> m = metrics_load(200, 20, errors);
    stats ms = of(m);
    printf(
        "  /metrics at 200/s for 20 s:      %zu requests, %d errors, median %.2f ms, "
        "p99 %.2f ms, max %.2f ms\n",
        m.size(), errors, ms.median, ms.p99, ms.max);
    fflush(stdout);
    double month = 0, day = 0;
    size_t bytes = 0;
    long peak = 0;
    readings_month(month, day, bytes, peak);
    printf(
        "  /api/v1/readings, 518400 lines:  %.1f ms for 30 days (%zu bytes), %.1f ms for "
        "the last 24 h; peak memory %ld kB\n",
        month, bytes, day, peak);
    fflush(stdout);
    std::vector<double> textfile_v, devices_v;
    double longest = 0;
    history_flood(textfile_v, devices_v, longest);
    stats tf = of(textfile_v), dv = of(devices_v);
    printf(
        "  16 clients of 400 days each:     textfile after a line median %.1f ms, max %.1f ms; "
        "/api/v1/devices median %.1f ms, max %.1f ms; the loop's longest pass %.1f ms\n",
        tf.median, tf.max, dv.median, dv.max, longest * 1000);
    return 0;
}
