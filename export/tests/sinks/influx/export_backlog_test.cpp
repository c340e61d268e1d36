// InfluxDB fed from the logs, against the real influxd: nothing lost or held in memory while
// InfluxDB is away, positions kept across restarts and kill -9 in a state file that is always
// whole, and a run file replaced or rewritten while the exporter was stopped sent from its
// start. Time is compressed: the tests write the log lines themselves.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "influxd.h"

namespace {

using tt::contains;
using tt::influxd;

constexpr int64_t t0 = 1797700000;  // the first line's time
constexpr int period_s = 5;

// The logs of one device as the test writes them: per-run files in a folder, lines at
// `period_s` of log time, and how many points (sensor values) they hold.
struct device_log {
    std::string dir, device, file;
    int64_t next_t = t0, lines = 0;
    uint64_t points = 0;
    int runs = 0;
    device_log(std::string folder, std::string name) : dir(std::move(folder)), device(std::move(name)) {}
    std::string path() const { return dir + "/" + file; }
    void new_run() {
        // The stamp from the log time, so that later runs sort later.
        time_t t = static_cast<time_t>(next_t);
        tm u{};
        gmtime_r(&t, &u);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &u);
        file = device + "-" + stamp + ".log";
        th::write_file(path(), "");
        ++runs;
    }
    void write(int64_t n) {
        std::string text;
        for (int64_t k = 0; k < n; ++k, ++lines, next_t += period_s) {
            text += tt::data_line(next_t, lines);
            points += lines % 3 == 0 ? 2 : 1;
        }
        tt::append(path(), text);
    }
};

// A whole number from an InfluxDB answer: the value after `key` ("[0," for a count).
int64_t value_after(const std::string &answer, const std::string &key) {
    size_t at = answer.find(key);
    return at == std::string::npos ? -1 : std::stoll(answer.substr(at + key.size()));
}

// The points InfluxDB was sent since it started (its own statistics): every point of every
// write request, stored or not.
int64_t points_received(influxd &db) {
    std::string a = db.query("SHOW STATS FOR 'write'").body;
    // Its columns begin with pointReq.
    return std::max<int64_t>(0, value_after(a, "\"values\":[["));
}

int64_t count_of(influxd &db, const std::string &dbname, const std::string &where) {
    return value_after(db.select(dbname, "SELECT count(temperature) FROM templog " + where).body,
                       "[0,");
}

// The exporter of these tests: a folder of runs to InfluxDB, positions in `state`.
std::vector<std::string> exporter_args(const influxd &db, const std::string &dbname,
                                       const std::string &state, const std::string &logs) {
    std::vector<std::string> a = {"--influx-url", db.base + "/write?db=" + dbname + "&precision=s",
                                  "--host", "lab"};
    if (!state.empty()) a.insert(a.end(), {"--state-dir", state});
    a.push_back(logs);
    return a;
}

void pause_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

long rss_kib(pid_t pid) {
    std::string status = th::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// Whether a positions file is whole: its first line, and a last line whose check (FNV-1a 64
// of everything before it) matches.
bool whole_state(const std::string &text) {
    if (text.rfind("templog-export positions 1\n", 0) != 0) return false;
    size_t end = text.rfind("\nend ");
    if (end == std::string::npos) return false;
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i <= end; ++i)
        h = (h ^ static_cast<unsigned char>(text[i])) * 1099511628211ull;
    char want[32];
    snprintf(want, sizeof want, "end %016llx\n", static_cast<unsigned long long>(h));
    return text.substr(end + 1) == want;
}

// Whether a whole positions file holds each device's cursor at the end of its newest run: the
// run's name, and the offset of its size.
bool saved_at_ends(const std::string &text, const std::vector<device_log> &devs) {
    if (!whole_state(text)) return false;
    return std::all_of(devs.begin(), devs.end(), [&](const device_log &d) {
        std::string size = std::to_string(th::read_file(d.path()).size());
        std::istringstream lines(text);
        for (std::string l; std::getline(lines, l);) {
            std::istringstream w(l);
            std::string tag, device, file, inode, offset;
            w >> tag >> device >> file >> inode >> offset;
            if (tag == "pos" && device == d.device && contains(file, d.file) && offset == size)
                return true;
        }
        return false;
    });
}

