// templog-export's follower and textfile sink against odd folders, files, names and a second
// exporter: one table of cases, each a small fixture and a script played against the real
// exporter, all ending with the same checks. The exporter's --influx output is the ledger:
// every data line of every followed run must be on it exactly once, in order; a reader
// thread reads the textfiles all along and every read must be a valid exposition (checked by
// a strict parser here, and a few snapshots by promtool); and the exporter must end on
// SIGTERM with status 0.
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdint>
#include <ctime>
#include <cwchar>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "export.h"
#include "scratch.h"

namespace {

bool contains(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

// ---- The exposition format, read strictly ----

// glibc's decoder of UTF-8 (not the exporter's), for the reader thread and the test alike.
const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);

// Whether `s` is valid UTF-8, decoded in the C.UTF-8 locale, for the calling thread alone.
bool utf8_ok(const std::string &s) {
    locale_t old = uselocale(utf8_locale);
    mbstate_t st{};
    bool ok = true;
    for (size_t i = 0; i < s.size() && ok;) {
        wchar_t wc;
        size_t n = mbrtowc(&wc, s.data() + i, s.size() - i, &st);
        if (n == 0) n = 1;  // a NUL byte
        ok = n != static_cast<size_t>(-1) && n != static_cast<size_t>(-2);
        i += n;
    }
    uselocale(old);
    return ok;
}

// What is wrong with `text` as a Prometheus text exposition (the empty string when nothing):
// valid UTF-8, # HELP and # TYPE before each family's samples, label values with only the
// three escapes, no series twice, a number for each sample, a line feed at the end.
std::string exposition_fault(const std::string &text) {
    if (text.empty()) return "empty";
    if (text.back() != '\n') return "no line feed at the end";
    if (!utf8_ok(text)) return "not valid UTF-8";
    auto name_ok = [](std::string_view n, bool colon) {
        if (n.empty()) return false;
        for (size_t i = 0; i < n.size(); ++i) {
            char c = n[i];
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                      (colon && c == ':') || (i > 0 && c >= '0' && c <= '9');
            if (!ok) return false;
        }
        return true;
    };
    std::set<std::string> families, series;
    std::string family, type;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        std::string where = " in line '" + line + "'";
        if (line.rfind("# HELP ", 0) == 0) {
            size_t sp = line.find(' ', 7);
            std::string n = line.substr(7, sp == std::string::npos ? std::string::npos : sp - 7);
            if (!name_ok(n, true) || sp == std::string::npos) return "bad HELP" + where;
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            size_t sp = line.find(' ', 7);
            if (sp == std::string::npos) return "bad TYPE" + where;
            family = line.substr(7, sp - 7);
            type = line.substr(sp + 1);
            if (!name_ok(family, true) || !families.insert(family).second)
                return "bad TYPE" + where;
            if (type != "gauge" && type != "counter" && type != "untyped")
                return "unknown type" + where;
            continue;
        }
        if (line.empty() || line[0] == '#') return "a line that is no sample" + where;
        size_t i = 0;
        while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
        std::string n = line.substr(0, i);
        if (!name_ok(n, true) || n != family) return "a sample outside its family" + where;
        std::string key = n;
        if (i < line.size() && line[i] == '{') {
            ++i;
            while (i < line.size() && line[i] != '}') {
                size_t eq = line.find('=', i);
                if (eq == std::string::npos || !name_ok(line.substr(i, eq - i), false))
                    return "bad label name" + where;
                if (eq + 1 >= line.size() || line[eq + 1] != '"') return "unquoted value" + where;
                size_t k = eq + 2;
                for (; k < line.size() && line[k] != '"'; ++k)
                    if (line[k] == '\\') {
                        if (k + 1 >= line.size() || !contains("\\\"n", std::string(1, line[k + 1])))
                            return "bad escape" + where;
                        ++k;
                    }
                if (k >= line.size()) return "unterminated value" + where;
                key += "|" + line.substr(i, k + 1 - i);
                i = k + 1;
                if (i < line.size() && line[i] == ',') ++i;
            }
            if (i >= line.size()) return "unterminated labels" + where;
            ++i;
        }
        if (i >= line.size() || line[i] != ' ') return "no value" + where;
        std::string v = line.substr(i + 1);
        size_t k = v[0] == '-' ? 1 : 0;
        size_t digits = 0, point = 0;
        for (; k < v.size(); ++k) {
            if (v[k] >= '0' && v[k] <= '9')
                ++digits;
            else if (v[k] == '.' && !point)
                point = k;
            else
                return "not a number" + where;
        }
        if (digits == 0) return "not a number" + where;
        if (!series.insert(key).second) return "a series twice" + where;
    }
    return "";
}

