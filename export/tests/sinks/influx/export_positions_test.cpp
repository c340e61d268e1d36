// InfluxDB's positions against the accidents of a state folder and of run files, against the
// real influxd: a positions file that cannot be used (set aside, every run still on disk sent
// again), a run stamped earlier than the one before it (local time repeating an hour), two
// exporters on one folder, a save that hangs in fsync, two readings in one second; each row
// followed through templog-retention, which must keep what InfluxDB has not got. And two
// InfluxDB sinks side by side in the test's own process, each with its own positions.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "export.h"
#include "drive.h"
#include "influxd.h"

namespace {

using tt::contains;
using tt::influxd;

// A run of one device with a stamp of the test's choosing (local time repeats an hour), and
// lines at 5 s of log time from `t`.
struct run_log {
    std::string path;
    int64_t t;
    int64_t lines = 0;
    run_log(const std::string &dir, const std::string &device, const std::string &stamp,
            int64_t first)
        : path(dir + "/" + device + "-" + stamp + ".log"), t(first) {
        th::write_file(path, "");
    }
    void write(int64_t n) {
        std::string text;
        for (int64_t k = 0; k < n; ++k, ++lines, t += 5)
            text += std::to_string(t) + "\t2" + std::to_string(lines % 10) + ".5000\t-300.0000\n";
        tt::append(path, text);
    }
};

int64_t value_after(const std::string &answer, const std::string &key) {
    size_t at = answer.find(key);
    return at == std::string::npos ? -1 : std::stoll(answer.substr(at + key.size()));
}

int64_t points_received(influxd &db) {
    return std::max<int64_t>(0,
                             value_after(db.query("SHOW STATS FOR 'write'").body, "\"values\":[["));
}

int64_t count_of(influxd &db, const std::string &dbname, const std::string &device) {
    return value_after(db.select(dbname,
                                 "SELECT count(temperature) FROM templog WHERE "
                                 "sensor='0' AND device='" +
                                     device + "'")
                           .body,
                       "[0,");
}

std::vector<std::string> exporter_args(const influxd &db, const std::string &dbname,
                                       const std::string &state, const std::string &logs,
                                       const std::string &query = "&precision=s") {
    return {"--influx-url",
            db.base + "/write?db=" + dbname + query,
            "--host",
            "lab",
            "--state-dir",
            state,
            logs};
}

// The files of a folder, sorted, as one line.
std::string listing(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto &n : names) out += n + " ";
    return out;
}

// templog-retention over `logs` with the positions of `state`, every run made `days` old;
// its standard error.
std::string retention(const tt::scratch &s, const std::string &logs, const std::string &state,
                      int days = 3) {
    std::string err = s.path("retention.err");
    std::string cmd = "for f in '" + logs + "'/*; do touch -d @$(( $(date +%s) - " +
                      std::to_string(days) +
                      "*86400 )) \"$f\"; done; TEMPLOG_KEEP_DAYS=30 "
                      "TEMPLOG_EXPORT_STATE_DIR='" +
                      state + "' " TEMPLOG_SOURCE_DIR "/dist/templog-retention '" + logs +
                      "' >/dev/null 2>'" + err + "'";
    EXPECT_EQ(system(cmd.c_str()), 0) << th::read_file(err);
    return th::read_file(err);
}

// FNV-1a 64 of `text`, as the positions file's last line checks it.
std::string with_check(const std::string &body) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : body) h = (h ^ c) * 1099511628211ull;
    char end[32];
    snprintf(end, sizeof end, "end %016llx\n", static_cast<unsigned long long>(h));
    return body + end;
}

