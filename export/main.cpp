// templog-export: follows templog's log files and hands each data line on to node_exporter's
// textfile collector, an MQTT broker and InfluxDB. templog itself keeps no network access.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "export.h"

namespace {

using tx::options;

volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t reload_requested = 0;

void on_signal(int) { stop_requested = 1; }
void on_reload(int) { reload_requested = 1; }

struct exporter;
void serve(exporter &ex, int inotify_fd, const sigset_t &unblocked, double until = 0);
std::string status_text(const exporter &ex);

// Keeps each device's state from the lines, and hands the changes to the sinks once per
// read burst.
struct exporter : tx::line_handler {
    const options &opt;
    std::map<std::string, tx::device_state> devices;
    std::set<std::string> changed;
    std::set<std::string> warned;  // devices whose current file had a skipped line reported
    std::string influx_stdout;
    tx::export_counters counters;
    bool listening = false;

    explicit exporter(const options &o) : opt(o), listening(!o.http.listen.empty()) {
        if (!o.textfile.empty()) counters.sink_failures["textfile"] = 0;
    }

    tx::device_state &device(const std::string &file_device) {
        // --run-files picks the files, --device names them.
        const std::string &name =
            opt.run_files.empty() || opt.device.empty() ? file_device : opt.device;
        tx::device_state &d = devices[name];
        if (d.name.empty()) {
            auto s = opt.settings.find(name);
            if (s != opt.settings.end()) d.settings = s->second;
        }
        d.name = name;
        changed.insert(name);
        return d;
    }

    void count_skipped(tx::device_state &d, const char *why) {
        ++d.skipped;
        ++counters.lines_skipped;
        if (warned.insert(d.name).second)
            fprintf(stderr,
                    "templog-export: %s: skipped %s (counted in "
                    "templog_skipped_lines_total)\n",
                    tx::shown(d.name).c_str(), why);
    }

    void line(const std::string &name, std::string_view text) override {
        tx::device_state &d = device(name);
        ++counters.lines_read;
        tx::reading r;
        switch (tx::parse_line(text, r)) {
            case tx::line_kind::data:
                d.last = std::move(r);
                d.have_reading = true;
                d.period.add(d.last.time);
                if (listening) tx::http_reading(d.name, d.last);
                if (opt.influx) influx_stdout += tx::influx_lines(opt.host, d.name, d.last);
                break;
            case tx::line_kind::notice:
                d.run_ended = true;
                break;
            case tx::line_kind::blank:
                break;
            case tx::line_kind::skipped:
                count_skipped(d, "a line that is not a data line");
                break;
        }
    }

    void skipped(const std::string &name) override {
        ++counters.lines_read;
        count_skipped(device(name), "an over-long or unfinished line");
    }

    void new_run(const std::string &name, const std::string &path) override {
        tx::device_state &d = device(name);
        d.run_ended = false;
        warned.erase(d.name);
        if (listening) tx::http_new_run(d.name, path);
        // InfluxDB's lines are read from the logs (backlog.cpp), from its own position.
        if (!opt.influx_url.empty()) tx::backlog_new_run(d.name, path);
        fprintf(stderr, "templog-export: %s: following %s\n", tx::shown(d.name).c_str(),
                tx::shown(path).c_str());
    }

    void burst_end() override { flush(); }

    void flush() {
        tx::notify_service();  // a long back-off is read in bursts: the watchdog is fed here too
        for (const auto &name : changed) {
            const tx::device_state &d = devices[name];
            if (!opt.textfile.empty() && !tx::textfile_write(opt.textfile, d))
                ++counters.sink_failures["textfile"];
            if (!opt.mqtt.empty()) tx::mqtt_publish(d);
            if (!opt.influx_url.empty()) tx::backlog_wake(name);
        }
        changed.clear();
        if (!influx_stdout.empty()) write_stdout(influx_stdout);
        influx_stdout.clear();
        tx::http_flush();
    }

    static void write_stdout(const std::string &text) {
        if (tx::write_all(STDOUT_FILENO, text)) return;
        fprintf(stderr, "templog-export: cannot write to standard output: %s\n", strerror(errno));
        exit(1);
    }
};

// systemd's status line: "following 3 devices, MQTT connected".
std::string status_text(const exporter &ex) {
    size_t n = ex.devices.size();
    std::string text = n == 0
                           ? "waiting for a log"
                           : "following " + std::to_string(n) + (n == 1 ? " device" : " devices");
    std::string mqtt = tx::mqtt_status();
    return mqtt.empty() ? text : text + ", " + mqtt;
}

// One wait for inotify, the MQTT sockets and the retry timers; handles what came.
// `until`, when given, bounds the wait (the end of --once's wait for the brokers).
void serve(exporter &ex, int inotify_fd, const sigset_t &unblocked, double until) {
    tx::notify_status(status_text(ex));  // what the last pass changed, before the wait
    std::vector<pollfd> fds;
    if (inotify_fd >= 0) fds.push_back({inotify_fd, POLLIN, 0});
    tx::mqtt_add_fds(fds);
    tx::influx_add_fds(fds);
    tx::http_add_fds(fds);
    int t = tx::earliest(tx::mqtt_timeout_ms(), tx::influx_timeout_ms());
    t = tx::earliest(t, tx::http_timeout_ms());
    t = tx::earliest(t, tx::backlog_timeout_ms());
    if (until > 0) t = tx::earliest(t, tx::ms_until(until));
    if (inotify_fd >= 0) t = tx::earliest(t, tx::follow_timeout_ms());
    t = tx::earliest(t, tx::notify_timeout_ms());
    timespec ts{t / 1000, (t % 1000) * 1000000L};
    int n = ppoll(fds.data(), fds.size(), t < 0 ? nullptr : &ts, &unblocked);
    if (n < 0 && errno != EINTR) {
        fprintf(stderr, "templog-export: poll failed: %s\n", strerror(errno));
        exit(1);
    }
    if (inotify_fd >= 0 && ((n > 0 && (fds[0].revents & POLLIN)) || tx::follow_timeout_ms() == 0)) {
        tx::follow_drain(ex);
        ex.flush();
    }
    tx::mqtt_service(fds);
    tx::influx_service(fds);
    tx::http_service(fds);
    tx::notify_service();
    tx::backlog_service();
}

}  // namespace