// ---- The reader ----

// Reads every textfile of a folder from its start until stop(), and again after every change
// inotify reports there (a file made, written, renamed in or out, removed): each read must be
// valid; once a textfile was there, it must stay (a rename replaces it whole). Keeps a few
// snapshots for promtool. It reads as often as the exporter changes the folder, and otherwise
// waits, so that it never competes for the processor with the exporter it watches.
struct prom_reader {
    std::string dir;
    std::atomic<bool> stopping{false};
    std::mutex mu;
    std::vector<std::string> faults;
    std::vector<std::string> snapshots;
    std::set<std::string> present;
    long reads = 0;
    int changes = -1;  // inotify, made before the thread so that no change goes unseen
    std::thread thread;

    explicit prom_reader(std::string d) : dir(std::move(d)) {
        changes = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (changes < 0 ||
            inotify_add_watch(changes, dir.c_str(),
                              IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF) < 0)
            fault(std::string("cannot watch the textfile folder: ") + strerror(errno));
        thread = std::thread([this] { loop(); });
    }
    ~prom_reader() { stop(); }
    // Ends the thread, then reads the folder once more: the last state must be valid too, and
    // a thread that a busy machine never let run before the stop still reads it once.
    void stop() {
        stopping = true;
        if (!thread.joinable()) return;
        thread.join();
        if (changes >= 0) read_folder();
        if (changes >= 0) close(changes);
        changes = -1;
    }
    void fault(const std::string &what) {
        std::lock_guard<std::mutex> l(mu);
        if (faults.size() < 5) faults.push_back(what);
    }
    void read_folder() {
        std::set<std::string> now;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n[0] == '.' || n.size() < 5 || n.substr(n.size() - 5) != ".prom") continue;
                int fd = open((dir + "/" + n).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) continue;  // a link planted by the case, not the exporter's
                struct stat st;
                std::string text;
                if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                    char buf[4096];
                    for (ssize_t k; (k = read(fd, buf, sizeof buf)) > 0;) text.append(buf, k);
                    now.insert(n);
                    std::string f = exposition_fault(text);
                    if (!f.empty()) fault(n + ": " + f);
                    std::lock_guard<std::mutex> l(mu);
                    if (++reads % 20 == 1 && snapshots.size() < 6) snapshots.push_back(text);
                }
                close(fd);
            }
            closedir(d);
        }
        for (const auto &n : present)
            if (!now.count(n)) fault(n + " was missing");
        present.insert(now.begin(), now.end());
    }
    void loop() {
        while (!stopping) {
            read_folder();
            // Until the next change; a tenth of a second at most, to see stop().
            if (changes < 0) break;  // a fault already
            pollfd p{changes, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            while (read(changes, buf, sizeof buf) > 0) {
            }
        }
    }
};

// ---- The world of one case ----

struct world {
    tt::scratch s;
    std::string logs = s.mkdir("logs");
    std::string prom = s.mkdir("prom");
    int64_t next_time = 1000;
    // The data lines of the followed runs, as (device, time), in the order written.
    std::vector<std::pair<std::string, int64_t>> expected;
    std::vector<std::unique_ptr<tt::exporter_run>> runs;
    std::unique_ptr<prom_reader> reader;
    std::string skip;  // why the case could not be played here