// Each state of the positions file at a start, after the exporter had sent the first run of a
// device and was stopped; meanwhile that run got more lines and a second run began. Whatever
// the file, every line reaches InfluxDB; an intact file (or one whose URL differs only in its
// precision) sends nothing twice; one that cannot be used is set aside with a warning. Then
// the retention compresses the run that was sent and keeps the one the position is in.
TEST(ExportPositions, EveryStateOfThePositionsFileLosesNoLine) {
    tt::scratch s;
    influxd db(s);
    ASSERT_TRUE(db.start()) << db.output();
    enum class file_is {
        intact,
        empty,
        truncated,
        damaged,
        symlinked,
        other_url,
        precision,
        new_device
    };
    struct row {
        file_is what;
        const char *name;
        const char *warning;  // "" for none
    };
    const row rows[] = {
        {file_is::intact, "intact", ""},
        {file_is::empty, "empty", "is empty; renamed to "},
        {file_is::truncated, "truncated", "is damaged (it ends early); renamed to "},
        {file_is::damaged, "damaged", "is damaged (its check does not match); renamed to "},
        {file_is::symlinked, "symlinked", "is a symbolic link; renamed to "},
        {file_is::other_url, "otherurl", "holds the positions for another InfluxDB"},
        {file_is::precision, "precision", ""},
        {file_is::new_device, "newdevice", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::string dbname = r.name;
        ASSERT_EQ(db.query("CREATE DATABASE " + dbname).status, 200);
        std::string logs = s.mkdir(std::string("logs-") + r.name),
                    state = s.mkdir(std::string("state-") + r.name);
        std::string file = state + "/influx-positions";
        run_log first(logs, "ttyUSB0", "20261101-090000", 1797700000);
        first.write(30);
        // The first start: the URL without its precision for the row that adds it.
        std::string query = r.what == file_is::precision ? "" : "&precision=s";
        {
            tt::exporter_run ex(exporter_args(db, dbname, state, logs, query), s.dir,
                                dbname + "-1");
            ASSERT_TRUE(th::wait_until([&] { return count_of(db, dbname, "ttyUSB0") == 30; }, 60))
                << ex.err();
            ASSERT_EQ(ex.stop(), 0) << ex.err();
        }
        // Behind: the run goes on, a new one begins (and a new device's two runs).
        first.write(20);
        run_log second(logs, "ttyUSB0", "20261101-100000", first.t + 3600);
        second.write(40);
        std::unique_ptr<run_log> other1, other2;
        if (r.what == file_is::new_device) {
            other1 = std::make_unique<run_log>(logs, "ttyACM0", "20261101-093000", 1797701000);
            other1->write(25);
            other2 = std::make_unique<run_log>(logs, "ttyACM0", "20261101-103000", 1797705000);
            other2->write(15);
        }
        std::string text = th::read_file(file);
        ASSERT_TRUE(contains(text, "pos ttyUSB0")) << text;
        switch (r.what) {
            case file_is::empty:
                th::write_file(file, "");
                break;
            case file_is::truncated:
                th::write_file(file, text.substr(0, text.size() / 2));
                break;
            case file_is::damaged: {
                text[text.find("pos ") + 4] = 'X';  // the device's name
                th::write_file(file, text);
                break;
            }
            case file_is::symlinked:
                th::write_file(state + "/elsewhere", text);
                ASSERT_EQ(unlink(file.c_str()), 0);
                ASSERT_EQ(symlink((state + "/elsewhere").c_str(), file.c_str()), 0);
                break;
            case file_is::other_url: {
                // A whole file, for another database.
                size_t sink = text.find("\nsink "), nl = text.find('\n', sink + 1);
                std::string body = text.substr(0, text.rfind("end "));
                body.replace(sink + 1, nl - sink - 1, "sink " + db.base + "/write?db=other");
                th::write_file(file, with_check(body));
                break;
            }
            default:
                break;
        }
        int64_t before = points_received(db);
        tt::exporter_run ex(exporter_args(db, dbname, state, logs), s.dir, dbname + "-2");
        EXPECT_TRUE(th::wait_until([&] { return count_of(db, dbname, "ttyUSB0") == 90; }, 60))
            << count_of(db, dbname, "ttyUSB0") << "\n"
            << ex.err();
        if (other1) {
            EXPECT_TRUE(th::wait_until([&] { return count_of(db, dbname, "ttyACM0") == 40; }, 60))
                << count_of(db, dbname, "ttyACM0") << "\n"
                << ex.err();
        }
        EXPECT_EQ(ex.stop(), 0) << ex.err();
        std::string aside = listing(state);
        if (*r.warning) {
            EXPECT_EQ(th::count(ex.err(), r.warning), 1u) << ex.err();
            EXPECT_TRUE(contains(ex.err(), "from the oldest")) << ex.err();
            EXPECT_TRUE(contains(aside, "influx-positions.bad-")) << aside;
        } else {
            EXPECT_FALSE(contains(ex.err(), "positions file")) << ex.err();
            EXPECT_FALSE(contains(aside, ".bad-")) << aside;
            // Only what was new: the 20 + 40 lines (and the new device's 40).
            EXPECT_EQ(points_received(db) - before, other1 ? 100 : 60) << ex.err();
        }
        // The retention: the first run was sent (compressed), the position is in the second.
        std::string warnings = retention(s, logs, state);
        EXPECT_EQ(warnings, "");
        std::string left = listing(logs);
        EXPECT_TRUE(contains(left, "ttyUSB0-20261101-090000.log.gz ttyUSB0-20261101-100000.log "))
            << left;
        if (other1) {
            EXPECT_TRUE(
                contains(left, "ttyACM0-20261101-093000.log.gz ttyACM0-20261101-103000.log "))
                << left;
        }
    }
}

// Local time repeats an hour in autumn: the service wrapper stamps the second run 02:10 after a
// first stamped 02:30. Its lines are later, and the exporter sends them after the first run's,
// whether it watched the new run begin or was stopped meanwhile; the retention keeps the
// second run until it is sent, and compresses the first once it is.
TEST(ExportPositions, ARunStampedEarlierThanTheOneBeforeIsSentAndKept) {
    tt::scratch s;
    influxd db(s);
    ASSERT_TRUE(db.start()) << db.output();
    for (bool running : {true, false}) {
        std::string name = running ? "running" : "stopped";
        SCOPED_TRACE(name);
        ASSERT_EQ(db.query("CREATE DATABASE " + name).status, 200);
        std::string logs = s.mkdir("logs-" + name), state = s.mkdir("state-" + name);
        run_log first(logs, "ttyUSB0", "20261025-023000", 1792888200);
        first.write(200);
        auto ex = std::make_unique<tt::exporter_run>(exporter_args(db, name, state, logs), s.dir,
                                                     name + "-1");
        ASSERT_TRUE(th::wait_until([&] { return count_of(db, name, "ttyUSB0") == 200; }, 60))
            << ex->err();
        if (!running) {
            ASSERT_EQ(ex->stop(), 0) << ex->err();
        }
        // An hour of local time later, the clock back by an hour: an earlier stamp.
        run_log second(logs, "ttyUSB0", "20261025-021000", first.t + 2400);
        second.write(220);
        if (!running) {
            // Not sent yet: kept as it is (and the first, the position's run, too).
            EXPECT_EQ(retention(s, logs, state), "");
            EXPECT_EQ(listing(logs), "ttyUSB0-20261025-021000.log ttyUSB0-20261025-023000.log ");
            ex = std::make_unique<tt::exporter_run>(exporter_args(db, name, state, logs), s.dir,
                                                    name + "-2");
        }
        EXPECT_TRUE(th::wait_until([&] { return count_of(db, name, "ttyUSB0") == 420; }, 60))
            << count_of(db, name, "ttyUSB0") << "\n"
            << ex->err();
        EXPECT_EQ(ex->stop(), 0) << ex->err();
        EXPECT_EQ(retention(s, logs, state), "");
        EXPECT_EQ(listing(logs), "ttyUSB0-20261025-021000.log ttyUSB0-20261025-023000.log.gz ");
    }
}

// A second exporter on the same positions (the service, and a --once from a timer or by hand)
// ends at once with status 2, naming the first one's PID; once the first has ended, the next
// one starts.
TEST(ExportPositions, ASecondExporterOnTheSamePositionsEndsAtOnce) {
    tt::scratch s;
    influxd db(s);
    ASSERT_TRUE(db.start()) << db.output();
    ASSERT_EQ(db.query("CREATE DATABASE two").status, 200);
    std::string logs = s.mkdir("logs"), state = s.mkdir("state");
    run_log run(logs, "ttyUSB0", "20261101-090000", 1797700000);
    run.write(50);
    auto args = exporter_args(db, "two", state, logs);
    tt::exporter_run first(args, s.dir, "first");
    ASSERT_TRUE(th::wait_until([&] { return contains(first.err(), "following"); }, 30))
        << first.err();
    std::string pid = "(PID " + std::to_string(first.child.pid) + ")";
    for (bool once : {false, true}) {
        auto a = args;
        if (once) a.insert(a.begin(), "--once");
        tt::exporter_run second(a, s.dir, once ? "second-once" : "second");
        EXPECT_EQ(second.wait(30), 2) << second.err();
        EXPECT_TRUE(contains(second.err(), "another templog-export " + pid)) << second.err();
        EXPECT_FALSE(contains(second.err(), "following")) << second.err();
    }
    ASSERT_TRUE(th::wait_until([&] { return count_of(db, "two", "ttyUSB0") == 50; }, 60));
    EXPECT_EQ(points_received(db), 50);
    EXPECT_EQ(first.stop(), 0) << first.err();
    tt::exporter_run third(args, s.dir, "third");
    EXPECT_TRUE(th::wait_until([&] { return contains(third.err(), "following"); }, 30))
        << third.err();
    EXPECT_FALSE(contains(third.err(), "another templog-export")) << third.err();
    EXPECT_EQ(third.stop(), 0) << third.err();
}

// Two readings in one second (templog -t 0.5): InfluxDB keeps one point of the two, which is
// said once per run, with the second's time, and nothing else is made up.
TEST(ExportPositions, TwoReadingsInOneSecondAreSaidOncePerRun) {
    tt::scratch s;
    influxd db(s);
    ASSERT_TRUE(db.start()) << db.output();
    ASSERT_EQ(db.query("CREATE DATABASE half").status, 200);
    std::string logs = s.mkdir("logs"), state = s.mkdir("state");
    std::string a = logs + "/ttyUSB0-20261101-090000.log",
                b = logs + "/ttyUSB0-20261101-100000.log";
    th::write_file(a,
                   "1797700000\t21.0000\t-300.0000\n1797700000\t21.5000\t-300.0000\n"
                   "1797700001\t22.0000\t-300.0000\n1797700001\t22.5000\t-300.0000\n");
    th::write_file(b,
                   "1797704000\t23.0000\t-300.0000\n1797704001\t23.5000\t-300.0000\n"
                   "1797704001\t24.0000\t-300.0000\n");
    tt::exporter_run ex(exporter_args(db, "half", state, logs), s.dir);
    ASSERT_TRUE(th::wait_until([&] { return count_of(db, "half", "ttyUSB0") == 4; }, 60))
        << ex.err();
    EXPECT_EQ(ex.stop(), 0) << ex.err();
    std::string err = ex.err();
    EXPECT_EQ(th::count(err,
                        "templog-export: two readings share the second 1797700000: "
                        "InfluxDB keeps one of them; poll at 1 s or more\n"),
              1u)
        << err;
    EXPECT_EQ(th::count(err,
                        "templog-export: two readings share the second 1797704001: "
                        "InfluxDB keeps one of them; poll at 1 s or more\n"),
              1u)
        << err;
    EXPECT_EQ(th::count(err, "two readings share"), 2u) << err;
}

// The notifications that systemd would get, on a datagram socket the test holds, read as they
// come by a thread of its own (as systemd reads them: a queue left full would block the sender).
struct notify_socket {
    int fd = -1;
    std::mutex mu;
    std::vector<std::string> got;
    std::atomic<bool> quit{false};
    std::thread reader;
    explicit notify_socket(const std::string &path) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) fd = -1;
        if (fd >= 0)
            reader = std::thread([this] {
                while (!quit) {
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 100) != 1) continue;
                    char buf[4096];
                    ssize_t n = recv(fd, buf, sizeof buf, 0);
                    std::lock_guard l(mu);
                    if (n > 0) got.emplace_back(buf, static_cast<size_t>(n));
                }
            });
    }
    ~notify_socket() {
        quit = true;
        if (reader.joinable()) reader.join();
        if (fd >= 0) close(fd);
    }
    size_t count(const std::string &needle) {
        std::lock_guard l(mu);
        return static_cast<size_t>(std::count_if(got.begin(), got.end(), [&](const auto &m) {
            return m.find(needle) != std::string::npos;
        }));
    }
};