// A week of three devices' logs, several runs each, with the retention run daily; InfluxDB
// away for most of it; the exporter killed twice during the outage and once in the back-fill.
// Every line ends up in InfluxDB once, and little is sent twice.
TEST(ExportBacklog, AWeekWithAnOutageAndThreeKillsLosesNothing) {
    tt::scratch s;
    influxd db(s);
    ASSERT_TRUE(db.start()) << db.output();
    ASSERT_EQ(db.query("CREATE DATABASE week").status, 200);
    std::string logs = s.mkdir("logs"), state = s.mkdir("state");
    std::vector<device_log> devs;
    for (const char *name : {"ttyUSB0", "ttyUSB1", "ttyACM0"}) devs.emplace_back(logs, name);
    for (auto &d : devs) {
        d.new_run();
        d.write(2000);
    }
    auto args = exporter_args(db, "week", state, logs);
    auto ex = std::make_unique<tt::exporter_run>(args, s.dir, "export0");
    int64_t received = 0;  // by the InfluxDB runs stopped so far
    uint64_t logged = 0;
    auto total_logged = [&] {
        uint64_t n = 0;
        for (auto &d : devs) n += d.points;
        return n;
    };
    ASSERT_TRUE(th::wait_until(
        [&] { return count_of(db, "week", "") == static_cast<int64_t>(total_logged()); }, 60))
        << ex->err();

    // A day: a new run of each device, lines, and the retention as its timer runs it (the
    // runs' time stamps made a few days old, so that it would compress them).
    int restarts = 0;
    auto a_day = [&](int64_t lines) {
        for (auto &d : devs) {
            d.new_run();
            d.write(lines);
        }
        std::string cmd = "for f in '" + logs + "'/*; do touch -d @$(( $(date +%s) - 3*86400 )) \"$f\"; done; "
                          "TEMPLOG_EXPORT_STATE_DIR='" + state + "' " TEMPLOG_SOURCE_DIR
                          "/dist/templog-retention '" + logs + "' >>'" + s.path("retention.log") + "' 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0) << th::read_file(s.path("retention.log"));
    };
    // The runs InfluxDB has passed are compressed meanwhile.
    a_day(1000);
    ASSERT_TRUE(th::wait_until(
        [&] { return count_of(db, "week", "") == static_cast<int64_t>(total_logged()); }, 60));
    // A save of the positions: each device's cursor at the end of its newest run.
    const std::string positions = state + "/influx-positions";
    ASSERT_TRUE(th::wait_until([&] { return saved_at_ends(th::read_file(positions), devs); }, 60))
        << th::read_file(positions);
    a_day(500);

    // InfluxDB goes away for the rest of the week.
    received += points_received(db);
    db.stop();
    a_day(8000);
    ex->stop(SIGKILL);
    ex = std::make_unique<tt::exporter_run>(args, s.dir, "export1");
    ++restarts;
    a_day(8000);
    a_day(8000);
    // The second exporter has followed each device into its newest run before it is killed.
    ASSERT_TRUE(th::wait_until(
        [&] {
            std::string err = ex->err();
            return std::all_of(devs.begin(), devs.end(),
                               [&](const device_log &d) { return contains(err, d.file); });
        },
        60))
        << ex->err();
    ex->stop(SIGKILL);
    ex = std::make_unique<tt::exporter_run>(args, s.dir, "export2");
    ++restarts;
    a_day(8000);
    a_day(8000);
    for (auto &d : devs) d.write(4000);  // the week's last day, in the runs of the day before
    logged = total_logged();
    // Retention kept the runs InfluxDB has not got yet.
    std::string listing = th::read_file(s.path("retention.log"));
    EXPECT_TRUE(contains(listing, "compressed")) << listing;

    // InfluxDB is back: the back-fill, and a kill in the middle of it.
    ASSERT_TRUE(db.start()) << db.output();
    ASSERT_TRUE(th::wait_until([&] { return points_received(db) > 20000; }, 120)) << ex->err();
    ex->stop(SIGKILL);
    ASSERT_LT(count_of(db, "week", ""), static_cast<int64_t>(logged)) << "the back-fill ended early";
    ex = std::make_unique<tt::exporter_run>(args, s.dir, "export3");
    ++restarts;
    // Live lines meanwhile.
    for (auto &d : devs) d.write(100);
    logged = total_logged();
    ASSERT_TRUE(th::wait_until(
        [&] { return count_of(db, "week", "") == static_cast<int64_t>(logged); }, 180))
        << count_of(db, "week", "") << " of " << logged << "\n" << ex->err();
    // Each device's points, sensor by sensor, with the sum of their values: the very lines of
    // the logs (a point InfluxDB got twice is stored once: these are distinct points).
    for (auto &d : devs) {
        int64_t with1 = (d.lines + 2) / 3;
        std::string where = "WHERE device='" + d.device + "' AND host='lab'";
        EXPECT_EQ(count_of(db, "week", where + " AND sensor='0'"), d.lines) << d.device;
        EXPECT_EQ(count_of(db, "week", where + " AND sensor='1'"), with1) << d.device;
        double sum0 = 0;
        for (int64_t i = 0; i < d.lines; ++i)
            sum0 += static_cast<double>(i % 50) + static_cast<double>(i % 10000) / 10000;
        std::string a =
            db.select("week", "SELECT sum(temperature) FROM templog " + where + " AND sensor='0'")
                .body;
        size_t at = a.find("[0,");
        ASSERT_NE(at, std::string::npos) << a;
        EXPECT_NEAR(std::stod(a.substr(at + 3)), sum0, 0.01) << d.device;
    }
    received += points_received(db);
    // Sent again: at most one batch (5000 lines) for each restart.
    EXPECT_LE(received, static_cast<int64_t>(logged) + 5000 * restarts)
        << received << " points sent for " << logged;
    EXPECT_EQ(ex->stop(), 0) << ex->err();
    EXPECT_FALSE(contains(ex->err(), "dropping")) << ex->err();
}

