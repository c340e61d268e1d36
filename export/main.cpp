// templog-export: follows templog's log files and hands each data line on to node_exporter's
// textfile collector, an MQTT broker and InfluxDB. templog itself keeps no network access.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "export.h"

namespace {

using tx::options;

volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t reload_requested = 0;

void on_signal(int) { stop_requested = 1; }
void on_reload(int) { reload_requested = 1; }

// Keeps each device's state from the lines, and hands the changes to the sinks once per
// read burst; drives the one loop.
struct exporter : tx::line_handler {
    const options &opt;
    std::map<std::string, tx::device_state> devices;
    std::set<std::string> changed;
    tx::export_counters counters;
    tx::sink_list sinks;  // made once, from the options (make_sinks)
    const sigset_t &unblocked;
    bool following = false;  // the follower's inotify descriptor is in the poll
    bool failed = false;     // the poll failed: the exporter ends with status 1
    bool ending = false;     // shutdown() runs: a broken sink no longer ends the loop

    exporter(const options &o, const sigset_t &u) : opt(o), unblocked(u) {
        counters.sinks = &sinks;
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

    // The message layer's target for a device's skipped lines.
    static std::string skipped_target(const tx::device_state &d) {
        return "the skipped lines of " + d.name;
    }

    void count_skipped(tx::device_state &d, const char *why) {
        ++d.skipped;
        ++counters.lines_skipped;
        // Said once per device and run file: a file full of other lines says it once.
        tx::warn_once(skipped_target(d), "skipped",
                      tx::shown(d.name) + ": skipped " + why +
                          " (counted in templog_skipped_lines_total)");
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
                if (d.run_start < 0) d.run_start = d.last.time;
                for (auto &s : sinks) s->reading(d);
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
        d.period.reset();
        d.run_path = path;
        d.run_start = -1;
        d.lock_seen = false;
        d.logger_stopped = false;
        tx::worked(skipped_target(d));
        for (auto &s : sinks) s->new_run(d, path);
        tx::warn(tx::shown(d.name) + ": following " + tx::shown(path));
    }

    void burst_end() override { flush(); }

    void flush() {
        tx::notify_service();  // a long back-off is read in bursts: the watchdog is fed here too
        std::vector<const tx::device_state *> ds;
        ds.reserve(changed.size());
        for (const auto &name : changed) ds.push_back(&devices[name]);
        changed.clear();
        for (auto &s : sinks) s->flush(ds);
    }

    // systemd's status line: "following 3 devices, MQTT connected".
    std::string status_text() const {
        size_t n = devices.size();
        std::string text = n == 0 ? "waiting for a log"
                                  : "following " + std::to_string(n) +
                                        (n == 1 ? " device" : " devices");
        for (const auto &s : sinks)
            if (std::string st = s->status(); !st.empty()) text += ", " + st;
        return text;
    }

    // One wait (ppoll, SIGTERM and SIGINT let through only inside it) for inotify, every
    // sink's descriptors and timers, and systemd's watchdog; handles what came. `deadline`
    // (monotonic) bounds the wait, and so does a second with `tick`.
    void pass(double deadline, bool tick) {
        tx::notify_status(status_text());  // what the last pass changed, before the wait
        std::vector<pollfd> fds;
        if (following) fds.push_back({tx::follow_fd(), POLLIN, 0});
        int t = -1;
        for (auto &s : sinks) {
            s->add_fds(fds);
            t = tx::earliest(t, s->timeout_ms());
        }
        if (std::isfinite(deadline)) t = tx::earliest(t, tx::ms_until(deadline));
        if (tick) t = tx::earliest(t, 1000);
        if (following) t = tx::earliest(t, tx::follow_timeout_ms());
        t = tx::earliest(t, tx::notify_timeout_ms());
        timespec ts{t / 1000, (t % 1000) * 1000000L};
        int n = ppoll(fds.data(), fds.size(), t < 0 ? nullptr : &ts, &unblocked);
        if (n < 0 && errno != EINTR) {
            tx::warn(std::string("poll failed: ") + strerror(errno));
            failed = true;  // the loop ends; the sinks end as at a stop
            return;
        }
        if (following && ((n > 0 && (fds[0].revents & POLLIN)) || tx::follow_timeout_ms() == 0)) {
            tx::follow_drain(*this);
            flush();
        }
        for (auto &s : sinks) s->service(fds);
        tx::notify_service();
    }

    // The loop: runs until `done` holds (without one: until a stop is requested) or the
    // monotonic time `deadline` passes. A condition may turn true with time alone: it is
    // looked at again at least once a second. Every wait of the exporter is one of these,
    // called from the top, never from inside a read.
    void run_until(double deadline, const std::function<bool()> &done = nullptr) {
        for (;;) {
            if (reload_requested) {
                reload_requested = 0;
                for (auto &s : sinks) s->reload();
            }
            if (failed || (!ending && broken())) return;
            if (done ? done() : stop_requested != 0) return;
            if (tx::monotonic_s() >= deadline) return;
            pass(deadline, done != nullptr);
        }
    }

    // Whether a sink cannot go on: the exporter ends.
    bool broken() const {
        return std::any_of(sinks.begin(), sinks.end(), [](const auto &s) { return s->broken(); });
    }

    // The end: each sink begins its own, the loop runs for as long as one of them still
    // delivers within its bound, then each ends; the first of their statuses that is not 0.
    int shutdown() {
        ending = true;
        double start = tx::monotonic_s(), last = start;
        std::vector<double> until;
        for (auto &s : sinks) {
            until.push_back(start + s->stop());
            last = std::max(last, until.back());
        }
        run_until(last, [&] {
            double now = tx::monotonic_s();
            for (size_t i = 0; i < sinks.size(); ++i)
                if (now < until[i] && sinks[i]->pending()) return false;
            return true;
        });
        int status = 0;
        for (auto &s : sinks)
            if (int st = s->shutdown(); status == 0) status = st;
        return status;
    }
};

// The sinks the options ask for, once; false (with a message) when one cannot start.
bool make_sinks(exporter &ex, const options &opt) {
    auto add = [&](std::unique_ptr<tx::sink> s) {
        if (!s) return false;
        ex.sinks.push_back(std::move(s));
        return true;
    };
    if (!opt.textfile.empty()) add(tx::textfile_sink(opt.textfile));
    if (!opt.mqtt.empty() && !add(tx::mqtt_sink(opt.mqtt_conf))) return false;
    if (opt.influx) add(tx::influx_stdout_sink(opt.host));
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
        if (!add(tx::influx_sink(opt.influx_conf, b, opt.once))) return false;
    }
    if (!opt.http.listen.empty()) {
        // The history's compressed runs: their ranges kept across restarts in the state folder.
        if (!opt.state_dir.empty()) tx::history_keep_ranges(opt.state_dir);
        if (!add(tx::http_sink(opt.http, ex.devices, ex.counters))) return false;
    }
    return true;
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
        exporter ex(opt, unblocked);
        double wait_s = 0;
        auto s = tx::mqtt_forget_sink(opt.mqtt_conf, opt.forget, wait_s);
        if (!s) return 1;
        ex.sinks.push_back(std::move(s));
        ex.run_until(tx::monotonic_s() + wait_s,
                     [&] { return stop_requested || !ex.sinks[0]->pending(); });
        return ex.sinks[0]->shutdown();
    }
    if (!tx::follow_init(opt.inputs, opt.run_files.empty() ? opt.device : opt.run_files,
                         opt.once))
        return 1;
    // One exporter per positions file: another one holding them ends this one at once.
    if (!opt.influx_url.empty() &&
        !tx::backlog_lock(opt.state_dir, opt.run_files.empty() ? opt.device : opt.run_files))
        return 2;
    exporter ex(opt, unblocked);
    if (!make_sinks(ex, opt)) return 1;
    // The inputs are watched and the listeners open: systemd may start what comes after.
    tx::notify_ready();
    tx::notify_status(ex.status_text());
    int status = 0;
    if (opt.once) {
        if (!tx::follow_once(ex)) status = 1;
        ex.flush();
        // Give each sink time to deliver what it took: as long as it goes on delivering,
        // and 10 s at most since it last did (or since the wait began).
        double start = tx::monotonic_s();
        ex.run_until(INFINITY, [&] {
            if (stop_requested) return true;
            double now = tx::monotonic_s();
            for (const auto &s : ex.sinks)
                if (s->pending() && now - std::max(start, s->progress()) < 10) return false;
            return true;
        });
    } else {
        tx::follow_drain(ex);
        ex.flush();
        ex.following = true;
        ex.run_until(INFINITY);
    }
    int end = ex.shutdown();
    if (ex.failed && status == 0) status = 1;
    return status != 0 ? status : end;
}