// Every fsync held while the test keeps its flag (a stuck card), through a preloaded fsync of
// the test's own: the slow save is said once and shown on /metrics, InfluxDB goes on from the
// positions in memory, systemd's status says so and its watchdog is fed on, the positions are
// saved again once the disk answers, and a stop with the disk stuck again ends the exporter
// after the final save's bound, with a warning.
TEST(ExportPositions, ASaveHungInFsyncIsSaidAndDoesNotHoldUpTheEnd) {
    tt::scratch s;
    influxd db(s);
    ASSERT_TRUE(db.start()) << db.output();
    ASSERT_EQ(db.query("CREATE DATABASE hung").status, 200);
    std::string logs = s.mkdir("logs"), state = s.mkdir("state");
    run_log run(logs, "ttyUSB0", "20261101-090000", 1797700000);
    run.write(20);
    std::string stuck = s.path("disk-stuck");
    th::write_file(stuck, "");
    int port = tt::free_port();
    auto args = exporter_args(db, "hung", state, logs);
    args.insert(args.begin(), {"--listen", "127.0.0.1:" + std::to_string(port)});
    notify_socket systemd(s.path("notify"));
    ASSERT_GE(systemd.fd, 0) << strerror(errno);
    // In the sanitizer build the shim comes before AddressSanitizer's runtime, which the
    // runtime would refuse.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    tt::exporter_run ex(args, s.dir, "hung", false,
                        {"LD_PRELOAD=" FSYNC_STALL_SHIM, "TEMPLOG_TEST_STALL_FSYNC=" + stuck,
                         "NOTIFY_SOCKET=" + s.path("notify"), "WATCHDOG_USEC=2000000",
                         "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") +
                             "verify_asan_link_order=0"});
    ASSERT_TRUE(th::wait_until([&] { return count_of(db, "hung", "ttyUSB0") == 20; }, 60))
        << ex.err();
    const std::string slow =
        "templog-export: saving the InfluxDB positions takes longer than 10 s: is the disk "
        "stuck?\n";
    ASSERT_TRUE(th::wait_until([&] { return contains(ex.err(), slow); }, 60)) << ex.err();
    std::string metrics = tt::http("http://127.0.0.1:" + std::to_string(port) + "/metrics").body;
    int64_t age = value_after(metrics, "\ntemplog_export_state_save_seconds ");
    EXPECT_GE(age, 10) << metrics;
    EXPECT_TRUE(th::wait_until(
        [&] { return systemd.count("saving the InfluxDB positions takes longer than 10 s") > 0; },
        30));
    // The loop goes on: the watchdog is fed while the save hangs (every second here).
    size_t pings = systemd.count("WATCHDOG=1");
    EXPECT_TRUE(th::wait_until([&] { return systemd.count("WATCHDOG=1") >= pings + 2; }, 30));
    // InfluxDB goes on meanwhile.
    run.write(30);
    EXPECT_TRUE(th::wait_until([&] { return count_of(db, "hung", "ttyUSB0") == 50; }, 60))
        << ex.err();
    EXPECT_EQ(th::count(ex.err(), "takes longer than 10 s"), 1u) << ex.err();
    // The disk answers: the positions of all 50 lines are saved.
    std::string file = state + "/influx-positions";
    ASSERT_EQ(unlink(stuck.c_str()), 0);
    EXPECT_TRUE(th::wait_until(
        [&] {
            return contains(th::read_file(file),
                            " " + std::to_string(tt::file_size(run.path)) + " ");
        },
        60))
        << th::read_file(file) << ex.err();
    EXPECT_TRUE(contains(ex.err(), "the positions are saved in")) << ex.err();
    // The gauge falls back to 0 once no save is on its way; the save that wrote the file may
    // still be closing when the file is read.
    EXPECT_TRUE(th::wait_until(
        [&] {
            metrics = tt::http("http://127.0.0.1:" + std::to_string(port) + "/metrics").body;
            return contains(metrics, "\ntemplog_export_state_save_seconds 0.000\n");
        },
        30))
        << metrics;
    // Stuck again, with lines to save: the end gives up on the save after its bound.
    th::write_file(stuck, "");
    run.write(10);
    ASSERT_TRUE(th::wait_until([&] { return count_of(db, "hung", "ttyUSB0") == 60; }, 60))
        << ex.err();
    // An end that waited would wait as long as the test keeps the disk stuck: for ever.
    EXPECT_EQ(ex.stop(SIGTERM, 60), 0) << ex.err();
    EXPECT_TRUE(contains(ex.err(), "could not be saved")) << ex.err();
    // What was saved last is still whole, and names the 50 lines.
    EXPECT_TRUE(contains(th::read_file(file), "pos ttyUSB0")) << th::read_file(file);
    unlink(stuck.c_str());
}