// While InfluxDB is away, the lines wait in the logs, not in memory: the exporter's RSS stays
// flat while what it has not sent grows past 100,000 lines, and all of them arrive later.
TEST(ExportBacklog, MemoryStaysFlatWhileInfluxdbIsAway) {
    tt::scratch s;
    int port = tt::free_port();
    influxd db(s, port);
    std::string logs = s.mkdir("logs");
    device_log d(logs, "ttyUSB0");
    d.new_run();
    d.write(10);
    tt::exporter_run ex(exporter_args(db, "away", "", logs), s.dir);
    ASSERT_TRUE(th::wait_until([&] { return contains(ex.err(), "cannot send to InfluxDB"); }, 30))
        << ex.err();
    auto read_all = [&] {
        return th::wait_until(
            [&] { return tt::read_offset(ex.child.pid, d.path()) == tt::file_size(d.path()); }, 60);
    };
    d.write(10000);
    ASSERT_TRUE(read_all());
    long before = rss_kib(ex.child.pid);
    for (int k = 0; k < 12; ++k) {
        d.write(10000);
        ASSERT_TRUE(read_all());
    }
    long after = rss_kib(ex.child.pid);
    ASSERT_GT(d.lines, 100000);
    EXPECT_LT(after - before, 2048) << before << " KiB before, " << after << " KiB after";
    // Every line once InfluxDB is there.
    ASSERT_TRUE(db.start()) << db.output();
    ASSERT_EQ(db.query("CREATE DATABASE away").status, 200);
    int64_t n = 0;
    EXPECT_TRUE(th::wait_until(
        [&] { return (n = count_of(db, "away", "WHERE sensor='0'")) == d.lines; }, 120))
        << n << " of " << d.lines << "\n" << ex.err();
    EXPECT_FALSE(contains(ex.err(), "dropping")) << ex.err();
}

