// templog-export: follows templog's log files and hands each data line on to node_exporter's
// textfile collector, an MQTT broker and InfluxDB. templog itself keeps no network access.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
    tx::event_loop loop;  // before the sinks: it outlives their registrations
    tx::sink_list sinks;  // made once, from the options (make_sinks)
    tx::follower follow;
    tx::lock_watch locks;  // tells the stopped loggers from the stalled ones
    const sigset_t &unblocked;
    // The exporter's own timers: the follower's time-out, the next look at the locks and at
    // readings turning stale, the watchdog's ping, and the second that bounds a wait for a
    // condition (run_until's `done`).
    tx::event_loop::id follow_timer = 0, watch_timer = 0, notify_timer = 0, tick_timer = 0;
    bool following = false;  // the follower's inotify descriptor is in the poll
    bool failed = false;     // the poll failed: the exporter ends with status 1
    bool ending = false;     // shutdown() runs: a broken sink no longer ends the loop

    exporter(const options &o, const sigset_t &u) : opt(o), unblocked(u) {}

    tx::device_state &device(const std::string &file_device) {
        const std::string name =
            tx::run_naming::given(opt.device, opt.run_files).name_of(file_device);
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
                tx::update_state(d, time(nullptr));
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
        d.free_looks = 0;
        tx::worked(skipped_target(d));
        for (auto &s : sinks) s->new_run(d, path);
        tx::warn(tx::shown(d.name) + ": following " + tx::shown(path));
    }

    void burst_end() override { flush(); }

    // The state changes that no line brings: a logger that let go of its log, or took it
    // again, and a reading that turned stale. Each is handed to the sinks as a change.
    void watch() {
        locks.check(devices, tx::monotonic_s());
        int64_t now = time(nullptr);
        for (auto &[name, d] : devices)
            if (tx::run_state_of(d, now) != d.state) changed.insert(name);
        if (!changed.empty()) flush();
    }

    void flush() {
        tx::notify_service();  // a long back-off is read in bursts: the watchdog is fed here too
        std::vector<const tx::device_state *> ds;
        ds.reserve(changed.size());
        int64_t now = time(nullptr);
        for (const auto &name : changed) {
            tx::device_state &d = devices[name];
            tx::update_state(d, now);
            ds.push_back(&d);
        }
        changed.clear();
        for (auto &s : sinks) s->flush(ds);
    }

    // After the first scan of the inputs: the settings given for a device that none of them
    // holds, said once each (a misspelt name would otherwise go unnoticed for good).
    void check_settings() const {
        for (const auto &[name, st] : opt.settings)
            if (devices.count(name) == 0)
                tx::warn("--sensor-name or --limit for " + tx::shown(name) +
                         ", which no followed log belongs to (yet)");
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

    // Every sink's registrations and the exporter's own, once the sinks are made.
    void attach() {
        for (auto &s : sinks) s->attach(loop);
        follow_timer = loop.add_timer(INFINITY, [this] { read_logs(); });
        watch_timer = loop.add_timer(INFINITY, [this] { watch(); });
        notify_timer = loop.add_timer(INFINITY, [] { tx::notify_service(); });
        tick_timer = loop.add_timer(INFINITY, [] {});
        loop.add_before_wait([this] { before_wait(); });
    }

    // The follower's inotify descriptor joins the loop (after the first scan of the inputs).
    void start_following() {
        following = true;
        loop.add_fd(follow.fd(), POLLIN, [this](short) {
            read_logs();
            loop.set_timer(follow_timer, INFINITY);  // read already in this pass
        });
    }

    // What was appended, handed on; then the changes that no line brings.
    void read_logs() {
        follow.drain(*this);
        flush();
        watch();
    }

    // systemd's status line, what the last pass changed, and the exporter's deadlines.
    void before_wait() {
        tx::notify_status(status_text());
        loop.set_timer_ms(follow_timer, following ? follow.timeout_ms() : -1);
        loop.set_timer_ms(watch_timer,
                          tx::earliest(locks.timeout_ms(devices), tx::next_stale_ms(devices)));
        loop.set_timer_ms(notify_timer, tx::notify_timeout_ms());
    }

    // One pass of the loop (ppoll, SIGTERM and SIGINT let through only inside it), its wait
    // bounded by `deadline` (monotonic), and by a second with `tick`.
    void pass(double deadline, bool tick) {
        loop.set_timer_ms(tick_timer, tick ? 1000 : -1);
        if (!loop.pass(deadline, &unblocked)) {
            tx::warn(std::string("poll failed: ") + strerror(errno));
            failed = true;  // the loop ends; the sinks end as at a stop
            return;
        }
        counters.longest_pass_s = std::max(counters.longest_pass_s, loop.handlers_s());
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

// Descriptors the exporter holds beside the HTTP connections, at most as a folder of a few
// devices goes: the standard streams, the follower's inotify and the files it reads, the
// textfile's files and locks, MQTT's sockets and libmosquitto's pairs, libcurl's, the history
// worker's files, the eventfds and each listener's socket and epoll.
constexpr rlim_t reserve_descriptors = 64;
// libmicrohttpd takes this many connections beyond --http-connections, to answer them 503.
constexpr rlim_t spare_http_connections = 16;

// Whether the descriptor limit (RLIMIT_NOFILE) holds what the options may open: the soft
// limit is raised as far as needed, up to the hard one; otherwise why not, naming both.
std::string descriptors_problem(const options &opt) {
    rlim_t need = reserve_descriptors;
    if (!opt.http.listen.empty())
        need += static_cast<rlim_t>(opt.http.max_connections) + spare_http_connections +
                2 * opt.http.listen.size();
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY ||
        lim.rlim_cur >= need)
        return "";
    if (lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= need) {
        rlimit raised{need, lim.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return "";
    }
    rlim_t most = lim.rlim_max == RLIM_INFINITY ? lim.rlim_cur : lim.rlim_max;
    return "--http-connections " + std::to_string(opt.http.max_connections) + " needs " +
           std::to_string(need) + " descriptors, more than the limit of " +
           std::to_string(most) +
           " (ulimit -n; LimitNOFILE= in the unit): give fewer --http-connections or a higher "
           "limit";
}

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
        b.device_override = tx::run_naming::given(opt.device, opt.run_files).picked;
        b.device = opt.device;
        b.run_files = opt.run_files;
        b.host = opt.host;
        b.precision = opt.influx_conf.precision;
        b.state_dir = opt.state_dir;
        b.sink = tx::influx_shown_url(opt.influx_url);
        b.live_fd = ex.follow.fd();
        if (!add(tx::influx_sink(opt.influx_conf, b, opt.once))) return false;
    }
    if (!opt.http.listen.empty()) {
        // It reads the states and every sink's report, never the sinks themselves.
        auto reports = [&ex] {
            std::vector<tx::sink_report> r;
            for (const auto &s : ex.sinks)
                r.push_back({s->name(), s->failures(), s->metrics_text()});
            return r;
        };
        // The history's compressed runs: their ranges kept across restarts in the state folder.
        tx::http_conf http = opt.http;
        http.state_dir = opt.state_dir;
        if (!add(tx::http_sink(http, {ex.devices, ex.counters, reports}))) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    tx::parsed_options parsed = tx::parse_options(argc, argv);
    if (!parsed.opt) {
        tx::write_all(parsed.status == 0 ? STDOUT_FILENO : STDERR_FILENO, parsed.text);
        return parsed.status;
    }
    tx::write_all(STDERR_FILENO, parsed.warnings);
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
        ex.attach();
        ex.run_until(tx::monotonic_s() + wait_s,
                     [&] { return stop_requested || !ex.sinks[0]->pending(); });
        return ex.sinks[0]->shutdown();
    }
    if (std::string why = descriptors_problem(opt); !why.empty()) {
        tx::warn(why);
        return 2;
    }
    // One exporter per positions file: another one holding them ends this one at once.
    tx::positions_lock positions;
    if (!opt.influx_url.empty() &&
        !positions.take(opt.state_dir, tx::run_naming::given(opt.device, opt.run_files).picked))
        return 2;
    exporter ex(opt, unblocked);
    if (!ex.follow.init(opt.inputs, tx::run_naming::given(opt.device, opt.run_files).picked,
                        opt.once))
        return 1;
    if (!make_sinks(ex, opt)) return 1;
    ex.attach();
    // The inputs are watched and the listeners open: systemd may start what comes after.
    tx::notify_ready();
    tx::notify_status(ex.status_text());
    int status = 0;
    if (opt.once) {
        if (!ex.follow.once(ex)) status = 1;
        ex.flush();
        ex.watch();
        ex.check_settings();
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
        ex.follow.drain(ex);
        ex.flush();
        ex.watch();
        ex.check_settings();
        ex.start_following();
        ex.run_until(INFINITY);
    }
    int end = ex.shutdown();
    if (ex.failed && status == 0) status = 1;
    return status != 0 ? status : end;
}