    // Appends `n` data lines of `device` to `path`, each with a time of its own; `followed`:
    // the exporter must hand them on.
    void lines(const std::string &path, const std::string &device, int n, bool followed = true) {
        std::string text;
        for (int k = 0; k < n; ++k) {
            int64_t t = next_time++;
            text += std::to_string(t) + "\t1.0000\t2.0000\n";
            if (followed) expected.emplace_back(device, t);
        }
        tt::append(path, text);
    }
    std::string run_file(const std::string &device, const std::string &stamp) const {
        return logs + "/" + device + "-" + stamp + ".log";
    }
    tt::exporter_run &start(std::vector<std::string> inputs, bool drop_root = false) {
        if (!reader) reader = std::make_unique<prom_reader>(prom);
        std::vector<std::string> args{"--influx", "--textfile", prom};
        args.insert(args.end(), inputs.begin(), inputs.end());
        runs.push_back(std::make_unique<tt::exporter_run>(
            args, s.dir, "export" + std::to_string(runs.size()), drop_root));
        return *runs.back();
    }
    tt::exporter_run &run() { return *runs.front(); }
    // The times of the data lines on an exporter's standard output, in order.
    static std::vector<int64_t> ledger(const tt::exporter_run &r) {
        std::vector<int64_t> times;
        for (const auto &l : th::lines_of(r.out()))
            if (contains(l, ",sensor=0 ") && l.size() > 9)
                times.push_back(std::stoll(l.substr(l.rfind(' ') + 1)) / 1000000000);
        return times;
    }
    // Waits until every exporter has handed on as many lines as were written for it.
    bool caught_up(double timeout_s = 30) {
        return th::wait_until(
            [&] {
                for (const auto &r : runs)
                    if (ledger(*r).size() < expected.size()) return false;
                return true;
            },
            timeout_s);
    }
    bool follows(const std::string &path, tt::exporter_run *r = nullptr) {
        r = r ? r : &run();
        return th::wait_until([&] { return contains(r->err(), "following " + path + "\n"); }, 30);
    }
    bool says(const std::string &text) {
        return th::wait_until([&] { return contains(run().err(), text); }, 30);
    }
};

// Whether the process is stopped (SIGSTOP has taken hold).
bool stopped(pid_t pid) {
    std::string st = th::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = st.rfind(')');
    return paren != std::string::npos && paren + 2 < st.size() && st[paren + 2] == 'T';
}

// A run file name as the wrapper stamps it, in the local time of `zone`, at the Unix time `t`.
std::string local_stamp(const char *zone, time_t t) {
    setenv("TZ", zone, 1);
    tzset();
    tm local{};
    localtime_r(&t, &local);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
    unsetenv("TZ");
    tzset();
    return buf;
}