// kill -9 at random moments while the positions move: the state file is always whole (the old
// one or the new one), and each start takes it without a warning.
TEST(ExportBacklog, KilledWhileSavingTheStateFileIsOldOrNew) {
    tt::scratch s;
    influxd db(s);
    ASSERT_TRUE(db.start()) << db.output();
    ASSERT_EQ(db.query("CREATE DATABASE kills").status, 200);
    std::string logs = s.mkdir("logs"), state = s.mkdir("state");
    device_log d(logs, "ttyUSB0");
    d.new_run();
    d.write(100);
    std::mt19937 rnd(2026);
    std::string file = state + "/influx-positions";
    int saw_new = 0;
    std::string last;
    for (int k = 0; k < 20; ++k) {
        tt::exporter_run ex(exporter_args(db, "kills", state, logs), s.dir, "kill" + std::to_string(k));
        // Up and following before its moment comes, however slow the start on a busy machine.
        EXPECT_TRUE(th::wait_until([&] { return contains(ex.err(), "following"); }, 30))
            << ex.err();
        double until = th::now() + 0.3 + std::uniform_real_distribution<>(0, 1.5)(rnd);
        while (th::now() < until) {
            d.write(50);
            pause_s(0.02);
        }
        ex.stop(SIGKILL);
        std::string text = th::read_file(file);
        // Missing only before the first save.
        EXPECT_TRUE(text.empty() ? k < 3 : whole_state(text)) << k << ":\n" << text;
        if (text != last) ++saw_new;
        last = text;
        EXPECT_FALSE(contains(ex.err(), "positions file")) << ex.err();
    }
    EXPECT_GT(saw_new, 5);
    tt::exporter_run ex(exporter_args(db, "kills", state, logs), s.dir, "last");
    // Up (its signal handlers set) before it is stopped.
    EXPECT_TRUE(th::wait_until([&] { return contains(ex.err(), "following"); }, 30)) << ex.err();
    EXPECT_TRUE(th::wait_until(
        [&] { return count_of(db, "kills", "WHERE sensor='0'") == d.lines; }, 60))
        << ex.err();
    EXPECT_EQ(ex.stop(), 0) << ex.err();
    EXPECT_TRUE(whole_state(th::read_file(file)));
}

// Each kind of state file that cannot be used: one warning, and the start is as without
// state (every run of the device still on disk, from the oldest); the file is then written
// whole again.
TEST(ExportBacklog, ADamagedStateFileGivesAWarningAndAStartAsWithoutState) {
    tt::scratch s;
    influxd db(s);
    ASSERT_TRUE(db.start()) << db.output();
    std::string logs = s.mkdir("logs");
    device_log old_run(logs, "ttyUSB0");
    old_run.new_run();
    old_run.write(30);
    device_log d = old_run;
    d.new_run();
    d.write(40);
    const std::string good_head = "templog-export positions 1\nsink http://x/write?db=y\n";
    const std::pair<const char *, std::string> cases[] = {
        {"is empty", ""},
        {"is not a templog-export positions file", "[positions]\nttyUSB0=12\n"},
        {"is not a templog-export positions file", std::string("\x1f\x8b\x08\0\0\0", 6)},
        {"is damaged (it ends early)", good_head + "pos ttyUSB0 ttyUSB0-x.log 1 2 - -\n"},
        {"is damaged (its check does not match)", good_head + "end 0123456789abcdef\n"},
        {"holds the positions for another InfluxDB", "other-url"},
        {"no positions saved", "missing"},
    };
    int k = 0;
    for (const auto &[warning, text] : cases) {
        std::string dbname = "damaged" + std::to_string(k++);
        ASSERT_EQ(db.query("CREATE DATABASE " + dbname).status, 200);
        std::string state = s.mkdir("state-" + dbname);
        std::string file = state + "/influx-positions";
        if (text == "other-url") {
            // A whole file, for another sink.
            tt::exporter_run first(exporter_args(db, "elsewhere", state, logs), s.dir, "elsewhere");
            th::wait_until([&] { return whole_state(th::read_file(file)); }, 30);
            first.stop();
        } else if (text != "missing") {
            th::write_file(file, text);
        }
        tt::exporter_run ex(exporter_args(db, dbname, state, logs), s.dir, dbname);
        EXPECT_TRUE(th::wait_until(
            [&] { return count_of(db, dbname, "WHERE sensor='0'") == 70; }, 60))
            << warning << ": " << count_of(db, dbname, "WHERE sensor='0'") << "\n" << ex.err();
        EXPECT_EQ(ex.stop(), 0) << ex.err();
        EXPECT_EQ(th::count(ex.err(), warning), 1u) << warning << "\n" << ex.err();
        EXPECT_TRUE(whole_state(th::read_file(file))) << warning;
    }
}