// Two InfluxDB sinks in one process, each with its own database and state folder, read the
// same run: each stores every line, the ones appended later too, and each keeps its own
// position, at the end of the run, in its own file. A sink that kept any of its state (its
// batches, its cursors, its wake-up, its saver) beside the other's would lose or mix lines.
TEST(ExportPositions, TwoSinksInOneProcessEachStoreEveryLine) {
    tt::scratch s;
    influxd db(s);
    ASSERT_TRUE(db.start()) << db.output();
    std::string logs = s.mkdir("logs");
    run_log run(logs, "ttyUSB0", "20261101-090000", 1797700000);
    run.write(700);
    const char *names[] = {"first", "second"};
    std::vector<std::unique_ptr<tx::sink>> owned;
    std::vector<tx::sink *> sinks;
    for (const char *name : names) {
        ASSERT_EQ(db.query(std::string("CREATE DATABASE ") + name).status, 200);
        tx::influx_conf c;
        c.url = db.base + "/write?db=" + name + "&precision=s";
        c.precision = tx::influx_precision::s;
        tx::backlog_conf b;
        b.inputs = {{logs, true}};
        b.host = "lab";
        b.precision = c.precision;
        b.state_dir = s.mkdir(std::string("state-") + name);
        b.sink = tx::influx_shown_url(c.url);
        owned.push_back(tx::influx_sink(c, b, false));
        ASSERT_TRUE(owned.back());
        sinks.push_back(owned.back().get());
    }
    tx::device_state d;
    d.name = "ttyUSB0";
    for (auto *k : sinks) k->new_run(d, run.path);
    auto stored = [&](int64_t n) {
        return [&db, &names, n] {
            return count_of(db, names[0], "ttyUSB0") == n && count_of(db, names[1], "ttyUSB0") == n;
        };
    };
    EXPECT_TRUE(tt::drive(sinks, stored(700), 60))
        << count_of(db, names[0], "ttyUSB0") << " " << count_of(db, names[1], "ttyUSB0");
    // Lines appended while both follow: each sink is told, and each sends them.
    run.write(50);
    for (auto *k : sinks) k->flush({&d});
    EXPECT_TRUE(tt::drive(sinks, stored(750), 60))
        << count_of(db, names[0], "ttyUSB0") << " " << count_of(db, names[1], "ttyUSB0");
    for (auto *k : sinks) k->stop();
    EXPECT_TRUE(tt::drive(
        sinks, [&] { return !sinks[0]->pending() && !sinks[1]->pending(); }, 60));
    std::string end = " " + std::to_string(th::read_file(run.path).size()) + " ";
    for (size_t k = 0; k < sinks.size(); ++k) {
        EXPECT_EQ(sinks[k]->shutdown(), 0);
        EXPECT_EQ(sinks[k]->failures(), 0u);
        std::string file = s.path(std::string("state-") + names[k] + "/influx-positions");
        std::string saved = th::read_file(file);
        EXPECT_TRUE(contains(saved, "pos ttyUSB0 ttyUSB0-20261101-090000.log ")) << saved;
        EXPECT_TRUE(contains(saved, end)) << end << "\n" << saved;
        EXPECT_TRUE(contains(saved, "/write?db=" + std::string(names[k]) + "&")) << saved;
    }
}

}  // namespace