void set_mtime(const std::string &path, time_t t) {
    timespec times[2] = {{t, 0}, {t, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A file that is neither a regular file nor a link, named like the newest run.
void special_file_case(world &w, const std::function<bool(const std::string &)> &make) {
    std::string r0 = w.run_file("ttyUSB0", "20261220-100000");
    w.lines(r0, "ttyUSB0", 10);
    w.start({w.logs});
    ASSERT_TRUE(w.caught_up()) << w.run().err();
    std::string odd = w.run_file("ttyUSB0", "20261220-110000");
    if (!make(odd)) {
        w.skip = std::string("cannot make the file here: ") + strerror(errno);
        return;
    }
    ASSERT_TRUE(w.says(odd)) << w.run().err();
    // The run followed before goes on being followed, and the next real run is taken.
    w.lines(r0, "ttyUSB0", 5);
    ASSERT_TRUE(w.caught_up()) << w.run().err();
    std::string r1 = w.run_file("ttyUSB0", "20261220-120000");
    w.lines(r1, "ttyUSB0", 5);
    ASSERT_TRUE(w.caught_up()) << w.run().err();
    w.lines(r1, "ttyUSB0", 5);
    ASSERT_TRUE(w.caught_up()) << w.run().err();
    EXPECT_EQ(th::count(w.run().err(), odd), 1u) << w.run().err();
}

struct follow_case {
    const char *name;
    std::function<void(world &)> play;
};

const follow_case follow_cases[] = {
    {"newest run removed, twice, as the unit cleans up a failed start",
     [](world &w) {
         std::string r0 = w.run_file("ttyUSB0", "20261220-100000");
         w.lines(r0, "ttyUSB0", 30);
         // Another device's line after each step: once it is handed on, the step before
         // it has been handled too.
         std::string other = w.run_file("ttyACM0", "20261220-100000");
         w.lines(other, "ttyACM0", 1);
         w.start({w.logs});
         ASSERT_TRUE(w.caught_up()) << w.run().err();
         for (const char *stamp : {"20261220-110000", "20261220-120000"}) {
             std::string empty = w.run_file("ttyUSB0", stamp);
             th::write_file(empty, "");
             ASSERT_TRUE(w.follows(empty)) << w.run().err();
             ASSERT_EQ(unlink(empty.c_str()), 0);
             w.lines(other, "ttyACM0", 1);
             ASSERT_TRUE(w.caught_up()) << w.run().err();
         }
         std::string r3 = w.run_file("ttyUSB0", "20261220-130000");
         w.lines(r3, "ttyUSB0", 20);
         ASSERT_TRUE(w.caught_up()) << w.run().err();
     }},
    {"followed run renamed inside the folder",
     [](world &w) {
         std::string r0 = w.run_file("ttyUSB0", "20261220-100000");
         w.lines(r0, "ttyUSB0", 10);
         w.start({w.logs});
         ASSERT_TRUE(w.caught_up()) << w.run().err();
         std::string renamed = w.run_file("ttyUSB0", "20261220-110000");
         ASSERT_EQ(rename(r0.c_str(), renamed.c_str()), 0);
         w.lines(renamed, "ttyUSB0", 10);
         ASSERT_TRUE(w.caught_up()) << w.run().err();
         std::string r1 = w.run_file("ttyUSB0", "20261220-120000");
         w.lines(r1, "ttyUSB0", 10);
         ASSERT_TRUE(w.caught_up()) << w.run().err();
     }},
    {"new run stamped earlier after the autumn clock change",
     [](world &w) {
         // 2026-10-25 00:30 and 01:10 UTC: 02:30 summer time, then 02:10 winter time.
         std::string before = local_stamp("Europe/Berlin", 1792888200);
         std::string after = local_stamp("Europe/Berlin", 1792890600);
         ASSERT_EQ(before, "20261025-023000");
         ASSERT_EQ(after, "20261025-021000");
         std::string r0 = w.run_file("ttyUSB0", before);
         w.lines(r0, "ttyUSB0", 20);
         w.start({w.logs});
         ASSERT_TRUE(w.caught_up()) << w.run().err();
         std::string r1 = w.run_file("ttyUSB0", after);
         th::write_file(r1, "");
         ASSERT_TRUE(w.follows(r1)) << w.run().err();
         w.lines(r1, "ttyUSB0", 20);
         ASSERT_TRUE(w.caught_up()) << w.run().err();
     }},
    {"started after the autumn clock change",
     [](world &w) {
         std::string r0 = w.run_file("ttyUSB0", "20261025-023000");
         w.lines(r0, "ttyUSB0", 20, false);  // passed over: an older run
         set_mtime(r0, 1792890000);
         std::string r1 = w.run_file("ttyUSB0", "20261025-021000");
         w.lines(r1, "ttyUSB0", 20);
         set_mtime(r1, 1792891000);
         w.start({w.logs});
         ASSERT_TRUE(w.caught_up()) << w.run().err();
         w.lines(r1, "ttyUSB0", 5);
         ASSERT_TRUE(w.caught_up()) << w.run().err();
     }},
    {"truncated and written past the old end while the exporter was held up",
     [](world &w) {
         std::string log = w.logs + "/ttyUSB0.log";
         w.lines(log, "ttyUSB0", 100);
         tt::exporter_run &r = w.start({log});
         ASSERT_TRUE(w.caught_up()) << r.err();
         kill(r.child.pid, SIGSTOP);
         ASSERT_TRUE(th::wait_until([&] { return stopped(r.child.pid); }, 20));
         th::write_file(log, "");
         w.lines(log, "ttyUSB0", 150);
         kill(r.child.pid, SIGCONT);
         ASSERT_TRUE(w.caught_up()) << r.err();
     }},
    {"truncated and written past the old end by a writer that keeps it open",
     [](world &w) {
         // No open or close between the writes: inotify tells of modifications only.
         std::string log = w.logs + "/ttyUSB0.log";
         int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0) << strerror(errno);
         auto put = [&](int n) {
             std::string text;
             for (int k = 0; k < n; ++k) {
                 int64_t t = w.next_time++;
                 text += std::to_string(t) + "\t1.0000\t2.0000\n";
                 w.expected.emplace_back("ttyUSB0", t);
             }
             return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
         };
         ASSERT_TRUE(put(100));
         tt::exporter_run &r = w.start({log});
         ASSERT_TRUE(w.caught_up()) << r.err();
         kill(r.child.pid, SIGSTOP);
         ASSERT_TRUE(th::wait_until([&] { return stopped(r.child.pid); }, 20));
         ASSERT_EQ(ftruncate(fd, 0), 0);
         ASSERT_TRUE(put(150));
         kill(r.child.pid, SIGCONT);
         EXPECT_TRUE(w.caught_up()) << r.err();
         close(fd);
     }},
    {"followed folder moved away and made again",
     [](world &w) {
         std::string r0 = w.run_file("ttyUSB0", "20261220-100000");
         w.lines(r0, "ttyUSB0", 10);
         w.start({w.logs});
         ASSERT_TRUE(w.caught_up()) << w.run().err();
         std::string old = w.s.path("logs.old");
         ASSERT_EQ(rename(w.logs.c_str(), old.c_str()), 0);
         ASSERT_TRUE(w.says("the folder " + w.logs + " was moved")) << w.run().err();
         // The run followed is still read, where it is now, until the next run appears.
         w.lines(old + "/ttyUSB0-20261220-100000.log", "ttyUSB0", 5);
         ASSERT_TRUE(w.caught_up()) << w.run().err();
         ASSERT_EQ(mkdir(w.logs.c_str(), 0700), 0);
         std::string r1 = w.run_file("ttyUSB0", "20261220-110000");
         w.lines(r1, "ttyUSB0", 15);
         ASSERT_TRUE(w.caught_up()) << w.run().err();
         w.lines(r1, "ttyUSB0", 5);
         ASSERT_TRUE(w.caught_up()) << w.run().err();
     }},
    {"followed folder removed and made again",
     [](world &w) {
         std::string r0 = w.run_file("ttyUSB0", "20261220-100000");
         w.lines(r0, "ttyUSB0", 10);
         w.start({w.logs});
         ASSERT_TRUE(w.caught_up()) << w.run().err();
         ASSERT_EQ(unlink(r0.c_str()), 0);
         ASSERT_EQ(rmdir(w.logs.c_str()), 0);
         ASSERT_TRUE(w.says("the folder " + w.logs + " was moved or removed")) << w.run().err();
         ASSERT_EQ(mkdir(w.logs.c_str(), 0700), 0);
         std::string r1 = w.run_file("ttyUSB0", "20261220-110000");
         w.lines(r1, "ttyUSB0", 15);
         ASSERT_TRUE(w.caught_up()) << w.run().err();
     }},
    {"FIFO named like a run file",
     [](world &w) {
         special_file_case(w, [](const std::string &p) { return mkfifo(p.c_str(), 0600) == 0; });
     }},
    {"link to /dev/zero named like a run file",
     [](world &w) {
         special_file_case(
             w, [](const std::string &p) { return symlink("/dev/zero", p.c_str()) == 0; });
     }},
    {"link to a log named like a run file",
     [](world &w) {
         std::string elsewhere = w.s.path("elsewhere.log");
         w.lines(elsewhere, "ttyUSB0", 10, false);
         special_file_case(
             w, [&](const std::string &p) { return symlink(elsewhere.c_str(), p.c_str()) == 0; });
     }},
    {"folder named like a run file",
     [](world &w) {
         special_file_case(w, [](const std::string &p) { return mkdir(p.c_str(), 0700) == 0; });
     }},
    {"socket named like a run file",
     [](world &w) {
         special_file_case(w, [](const std::string &p) {
             int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
             bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
             close(fd);
             return ok;
         });
     }},
    {"device named like a run file",
     [](world &w) {
         special_file_case(w, [](const std::string &p) {
             return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;  // /dev/zero
         });
     }},
    {"log that cannot be read at first",
     [](world &w) {
         // As nobody, over a folder it may read, a log it may not.
         chmod(w.s.dir.c_str(), 0755);
         chmod(w.logs.c_str(), 0755);
         chmod(w.prom.c_str(), 0777);
         std::string log = w.logs + "/ttyUSB0.log";
         th::write_file(log, "");
         chmod(log.c_str(), 0600);
         tt::exporter_run &r = w.start({log}, true);
         ASSERT_TRUE(w.says("open(" + log + ") failed")) << r.err();
         for (int k = 0; k < 20; ++k) w.lines(log, "ttyUSB0", 1);
         chmod(log.c_str(), 0644);
         ASSERT_TRUE(w.caught_up()) << r.err();
         w.lines(log, "ttyUSB0", 5);
         ASSERT_TRUE(w.caught_up()) << r.err();
         EXPECT_EQ(th::count(r.err(), "open(" + log + ") failed"), 1u) << r.err();
     }},
    {"log named by hand in a folder",
     [](world &w) {
         std::string hand = w.logs + "/mylog.log";
         w.lines(hand, "mylog", 5, false);  // no run: a file argument of its own follows it
         w.start({w.logs});
         ASSERT_TRUE(w.says(hand + " is not named as a run (DEVICE-YYYYmmdd-HHMMSS.log): not "
                                   "followed in a folder; name the file itself to follow it"))
             << w.run().err();
         ASSERT_TRUE(w.says("no run file (DEVICE-YYYYmmdd-HHMMSS.log) in " + w.logs +
                            " yet; waiting for one"))
             << w.run().err();
         std::string r0 = w.run_file("ttyUSB0", "20261220-100000");
         w.lines(r0, "ttyUSB0", 5);
         ASSERT_TRUE(w.caught_up()) << w.run().err();
         w.lines(hand, "mylog", 5, false);
         w.lines(r0, "ttyUSB0", 5);
         ASSERT_TRUE(w.caught_up()) << w.run().err();
         EXPECT_EQ(th::count(w.run().err(), hand), 1u) << w.run().err();
     }},
    {"textfile of one device unwritable beside another's",
     [](world &w) {
         std::string a = w.run_file("ttyACM0", "20261220-100000");
         std::string b = w.run_file("ttyUSB0", "20261220-100000");
         th::write_file(a, "");
         th::write_file(b, "");
         ASSERT_EQ(mkdir((w.prom + "/templog-ttyACM0.prom").c_str(), 0700), 0);
         w.start({w.logs});
         for (int k = 0; k < 20; ++k) {
             w.lines(k % 2 ? a : b, k % 2 ? "ttyACM0" : "ttyUSB0", 1);
             ASSERT_TRUE(w.caught_up()) << w.run().err();
         }
         EXPECT_EQ(th::count(w.run().err(), "cannot write"), 1u) << w.run().err();
         EXPECT_EQ(th::count(w.run().err(), "written again"), 0u) << w.run().err();
     }},
    {"device names with odd characters",
     [](world &w) {
         const char *names[] = {"tab\there",
                                "new\nline",
                                "esc\033[31m",
                                "\xff\xfe",
                                "quote\"d",
                                "back\\slash",
                                "100%",
                                "k\xc3\xbc"
                                "che",
                                "\xc3"};
         for (const char *n : names) w.lines(w.run_file(n, "20261220-100000"), n, 3);
         w.start({w.logs});
         ASSERT_TRUE(w.caught_up()) << w.run().err();
         for (const char *n : names) w.lines(w.run_file(n, "20261220-100000"), n, 2);
         ASSERT_TRUE(w.caught_up()) << w.run().err();
         // One textfile per device, and each holds its device's newest reading.
         size_t files = 0;
         DIR *d = opendir(w.prom.c_str());
         while (dirent *e = readdir(d)) files += e->d_name[0] != '.';
         closedir(d);
         EXPECT_EQ(files, std::size(names));
         EXPECT_TRUE(
             contains(th::read_file(w.prom + "/templog-%FF%FE.prom"), "device=\"\\\\xff\\\\xfe\""));
         EXPECT_TRUE(
             contains(th::read_file(w.prom + "/templog-tab%09here.prom"), "device=\"tab\there\""));
         // No name writes a control character into the journal: each stands as \xHH.
         std::string err = w.run().err();
         for (char c : err) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << err;
         EXPECT_TRUE(contains(err, "templog-export: new\\x0aline: following ")) << err;
     }},
    {"two exporters for one device",
     [](world &w) {
         std::string log = w.logs + "/ttyUSB0.log";
         w.lines(log, "ttyUSB0", 1);
         w.start({log});
         ASSERT_TRUE(w.caught_up()) << w.run().err();
         tt::exporter_run &second = w.start({log});
         ASSERT_TRUE(w.caught_up()) << second.err();
         for (int k = 0; k < 300; ++k) {
             w.lines(log, "ttyUSB0", 1);
             ASSERT_TRUE(w.caught_up()) << second.err();
         }
         EXPECT_EQ(th::count(w.run().err() + second.err(), "another templog-export writes"), 1u)
             << w.run().err() << second.err();
         EXPECT_FALSE(contains(w.run().err() + second.err(), "cannot write"));
     }},
    {"links planted at the textfile's names",
     [](world &w) {
         std::string precious = w.s.path("precious");
         th::write_file(precious, "keep\n");
         for (const char *n : {"/.templog-ttyUSB0.prom.tmp", "/templog-ttyUSB0.prom"})
             ASSERT_EQ(symlink(precious.c_str(), (w.prom + n).c_str()), 0);
         std::string log = w.logs + "/ttyUSB0.log";
         w.lines(log, "ttyUSB0", 5);
         w.start({log});
         ASSERT_TRUE(w.caught_up()) << w.run().err();
         w.lines(log, "ttyUSB0", 5);
         ASSERT_TRUE(w.caught_up()) << w.run().err();
         EXPECT_EQ(th::read_file(precious), "keep\n");
         struct stat st;
         ASSERT_EQ(lstat((w.prom + "/templog-ttyUSB0.prom").c_str(), &st), 0);
         EXPECT_TRUE(S_ISREG(st.st_mode));
     }},
};

void PrintTo(const follow_case &c, std::ostream *os) { *os << c.name; }

class Follower : public testing::TestWithParam<follow_case> {};

// promtool's complaint about `text` as metrics: empty when it takes them.
std::string promtool_says(const tt::scratch &s, const std::string &text) {
    std::string path = s.path("snapshot.prom"), said = s.path("promtool.out");
    th::write_file(path, text);
    th::SpawnOptions o;
    o.stdin_fd = open(path.c_str(), O_RDONLY);
    o.stdout_fd = o.stderr_fd = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    th::Child c = th::spawn({"/usr/bin/promtool", "check", "metrics"}, o);
    close(o.stdin_fd);
    close(o.stdout_fd);
    th::wait_child(c, 120);
    return c.status == 0 ? "" : "status " + std::to_string(c.status) + ": " + th::read_file(said);
}

TEST_P(Follower, EveryLineOnceInOrderValidTextfileAndAStop) {
    world w;
    GetParam().play(w);
    if (!w.skip.empty()) GTEST_SKIP() << w.skip;
    ASSERT_FALSE(w.runs.empty());
    ASSERT_TRUE(w.caught_up()) << w.run().err();
    for (auto &r : w.runs) {
        double t0 = th::now();
        EXPECT_EQ(r->stop(SIGTERM, 20), 0) << r->err();
        EXPECT_LT(th::now() - t0, 20);
        // Every line of the followed runs once; each device's in the order written.
        std::vector<int64_t> got = world::ledger(*r);
        std::map<int64_t, std::string> device_of;
        std::map<std::string, std::vector<int64_t>> want, have;
        for (const auto &[dev, t] : w.expected) {
            device_of[t] = dev;
            want[dev].push_back(t);
        }
        for (int64_t t : got)
            have[device_of.count(t) ? device_of[t] : "(not followed)"].push_back(t);
        EXPECT_EQ(have, want) << r->err();
    }
    w.reader->stop();
    EXPECT_GT(w.reader->reads, 0);
    EXPECT_EQ(w.reader->faults, std::vector<std::string>{});
    std::vector<std::string> snapshots = w.reader->snapshots;
    if (DIR *d = opendir(w.prom.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            struct stat st;
            if (n[0] != '.' && lstat((w.prom + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                snapshots.push_back(th::read_file(w.prom + "/" + n));
        }
        closedir(d);
    }
    for (const auto &text : snapshots) EXPECT_EQ(promtool_says(w.s, text), "") << text;
}

INSTANTIATE_TEST_SUITE_P(Export, Follower, testing::ValuesIn(follow_cases),
                         [](const auto &info) { return th::test_name(info.param.name); });

// ---- Names in the formats ----

TEST(FollowerNames, EveryNameValidInTheTextfileAndInJson) {
    const std::string names[] = {"tab\there",
                                 "new\nline",
                                 "esc\033[31m",
                                 "\xff\xfe",
                                 "quote\"d",
                                 "back\\slash",
                                 "\xed\xa0\x80",
                                 "\xf4\x90\x80\x80",
                                 "\xc0\xaf",
                                 "a\x7f"
                                 "b",
                                 "k\xc3\xbc"
                                 "che"};
    std::set<std::string> files, labels;
    tt::scratch s;
    for (const auto &n : names) {
        tx::device_state d;
        d.name = n;
        d.have_reading = true;
        tx::parse_line("1797731978\t21.5085\t4.4805", d.last);
        std::string text = tx::textfile_text(d);
        EXPECT_EQ(exposition_fault(text), "") << text;
        EXPECT_EQ(promtool_says(s, text), "") << text;
        std::string file = tx::textfile_name(n);
        EXPECT_TRUE(utf8_ok(file)) << file;
        for (char c : file) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) << file;
        files.insert(file);
        labels.insert(text.substr(text.find("device=")));
        // JSON: valid UTF-8, every control character escaped.
        tx::ha_entity e;
        e.prefix = "templog";
        e.host = "lab1";
        e.device = n;
        std::string json = tx::ha_config_payload(e);
        EXPECT_TRUE(utf8_ok(json)) << json;
        for (char c : json) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << json;
    }
    // Names stay apart.
    EXPECT_EQ(files.size(), std::size(names));
    EXPECT_EQ(labels.size(), std::size(names));
    EXPECT_EQ(tx::valid_utf8("\xff"
                             "a\xc3\xbc\xc3"),
              "\\xffa\xc3\xbc\\xc3");
    EXPECT_EQ(tx::textfile_name("a%b\xff\t"), "templog-a%25b%FF%09.prom");
}

// node_exporter itself (on 127.0.0.1, a port of its own), over the textfiles of odd names:
// it must read every file without a scrape error, each device under its label.
TEST(FollowerNames, NodeExporterReadsEveryName) {
    tt::scratch s;
    std::string logs = s.mkdir("logs"), prom = s.mkdir("prom");
    const std::string names[] = {"\xff\xfe",    "tab\there",  "new\nline",
                                 "esc\033[31m", "quote\"d\\", "100%"};
    for (const auto &n : names)
        th::write_file(logs + "/" + n + "-20261220-100000.log", "100\t1.0000\t2.0000\n");
    tt::exporter_run r({"--once", "--textfile", prom, logs}, s.dir);
    ASSERT_EQ(r.wait(60), 0) << r.err();
    int port = tt::free_port();
    th::SpawnOptions o;
    o.stderr_fd = open(s.path("node-exporter.log").c_str(), O_WRONLY | O_CREAT, 0600);
    th::Child ne = th::spawn({"/usr/bin/prometheus-node-exporter", "--collector.disable-defaults",
                              "--collector.textfile", "--collector.textfile.directory=" + prom,
                              "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                             o);
    close(o.stderr_fd);
    auto metrics = [&] {
        std::string body;
        CURL *c = curl_easy_init();
        std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(
            c, CURLOPT_WRITEFUNCTION, +[](char *p, size_t n, size_t k, void *to) {
                static_cast<std::string *>(to)->append(p, n * k);
                return n * k;
            });
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
        long status = 0;
        if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(c);
        return status == 200 ? body : std::string();
    };
    std::string got;
    EXPECT_TRUE(th::wait_until([&] { return !(got = metrics()).empty(); }, 60))
        << th::read_file(s.path("node-exporter.log"));
    kill(ne.pid, SIGTERM);
    th::wait_child(ne, 20);
    EXPECT_TRUE(contains(got, "node_textfile_scrape_error 0\n")) << got;
    EXPECT_EQ(th::count(got, "templog_run_ended{device="), std::size(names)) << got;
    EXPECT_TRUE(contains(got, "templog_run_ended{device=\"\\\\xff\\\\xfe\"} 0\n")) << got;
    EXPECT_TRUE(contains(got, "templog_run_ended{device=\"new\\nline\"} 0\n")) << got;
}

}  // namespace