// A run file replaced under its name, or emptied and written again, while the exporter was
// stopped: the position is no longer valid, and the new content goes from its start. A run
// compressed meanwhile is read on from the position.
TEST(ExportBacklog, ARunReplacedOrRewrittenWhileStoppedIsSentFromItsStart) {
    tt::scratch s;
    influxd db(s);
    ASSERT_TRUE(db.start()) << db.output();
    enum class change { replaced, rewritten, compressed };
    const std::pair<change, const char *> cases[] = {{change::replaced, "replaced"},
                                                     {change::rewritten, "rewritten"},
                                                     {change::compressed, "compressed"}};
    for (const auto &[how, name] : cases) {
        std::string dbname = name;
        ASSERT_EQ(db.query("CREATE DATABASE " + dbname).status, 200);
        std::string logs = s.mkdir(std::string("logs-") + name),
                    state = s.mkdir(std::string("state-") + name);
        device_log d(logs, "ttyUSB0");
        d.new_run();
        d.write(300);
        {
            tt::exporter_run ex(exporter_args(db, dbname, state, logs), s.dir, dbname + "-1");
            ASSERT_TRUE(th::wait_until(
                [&] { return count_of(db, dbname, "WHERE sensor='0'") == 300; }, 60))
                << ex.err();
            EXPECT_EQ(ex.stop(), 0) << ex.err();
        }
        int64_t sent_before = points_received(db);
        int64_t expect_new = 0;
        if (how == change::compressed) {
            d.write(200);
            expect_new = 200 + 67;  // points of the lines 300..499
            ASSERT_EQ(system(("gzip '" + d.path() + "'").c_str()), 0);
        } else {
            // Lines of other times (a later week), more of them than before, so that the
            // old offset lies inside the new content.
            d.next_t += 7 * 86400;
            std::string text;
            for (int i = 0; i < 500; ++i) text += tt::data_line(d.next_t + i * period_s, i);
            if (how == change::replaced) {
                th::write_file(d.path() + ".new", text);
                ASSERT_EQ(rename((d.path() + ".new").c_str(), d.path().c_str()), 0);
            } else {
                ASSERT_EQ(truncate(d.path().c_str(), 0), 0);
                tt::append(d.path(), text);
            }
            expect_new = 500 + 167;
        }
        tt::exporter_run ex(exporter_args(db, dbname, state, logs), s.dir, dbname + "-2");
        int64_t want = how == change::compressed ? 500 : 800;
        EXPECT_TRUE(th::wait_until(
            [&] { return count_of(db, dbname, "WHERE sensor='0'") == want; }, 60))
            << name << ": " << count_of(db, dbname, "WHERE sensor='0'") << "\n" << ex.err();
        // Stopped, it sends nothing more: nothing of the old content was sent again.
        EXPECT_EQ(ex.stop(), 0) << ex.err();
        EXPECT_EQ(points_received(db) - sent_before, expect_new) << name << "\n" << ex.err();
        bool warned = contains(ex.err(), "the saved position is no longer valid");
        EXPECT_EQ(warned, how != change::compressed) << name << "\n" << ex.err();
    }
}

// --once with a state folder sends what is new since its last run, then saves the position:
// a timer can sync without sending anything twice.
TEST(ExportBacklog, OnceWithAStateFolderSendsOnlyWhatIsNew) {
    tt::scratch s;
    influxd db(s);
    ASSERT_TRUE(db.start()) << db.output();
    ASSERT_EQ(db.query("CREATE DATABASE sync").status, 200);
    std::string logs = s.mkdir("logs"), state = s.mkdir("state");
    device_log d(logs, "ttyUSB0");
    d.new_run();
    d.write(400);
    std::vector<std::string> args = exporter_args(db, "sync", state, logs);
    args.insert(args.begin(), "--once");
    int64_t before = points_received(db);
    // Appended between the runs: a line, then a new run; the last time nothing.
    for (int k = 0; k < 3; ++k) {
        uint64_t points = d.points;
        tt::exporter_run once(args, s.dir, "once" + std::to_string(k));
        EXPECT_EQ(once.wait(60), 0) << once.err();
        // InfluxDB's count of the points it took, once it holds as many as were new (more would
        // be sent twice).
        int64_t sent = 0;
        th::wait_until(
            [&] { return (sent = points_received(db) - before) >= static_cast<int64_t>(points); },
            30);
        EXPECT_EQ(sent, static_cast<int64_t>(points)) << k << "\n" << once.err();
        EXPECT_EQ(count_of(db, "sync", "WHERE sensor='0'"), d.lines) << once.err();
        before += sent;
        d.points = 0;  // from here: what is new
        if (k == 0) {
            d.write(10);
            d.new_run();
            d.write(20);
        }
    }
}

}  // namespace
