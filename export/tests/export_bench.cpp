// make bench, templog-export's part: from a line appended to the log to the textfile renamed
// and to the MQTT message received (a real Mosquitto on 127.0.0.1), wake-ups while idle,
// memory while following 10^6 lines, and --once over a log of 10^6 lines (to a file, and to a
// real InfluxDB on 127.0.0.1).
#include <curl/curl.h>
#include <mosquitto.h>
#include <sys/inotify.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "scratch.h"

namespace {

long status_field(pid_t pid, const char *field) {
    std::string st = th::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = st.find(field);
    return at == std::string::npos ? -1 : std::stol(st.substr(at + strlen(field) + 1));
}

void wait_for_textfile(const std::string &prom) {
    th::wait_until([&] { return access((prom + "/templog-ttyUSB0.prom").c_str(), F_OK) == 0; }, 30);
}

struct stats {
    double median, p90, max;
};

stats of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return {0, 0, 0};
    return {v[v.size() / 2], v[v.size() * 9 / 10], v.back()};
}

std::string line_at(int i, double value) {
    char b[64];
    snprintf(b, sizeof b, "%d\t%.4f\t-300.0000\n", 1797731978 + i, value);
    return b;
}

// Appends one line at a time (a pause between them, as a logger would) and times the
// textfile's rename, seen through inotify on its folder.
std::vector<double> textfile_latency(int samples, const std::vector<std::string> &extra = {}) {
    tt::scratch s;
    std::string prom = s.mkdir("prom"), log = s.path("ttyUSB0.log");
    th::write_file(log, line_at(0, 1));
    std::vector<std::string> args = {"--textfile", prom};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(log);
    tt::exporter_run ex(args, s.dir);
    wait_for_textfile(prom);
    int in = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(in, prom.c_str(), IN_MOVED_TO);
    int fd = open(log.c_str(), O_WRONLY | O_APPEND);
    std::vector<double> lat;
    char buf[4096];
    for (int i = 1; i <= samples; ++i) {
        std::string l = line_at(i, i * 0.01);
        double t0 = th::now();
        if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) break;
        if (read(in, buf, sizeof buf) <= 0) break;
        lat.push_back((th::now() - t0) * 1000);
        usleep(20000);
    }
    close(fd);
    close(in);
    return lat;
}

struct received {
    std::mutex mu;
    std::vector<double> at;
};

void on_message(mosquitto *, void *obj, const mosquitto_message *m) {
    auto *r = static_cast<received *>(obj);
    if (m->retain) return;  // the state before the subscription
    std::lock_guard<std::mutex> l(r->mu);
    r->at.push_back(th::now());
}

std::vector<double> mqtt_latency(int samples, long &idle_wakeups, double idle_s,
                                 const std::vector<std::string> &extra = {}) {
    tt::scratch s;
    int port = tt::free_port();
    th::write_file(s.path("mosquitto.conf"), "listener " + std::to_string(port) +
                                                 " 127.0.0.1\nallow_anonymous true\n"
                                                 "persistence false\n");
    th::Child broker = th::spawn({"/usr/sbin/mosquitto", "-c", s.path("mosquitto.conf")}, {});
    std::string log = s.path("ttyUSB0.log");
    th::write_file(log, line_at(0, 1));
    mosquitto_lib_init();
    received r;
    mosquitto *m = mosquitto_new(nullptr, true, &r);
    mosquitto_message_callback_set(m, on_message);
    bool up = th::wait_until([&] { return mosquitto_connect(m, "127.0.0.1", port, 60) == 0; }, 30);
    std::vector<double> lat;
    if (up) {
        mosquitto_subscribe(m, nullptr, "templog/bench/ttyUSB0/sensor0", 1);
        mosquitto_loop_start(m);
        std::vector<std::string> args = {"--mqtt", "127.0.0.1:" + std::to_string(port),
                                         "--host", "bench"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(log);
        tt::exporter_run ex(args, s.dir);
        usleep(500000);  // connected and subscribed: the retained first value is skipped
        int fd = open(log.c_str(), O_WRONLY | O_APPEND);
        for (int i = 1; i <= samples; ++i) {
            size_t before;
            {
                std::lock_guard<std::mutex> l(r.mu);
                before = r.at.size();
            }
            std::string l = line_at(i, i * 0.01);
            double t0 = th::now();
            if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) break;
            bool got = th::wait_until(
                [&] {
                    std::lock_guard<std::mutex> g(r.mu);
                    return r.at.size() > before;
                },
                5);
            if (!got) break;
            std::lock_guard<std::mutex> g(r.mu);
            lat.push_back((r.at[before] - t0) * 1000);
            usleep(20000);
        }
        close(fd);
        // Idle, connected to the broker: the wake-ups are the keep-alive's.
        long c0 = status_field(ex.child.pid, "voluntary_ctxt_switches:");
        usleep(static_cast<useconds_t>(idle_s * 1e6));
        idle_wakeups = status_field(ex.child.pid, "voluntary_ctxt_switches:") - c0;
        mosquitto_loop_stop(m, true);
    }
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    kill(broker.pid, SIGTERM);
    th::wait_child(broker, 10);
    return lat;
}

