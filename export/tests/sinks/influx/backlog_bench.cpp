// make bench, InfluxDB's back-fill from the logs: the time to catch up after a 7-day outage of
// one device at -t 5 (120,960 lines) and of 64 devices, the rate into a real InfluxDB 1.x on
// 127.0.0.1, and the textfile's latency for a live device during the back-fill (and without
// one, for the machine's load of the moment); and a back-fill of 1M lines from one run, plain
// and compressed, whose worst live latency is the longest the loop was held.
#include <poll.h>
#include <sys/inotify.h>

#include <algorithm>
#include <thread>

#include "influxd.h"

namespace {

constexpr int week_lines = 7 * 86400 / 5;  // 120,960
constexpr int64_t t0 = 1797700000;

std::string week_of(int64_t from, int lines) {
    std::string t;
    char b[64];
    for (int i = 0; i < lines; ++i) {
        snprintf(b, sizeof b, "%lld\t%d.%04d\t-300.0000\n", static_cast<long long>(from + 5 * i),
                 20 + i % 5, i % 10000);
        t += b;
    }
    return t;
}

int64_t count_of(tt::influxd &db, const std::string &dbname) {
    std::string a = db.select(dbname, "SELECT count(temperature) FROM templog").body;
    size_t at = a.find("[0,");
    return at == std::string::npos ? 0 : std::stoll(a.substr(at + 3));
}

struct result {
    double catch_up_s = 0;
    std::vector<double> live_ms;
};

// `devices` devices were away from InfluxDB for a week: the exporter (with its positions at
// the start of that week) starts with InfluxDB up; a live device gets a line every 20 ms
// meanwhile, timed to its textfile's rename.
result outage(tt::influxd &db, int devices, const std::string &dbname, int lines = week_lines,
              bool gz = false) {
    tt::scratch s;
    std::string logs = s.mkdir("logs"), state = s.mkdir("state"), prom = s.mkdir("prom");
    db.query("CREATE DATABASE " + dbname);
    std::vector<std::string> args = {"--influx-url",
                                     db.base + "/write?db=" + dbname + "&precision=s",
                                     "--state-dir", state, "--textfile", prom, logs};
    auto run_file = [&](int k) {
        char name[64];
        snprintf(name, sizeof name, "/dev%02d-20261201-000000.log", k);
        return logs + name;
    };
    for (int k = 0; k < devices; ++k) th::write_file(run_file(k), week_of(t0, 1));
    std::string live = logs + "/live-20261201-000000.log";
    th::write_file(live, week_of(t0, 1));
    {
        tt::exporter_run first(args, s.dir, "first");
        th::wait_until([&] { return count_of(db, dbname) == devices + 1; }, 60);
        first.stop();
    }
    for (int k = 0; k < devices; ++k) {
        tt::append(run_file(k), week_of(t0 + 5, lines - 1));
        // As the retention leaves a run: the position is read on in the compressed file.
        if (gz && system(("gzip '" + run_file(k) + "'").c_str()) != 0) return {};
    }
    int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(in, prom.c_str(), IN_MOVED_TO);
    result r;
    double start = th::now();
    tt::exporter_run ex(args, s.dir, "back-fill");
    int64_t want = static_cast<int64_t>(devices) * lines + 1;
    int fd = open(live.c_str(), O_WRONLY | O_APPEND);
    char buf[4096];
    for (int i = 1;; ++i) {
        if (devices == 0 ? i > 300 : i % 25 == 0 && count_of(db, dbname) >= want + i - 1) break;
        if (th::now() - start > 1200) break;
        std::string l = week_of(t0 + 5 * i, 1);
        while (read(in, buf, sizeof buf) > 0) {
        }
        double t = th::now();
        if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) break;
        pollfd p{in, POLLIN, 0};
        if (poll(&p, 1, 5000) == 1) {
            // The live device's own textfile (the others' renames are no later than it).
            ssize_t n = read(in, buf, sizeof buf);
            for (char *e = buf; n > 0 && e < buf + n;) {
                auto *ev = reinterpret_cast<inotify_event *>(e);
                if (ev->len && std::string(ev->name) == "templog-live.prom") {
                    r.live_ms.push_back((th::now() - t) * 1000);
                    break;
                }
                e += sizeof(inotify_event) + ev->len;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.catch_up_s = th::now() - start;
    close(fd);
    close(in);
    return r;
}

void report(const char *what, int devices, const result &r, int per_device = week_lines) {
    std::vector<double> v = r.live_ms;
    std::sort(v.begin(), v.end());
    double lines = static_cast<double>(devices) * per_device;
    printf("%s: %d x %d lines caught up in %.2f s (%.0f lines/s)\n", what, devices, per_device,
           r.catch_up_s, lines / r.catch_up_s);
    if (!v.empty())
        printf("  live textfile during the back-fill (%zu lines): median %.2f / p90 %.2f / max "
               "%.2f ms\n",
               v.size(), v[v.size() / 2], v[v.size() * 9 / 10], v.back());
}

}  // namespace

int main() {
    tt::scratch s;
    tt::influxd db(s);
    if (!db.start()) {
        fprintf(stderr, "influxd did not start: %s\n", db.output().c_str());
        return 1;
    }
    // The same live line without a back-fill, under the machine's load of the moment.
    result idle = outage(db, 0, "none");
    std::vector<double> v = idle.live_ms;
    std::sort(v.begin(), v.end());
    if (!v.empty())
        printf("live textfile without a back-fill (%zu lines): median %.2f / p90 %.2f / max %.2f ms\n",
               v.size(), v[v.size() / 2], v[v.size() * 9 / 10], v.back());
    report("one device, a week at -t 5", 1, outage(db, 1, "one"));
    report("64 devices, a week at -t 5", 64, outage(db, 64, "many"));
    constexpr int million = 1000000;
    report("1M lines from a plain run", 1, outage(db, 1, "plain", million), million);
    report("1M lines from a .gz run", 1, outage(db, 1, "gz", million, true), million);
    return 0;
}