int main(int argc, char **argv) {
    tx::parsed_options parsed = tx::parse_options(argc, argv);
    if (!parsed.opt) {
        fputs(parsed.text.c_str(), parsed.status == 0 ? stdout : stderr);
        return parsed.status;
    }
    fputs(parsed.warnings.c_str(), stderr);
    options opt = std::move(*parsed.opt);
    // The secrets of the environment were read: nothing this process starts needs them.
    unsetenv("TEMPLOG_EXPORT_INFLUX_PASSWORD");
    unsetenv("TEMPLOG_EXPORT_INFLUX_TOKEN");
    signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGINT are let through only inside ppoll, so that a stop request can never
    // fall between the check and the wait.
    sigset_t stops, unblocked;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // A server reads its --web-config again on SIGHUP (in the loop, like the stop requests);
    // without one, a reload (the unit's ExecReload) changes nothing and stops nothing.
    bool reloads = !opt.http.listen.empty();
    if (reloads) sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, &unblocked);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    if (reloads) {
        sa.sa_handler = on_reload;
        sigaction(SIGHUP, &sa, nullptr);
    }

    if (!opt.forget.empty()) {
        // The device's retained topics cleared, or status 3 with the count of those left.
        if (!tx::mqtt_init(opt.mqtt_conf)) return 1;
        size_t left = tx::mqtt_forget(opt.forget);
        tx::mqtt_shutdown();
        return left > 0 ? 3 : 0;
    }
    if (!tx::follow_init(opt.inputs, opt.run_files.empty() ? opt.device : opt.run_files,
                         opt.once))
        return 1;
    if (!opt.mqtt.empty() && !tx::mqtt_init(opt.mqtt_conf)) return 1;
    if (!opt.influx_url.empty()) {
        tx::backlog_conf b;
        b.inputs = opt.inputs;
        b.device_override = opt.run_files.empty() ? opt.device : opt.run_files;
        b.device = opt.device;
        b.run_files = opt.run_files;
        b.host = opt.host;
        b.precision = opt.influx_conf.precision;
        b.state_dir = opt.state_dir;
        b.sink = tx::influx_shown_url(opt.influx_url);
        b.live_fd = tx::follow_fd();
        if (!tx::influx_init(opt.influx_conf, tx::backlog_init(b))) return 1;
    }

    exporter ex(opt);
    // The history's compressed runs: their ranges kept across restarts in the state folder.
    if (!opt.http.listen.empty() && !opt.state_dir.empty()) tx::history_keep_ranges(opt.state_dir);
    if (!opt.http.listen.empty() && !tx::http_init(opt.http, &ex.devices, &ex.counters))
        return 1;
    // The inputs are watched and the listeners open: systemd may start what comes after.
    tx::notify_ready();
    tx::notify_status(status_text(ex));
    int status = 0;
    if (opt.once) {
        if (!tx::follow_once(ex)) status = 1;
        ex.flush();
        // Give the brokers a bounded time to take what was published; InfluxDB reads on
        // through the logs as long as it takes batches (10 s at most without one).
        double until = tx::monotonic_s() + 10;
        for (;;) {
            bool brokers = tx::mqtt_pending() && tx::monotonic_s() < until;
            bool influx = (!tx::influx_idle() || tx::backlog_saving()) &&
                          tx::influx_since_progress_s() < 10;
            if (stop_requested || (!brokers && !influx)) break;
            serve(ex, -1, unblocked, brokers ? until : tx::monotonic_s() + 1);
        }
    } else {
        tx::follow_drain(ex);
        ex.flush();
        while (!stop_requested) {
            serve(ex, tx::follow_fd(), unblocked);
            if (reload_requested) {
                reload_requested = 0;
                tx::http_reload();
            }
        }
    }
    // Readings that never reached the broker: a status of their own (the count is reported).
    if (tx::mqtt_shutdown() > 0 && status == 0) status = 3;
    // --once: lines that InfluxDB did not get make the run a failure.
    if (!tx::influx_shutdown() && opt.once && status == 0) status = 1;
    if (!opt.influx_url.empty()) tx::backlog_save();
    tx::http_shutdown();
    return status;
}