long idle_textfile_wakeups(double idle_s) {
    tt::scratch s;
    std::string prom = s.mkdir("prom"), log = s.path("ttyUSB0.log");
    th::write_file(log, line_at(0, 1));
    tt::exporter_run ex({"--textfile", prom, log}, s.dir);
    wait_for_textfile(prom);
    long c0 = status_field(ex.child.pid, "voluntary_ctxt_switches:");
    usleep(static_cast<useconds_t>(idle_s * 1e6));
    return status_field(ex.child.pid, "voluntary_ctxt_switches:") - c0;
}

std::string many_lines(int from, int n) {
    std::string text;
    text.reserve(static_cast<size_t>(n) * 32);
    for (int i = from; i < from + n; ++i) text += line_at(i, (i % 4000) * 0.01 - 20);
    return text;
}

// Follows while 10^6 lines are appended, in writes of 1000 lines; the resident memory after
// 10^5 lines and after 10^6.
void follow_memory(long &rss_100k, long &rss_1m) {
    tt::scratch s;
    std::string prom = s.mkdir("prom"), log = s.path("ttyUSB0.log");
    th::write_file(log, "");
    tt::exporter_run ex({"--textfile", prom, log}, s.dir);
    th::wait_until([&] { return tt::read_offset(ex.child.pid, log) == 0; }, 30);
    int fd = open(log.c_str(), O_WRONLY | O_APPEND);
    for (int k = 0; k < 1000; ++k) {
        std::string chunk = many_lines(k * 1000, 1000);
        if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
        if (k == 99 || k == 999) {
            th::wait_until([&] { return tt::read_offset(ex.child.pid, log) == tt::file_size(log); },
                           60);
            (k == 99 ? rss_100k : rss_1m) = status_field(ex.child.pid, "VmRSS:");
        }
    }
    close(fd);
}

double once_seconds(const std::vector<std::string> &sink, const std::string &log,
                    const tt::scratch &s) {
    std::vector<std::string> args = {"--once"};
    args.insert(args.end(), sink.begin(), sink.end());
    args.push_back(log);
    double t0 = th::now();
    tt::exporter_run ex(args, s.dir, "once");
    ex.wait(120);
    return th::now() - t0;
}

// An InfluxDB that takes the connection (the kernel completes it: the socket listens) and
// never answers; the exporter's POST hangs there for its whole time-out.
struct silent_influxdb {
    int port = 0;
    int fd = tt::listen_loopback(16, port);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/write?db=templog";
    ~silent_influxdb() { close(fd); }
};

size_t keep_body(char *p, size_t size, size_t n, void *obj) {
    static_cast<std::string *>(obj)->append(p, size * n);
    return size * n;
}

// A GET (or a POST of `post`) to InfluxDB; the answer's body, "" when there was none.
std::string influx_http(const std::string &url, const std::string *post = nullptr) {
    std::string body;
    CURL *c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    if (post) curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->c_str());
    long status = 0;
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    return status == 0 ? "" : std::to_string(status) + " " + body;
}

// --once over `log` into a real influxd started here; the time, and whether every point of
// the `points` arrived.
double once_to_influxdb(const std::string &log, long points, bool &all_there) {
    tt::scratch s;
    int http_port = tt::free_port(), rpc_port = tt::free_port();
    std::string d = s.mkdir("influxdb");
    th::write_file(s.path("influxdb.conf"),
                   "reporting-disabled = true\nbind-address = \"127.0.0.1:" +
                       std::to_string(rpc_port) + "\"\n[meta]\n  dir = \"" + d +
                       "/meta\"\n[data]\n  dir = \"" + d + "/data\"\n  wal-dir = \"" + d +
                       "/wal\"\n  query-log-enabled = false\n[monitor]\n  store-enabled = false\n"
                       "[http]\n  bind-address = \"127.0.0.1:" +
                       std::to_string(http_port) + "\"\n  log-enabled = false\n");
    th::Child influxd = th::spawn({"/usr/bin/influxd", "-config", s.path("influxdb.conf")}, {});
    std::string base = "http://127.0.0.1:" + std::to_string(http_port);
    th::wait_until([&] { return influx_http(base + "/ping").rfind("204", 0) == 0; }, 60);
    std::string create = "q=CREATE DATABASE templog";
    influx_http(base + "/query", &create);
    double t0 = th::now();
    tt::exporter_run ex({"--once", "--influx-url", base + "/write?db=templog&precision=s", log},
                        s.dir, "once");
    ex.wait(300);
    double took = th::now() - t0;
    std::string q = "q=SELECT%20count(temperature)%20FROM%20templog";
    std::string answer = influx_http(base + "/query?db=templog&" + q);
    all_there = answer.find("," + std::to_string(points) + "]") != std::string::npos;
    if (!all_there) fprintf(stderr, "%s\n%s\n", answer.c_str(), ex.err().c_str());
    kill(influxd.pid, SIGTERM);
    th::wait_child(influxd, 20);
    return took;
}

}  // namespace

int main() {
    printf("templog-export: 200 lines one by one, idle 25 s, 10^6 lines followed and read once\n");
    fflush(stdout);
    stats t = of(textfile_latency(200));
    printf("  append to textfile renamed:      median %.2f ms, p90 %.2f ms, max %.2f ms\n",
           t.median, t.p90, t.max);
    long mqtt_idle = -1;
    stats q = of(mqtt_latency(200, mqtt_idle, 25));
    printf("  append to MQTT message received: median %.2f ms, p90 %.2f ms, max %.2f ms\n",
           q.median, q.p90, q.max);
    {
        silent_influxdb silent;
        std::vector<std::string> beside = {"--influx-url", silent.url};
        stats ti = of(textfile_latency(200, beside));
        printf(
            "  the same beside a silent InfluxDB: textfile median %.2f ms, p90 %.2f ms, "
            "max %.2f ms\n",
            ti.median, ti.p90, ti.max);
        long unused = -1;
        stats qi = of(mqtt_latency(200, unused, 0, beside));
        printf(
            "                                     MQTT median %.2f ms, p90 %.2f ms, "
            "max %.2f ms\n",
            qi.median, qi.p90, qi.max);
        fflush(stdout);
    }
    long text_idle = idle_textfile_wakeups(25);
    printf(
        "  wake-ups idle for 25 s:          %ld with --textfile, %ld with --mqtt "
        "(keep-alive 60 s, checked every 20 s)\n",
        text_idle, mqtt_idle);
    fflush(stdout);
    long rss_100k = 0, rss_1m = 0;
    follow_memory(rss_100k, rss_1m);
    printf("  resident memory following:       %ld kB after 10^5 lines, %ld kB after 10^6\n",
           rss_100k, rss_1m);
    tt::scratch s;
    std::string log = s.path("ttyUSB0-20261220-101500.log");
    th::write_file(log, many_lines(0, 1000000));
    std::string prom = s.mkdir("prom");
    double t_text = once_seconds({"--textfile", prom}, log, s);
    double t_influx = once_seconds({"--influx"}, log, s);
    printf("  --once over 10^6 lines:          %.2f s with --textfile, %.2f s with --influx\n",
           t_text, t_influx);
    bool all_there = false;
    double t_db = once_to_influxdb(log, 1000000, all_there);
    printf("  --once over 10^6 lines into a real InfluxDB (--influx-url): %.2f s, %s\n", t_db,
           all_there ? "every point stored" : "POINTS MISSING");
    return 0;
}
