// templog-export's MQTT sink against a real mosquitto on 127.0.0.1, set up as labs run it: a
// login with an ACL, TLS with a CA of the test's own, Home Assistant listening, several hosts
// on one broker, and brokers that die or never answer.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "export.h"
#include "drive.h"
#include "servers.h"

namespace {

using json = nlohmann::json;
using tt::contains;
using tt::process;
using tt::subscriber;

constexpr double start_bound_s = 60;  // a server's start on a loaded machine

// Runs a shell command in the scratch folder; true when it succeeded.
bool sh(const tt::scratch &s, const std::string &command) {
    process p({"/bin/sh", "-c", "cd '" + s.dir + "' && " + command}, s.path("sh.log"));
    return p.wait(60) && p.status == 0;
}

// mosquitto with `config` after a plain listener on `port`; waits until every port listens.
struct broker {
    int port;
    std::optional<process> p;
    broker(const tt::scratch &s, int port_, const std::string &config,
           std::vector<int> more_ports = {})
        : port(port_) {
        std::string conf = s.path("mosquitto-" + std::to_string(port) + ".conf");
        log_path = s.path("mosquitto-" + std::to_string(port) + ".log");
        // The log in a file of its own: mosquitto flushes it line by line.
        th::write_file(conf, "listener " + std::to_string(port) +
                                 " 127.0.0.1\npersistence false\nlog_dest file " + log_path +
                                 "\n"
                                 // Root's: mosquitto would read the test's files as its own
                                 // user otherwise, who cannot enter the scratch folder.
                                 "user root\n"
                                 "log_type error\nlog_type warning\nlog_type notice\n"
                                 "log_type information\n" +
                                 config);
        p.emplace(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", conf},
                  s.path("mosquitto-" + std::to_string(port) + ".out"));
        more_ports.push_back(port);
        for (int q : more_ports)
            EXPECT_TRUE(th::wait_until([&] { return tt::port_open(q); }, start_bound_s)) << log();
    }
    std::string log_path;
    std::string log() const { return th::read_file(log_path) + p->output(); }
};

// The retained messages of `topics` (at most `n`), as "topic payload" lines.
std::string retained(const tt::scratch &s, int port, std::vector<std::string> topics, size_t n,
                     std::vector<std::string> extra = {}, int wait_s = 3) {
    extra.insert(extra.end(),
                 {"--retained-only", "-C", std::to_string(n), "-W", std::to_string(wait_s)});
    subscriber r(s, port, "sub-retained.log", std::move(topics), extra);
    r.wait(20);
    std::string out = r.output();
    unlink(s.path("sub-retained.log").c_str());
    return out;
}

// Waits until the retained messages of `topics` hold every one of `lines`.
// (`count`: how many retained messages the topics hold, when more than `lines`.)
bool retained_has(const tt::scratch &s, int port, const std::vector<std::string> &topics,
                  const std::vector<std::string> &lines, std::string &got,
                  std::vector<std::string> extra = {}, size_t count = 0) {
    return th::wait_until(
        [&] {
            got = retained(s, port, topics, std::max(count, lines.size()), extra);
            for (const auto &l : lines)
                if (!contains(got, l)) return false;
            return true;
        },
        60);
}

std::string cmdline(pid_t pid) {
    std::string c = th::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char &ch : c)
        if (ch == '\0') ch = ' ';
    return c;
}

// User and system time of a process so far.
double cpu_seconds(pid_t pid) {
    std::string stat = th::read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && in >> field; ++i)
        if (i >= 14) ticks += std::stod(field);  // utime, stime
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

const std::string line0 = "1797731978\t21.5085\t-300.0000\n";
const std::string state0 = "{\"time\":1797731978,\"temperature\":21.5085}";

TEST(MqttServers, LoginWithAPasswordFileOrTheEnvironmentRefusedOnceThenRetried) {
    tt::scratch s;
    const std::string secret = "s3cret-Pa55-word";
    ASSERT_TRUE(sh(s,
                   "mosquitto_passwd -b -c pw templog an-older-password && "
                   "mosquitto_passwd -b pw reader readpw && chmod 0644 pw"));
    // Each user only where the ACL lets it: a reading arrives only with the right login.
    th::write_file(s.path("acl"),
                   "user templog\ntopic readwrite templog/#\ntopic readwrite homeassistant/#\n"
                   "user reader\ntopic read #\n");
    int port = tt::free_port();
    broker b(s, port,
             "allow_anonymous false\npassword_file " + s.path("pw") + "\nacl_file " +
                 s.path("acl") + "\n");
    std::vector<std::string> reader = {"-u", "reader", "-P", "readpw"};
    std::string log = s.path("ttyUSB0.log");
    th::write_file(log, line0);
    tt::held_log logger(log);  // its logger runs
    th::write_file(s.path("exporter-pw"), secret + "\n");
    chmod(s.path("exporter-pw").c_str(), 0600);
    std::string url = "127.0.0.1:" + std::to_string(port);
    tt::exporter_run ex({"--mqtt", url, "--mqtt-user", "templog", "--mqtt-password-file",
                         s.path("exporter-pw"), "--host", "lab1", log},
                        s.dir);

    // Refused (the broker still has the older password): said once, tried again and again.
    ASSERT_TRUE(th::wait_until([&] { return th::count(b.log(), "not authorised") >= 3; }, 60))
        << b.log() << ex.err();
    EXPECT_EQ(th::count(ex.err(), "refused the login of user templog"), 1u) << ex.err();
    EXPECT_TRUE(contains(ex.err(), "MQTT broker " + url +
                                       " refused the login of user templog: "
                                       "Connection Refused: not authorised; retrying"))
        << ex.err();

    // The broker's password file is mended and reloaded: the next try gets in.
    ASSERT_TRUE(sh(s, "mosquitto_passwd -b pw templog '" + secret + "'"));
    kill(b.p->pid, SIGHUP);
    std::string got;
    ASSERT_TRUE(retained_has(
        s, port, {"templog/lab1/ttyUSB0/#"},
        {"templog/lab1/ttyUSB0/sensor0 " + state0, "templog/lab1/ttyUSB0/availability online"}, got,
        reader))
        << got << ex.err() << b.log();
    EXPECT_TRUE(contains(ex.err(), "connected to the MQTT broker " + url + " again")) << ex.err();

    // The same password from the environment.
    std::string log2 = s.path("freezer.log");
    th::write_file(log2, line0);
    tt::exporter_run ex2({"--mqtt", url, "--mqtt-user", "templog", "--host", "lab2", log2}, s.dir,
                         "export2", false,
                         {"TEMPLOG_EXPORT_MQTT_PASSWORD=" + secret});
    ASSERT_TRUE(retained_has(s, port, {"templog/lab2/freezer/sensor0"},
                             {"templog/lab2/freezer/sensor0 " + state0}, got, reader))
        << got << ex2.err();

    // A wrong password in the exporter's own file, mended while it runs: read again at the
    // next try, no restart needed.
    std::string log3 = s.path("fridge.log");
    th::write_file(log3, line0);
    th::write_file(s.path("exporter-pw3"), "not-" + secret + "\n");
    tt::exporter_run ex3({"--mqtt", url, "--mqtt-user", "templog", "--mqtt-password-file",
                          s.path("exporter-pw3"), "--host", "lab3", log3},
                         s.dir, "export3");
    ASSERT_TRUE(th::wait_until([&] { return contains(ex3.err(), "refused the login"); }, 30))
        << ex3.err();
    th::write_file(s.path("exporter-pw3"), secret + "\n");
    ASSERT_TRUE(retained_has(s, port, {"templog/lab3/fridge/sensor0"},
                             {"templog/lab3/fridge/sensor0 " + state0}, got, reader))
        << got << ex3.err();
    EXPECT_EQ(ex3.stop(), 0) << ex3.err();

    // The secret shows nowhere: not in the command lines, not in a message.
    EXPECT_FALSE(contains(cmdline(ex.child.pid), secret)) << cmdline(ex.child.pid);
    EXPECT_FALSE(contains(cmdline(ex2.child.pid), secret));
    EXPECT_EQ(ex.stop(), 0) << ex.err();
    EXPECT_EQ(ex2.stop(), 0) << ex2.err();
    EXPECT_FALSE(contains(ex.err() + ex2.err(), secret)) << ex.err() << ex2.err();
    EXPECT_FALSE(contains(ex.err(), "can be read by every user")) << ex.err();
}

TEST(MqttServers, TlsWithTheTestsOwnCaAndNothingElse) {
    tt::scratch s;
    // A CA, a certificate for 127.0.0.1 and one for another host name, both signed by it, and
    // a second CA that signed neither.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    ASSERT_TRUE(
        sh(s, "openssl req -x509 " + ec +
                  " -keyout ca.key -out ca.crt -subj /CN=templog-test-ca "
                  "-days 2 2>/dev/null && "
                  "openssl req -x509 " +
                  ec +
                  " -keyout other-ca.key -out other-ca.crt "
                  "-subj /CN=someone-else -days 2 2>/dev/null && "
                  "for h in 127.0.0.1:IP other.example:DNS; do n=${h%:*}; t=${h#*:}; "
                  "openssl req " +
                  ec +
                  " -keyout $n.key -out $n.csr -subj /CN=$n 2>/dev/null && "
                  "printf 'subjectAltName=%s:%s\\n' $t $n > $n.ext && "
                  "openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
                  "-extfile $n.ext -out $n.crt 2>/dev/null || exit 1; done"));
    int plain = tt::free_port(), good = tt::free_port(), other = tt::free_port();
    broker b(s, plain,
             "allow_anonymous true\n"
             "listener " +
                 std::to_string(good) + " 127.0.0.1\ncertfile " + s.path("127.0.0.1.crt") +
                 "\nkeyfile " + s.path("127.0.0.1.key") + "\n" + "listener " +
                 std::to_string(other) + " 127.0.0.1\ncertfile " + s.path("other.example.crt") +
                 "\nkeyfile " + s.path("other.example.key") + "\n",
             {good, other});

    struct tls_case {
        const char *name;
        std::vector<std::string> args;
        const char *refusal;  // nullptr: the readings arrive
    };
    const tls_case cases[] = {
        {"mqtts and the CA",
         {"--mqtt", "mqtts://127.0.0.1:" + std::to_string(good), "--mqtt-cafile", s.path("ca.crt")},
         nullptr},
        {"a CA folder",
         {"--mqtt", "mqtts://127.0.0.1:" + std::to_string(good), "--mqtt-capath", s.path("capath")},
         nullptr},
        {"an unknown CA",
         {"--mqtt", "127.0.0.1:" + std::to_string(good), "--mqtt-cafile", s.path("other-ca.crt")},
         "certificate verify failed"},
        {"another host name",
         {"--mqtt", "mqtts://127.0.0.1:" + std::to_string(other), "--mqtt-cafile",
          s.path("ca.crt")},
         "host name verification failed"},
    };
    s.mkdir("capath");
    ASSERT_TRUE(sh(s, "cp ca.crt capath/ && openssl rehash capath"));
    int k = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string host = "tls" + std::to_string(k++);
        std::string log = s.path("ttyUSB0.log");
        th::write_file(log, line0);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--host", host, log});
        tt::exporter_run ex(args, s.dir, host);
        std::string topic = "templog/" + host + "/ttyUSB0/sensor0";
        if (!c.refusal) {
            std::string got;
            EXPECT_TRUE(retained_has(s, plain, {topic}, {topic + " " + state0}, got))
                << got << ex.err();
            EXPECT_EQ(ex.stop(), 0) << ex.err();
            continue;
        }
        EXPECT_TRUE(th::wait_until([&] { return contains(ex.err(), c.refusal); }, 30)) << ex.err();
        EXPECT_TRUE(contains(ex.err(), "cannot reach the MQTT broker 127.0.0.1:")) << ex.err();
        EXPECT_FALSE(contains(retained(s, plain, {topic}, 1, {}, 1), topic));
        EXPECT_EQ(th::count(ex.err(), c.refusal), 1u) << ex.err();  // once, not each retry
        EXPECT_EQ(ex.stop(), 3) << ex.err();
    }

    // TLS to a port where nobody listens: refused, said so, and waited out (libmosquitto alone
    // would retry its handshake write at every wake-up, at full speed).
    std::string log = s.path("ttyUSB0.log");
    tt::exporter_run ex({"--mqtt", "mqtts://127.0.0.1:" + std::to_string(tt::free_port()),
                         "--mqtt-cafile", s.path("ca.crt"), log},
                        s.dir, "closed");
    ASSERT_TRUE(th::wait_until([&] { return contains(ex.err(), "Connection refused"); }, 30))
        << ex.err();
    double cpu0 = cpu_seconds(ex.child.pid), t0 = th::now();
    usleep(2000000);
    double cpu = cpu_seconds(ex.child.pid) - cpu0, wall = th::now() - t0;
    printf("TLS to a closed port: %.2f s of CPU in %.2f s\n", cpu, wall);
    EXPECT_LT(cpu, wall / 4) << "a busy loop";
    EXPECT_EQ(ex.stop(), 3) << ex.err();
}

// --once over a log: exits only when the broker has taken every newest state, each time.
TEST(MqttServers, OnceDeliversTheLastLineEveryTimeOrSaysWhatWasLost) {
    tt::scratch s;
    int port = tt::free_port();
    std::optional<broker> b(std::in_place, s, port, "allow_anonymous true\n");
    std::string url = "127.0.0.1:" + std::to_string(port);
    int run = 0;
    for (int lines : {1, 2, 10000}) {
        std::string log = s.path("dev" + std::to_string(lines) + ".log"), text;
        for (int i = 0; i < lines; ++i) {
            char line[64];
            snprintf(line, sizeof line, "%d\t%d.%04d\t%d.5000\n", 1797700000 + 5 * i, i % 40,
                     i % 10000, -i % 7);
            text += line;
        }
        th::write_file(log, text);
        std::string last = th::lines_of(text).back();
        for (int again = 0; again < 4; ++again) {
            std::string host = "once" + std::to_string(run++);
            tt::exporter_run ex({"--once", "--mqtt", url, "--ha-discovery", "--host", host, log},
                                s.dir, host);
            ASSERT_EQ(ex.wait(60), 0) << ex.err();
            std::string base = "templog/" + host + "/dev" + std::to_string(lines) + "/";
            // Two states and the availability.
            std::string got = retained(s, port, {base + "#"}, 3);
            size_t tab = last.find('\t'), tab2 = last.find('\t', tab + 1);
            // Each value as JSON writes the double of the log's text (1.5000 is 1.5).
            auto value = [](const std::string &text) { return json(std::stod(text)).dump(); };
            EXPECT_TRUE(contains(got, base + "sensor0 {\"time\":" + last.substr(0, tab) +
                                          ",\"temperature\":" +
                                          value(last.substr(tab + 1, tab2 - tab - 1)) + "}"))
                << lines << " lines, run " << again << ":\n"
                << got;
            EXPECT_TRUE(contains(got, base + "sensor1 {\"time\":" + last.substr(0, tab) +
                                          ",\"temperature\":" + value(last.substr(tab2 + 1)) +
                                          "}"))
                << got;
            EXPECT_TRUE(contains(got, base + "availability offline")) << got;
        }
    }

    // The broker is held, then killed, while the exporter waits for its acknowledgements.
    kill(b->p->pid, SIGSTOP);
    std::string log = s.path("dev1.log");
    double t0 = th::now();
    tt::exporter_run ex({"--once", "--mqtt", url, "--host", "killed", log}, s.dir, "killed");
    ASSERT_TRUE(th::wait_until([&] { return contains(ex.err(), "following"); }, 30));
    kill(b->p->pid, SIGKILL);
    EXPECT_EQ(ex.wait(60), 3) << ex.err();
    printf("--once with the broker killed ended after %.1f s\n", th::now() - t0);
    EXPECT_TRUE(contains(ex.err(), "5 MQTT messages of dev1 not acknowledged by the broker " + url))
        << ex.err();
}

TEST(MqttServers, TwoHostsWithOneDeviceNameStayApart) {
    tt::scratch s;
    int port = tt::free_port();
    broker b(s, port, "allow_anonymous true\n");
    std::string url = "127.0.0.1:" + std::to_string(port);
    subscriber all(s, port, "sub-all.log", {"templog/#", "homeassistant/#"});
    ASSERT_TRUE(th::wait_until([&] { return contains(b.log(), "New client connected"); }, 30));
    std::string dir_a = s.mkdir("a"), dir_b = s.mkdir("b");
    th::write_file(dir_a + "/ttyUSB0.log", line0);
    th::write_file(dir_b + "/ttyUSB0.log", line0);
    tt::held_log logger_a(dir_a + "/ttyUSB0.log"), logger_b(dir_b + "/ttyUSB0.log");
    tt::exporter_run a({"--mqtt", url, "--ha-discovery", "--host", "hostA", dir_a + "/ttyUSB0.log"},
                       s.dir, "a");
    tt::exporter_run bb(
        {"--mqtt", url, "--ha-discovery", "--host", "hostB", dir_b + "/ttyUSB0.log"}, s.dir, "b");
    for (const char *h : {"hostA", "hostB"}) {
        EXPECT_TRUE(all.got(std::string("templog/") + h + "/ttyUSB0/sensor0 " + state0))
            << all.output();
        EXPECT_TRUE(
            all.got(std::string("homeassistant/sensor/templog_") + h + "_ttyUSB0_sensor0/config {"))
            << all.output();
    }
    // Two devices in discovery, with nothing in common that would merge them.
    std::set<std::string> ids, uniques, names, topics;
    for (const auto &l : th::lines_of(all.output())) {
        if (l.rfind("homeassistant/", 0) != 0) continue;
        json v = json::parse(l.substr(l.find(' ') + 1), nullptr, false);
        ASSERT_FALSE(v.is_discarded()) << l;
        ids.insert(v.at("device").at("identifiers").at(0).get<std::string>());
        uniques.insert(v.at("unique_id").get<std::string>());
        names.insert(v.at("device").at("name").get<std::string>());
        topics.insert(v.at("state_topic").get<std::string>());
        topics.insert(v.at("availability_topic").get<std::string>());
    }
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(uniques.size(), 2u);
    EXPECT_EQ(names,
              (std::set<std::string>{"templog ttyUSB0 on hostA", "templog ttyUSB0 on hostB"}));
    EXPECT_EQ(topics.size(), 4u);
    // Killing one marks only its own sensors offline.
    a.stop(SIGKILL);
    EXPECT_TRUE(all.got("templog/hostA/ttyUSB0/availability offline")) << all.output();
    // The other one is still connected and still online: a reading of it gets through after.
    // (A reading of now: one of the past would make a run that is stale at once.)
    std::string now = std::to_string(time(nullptr));
    tt::append(dir_b + "/ttyUSB0.log", now + "\t22.0000\t-300.0000\n");
    EXPECT_TRUE(all.got("templog/hostB/ttyUSB0/sensor0 {\"time\":" + now)) << all.output();
    EXPECT_FALSE(contains(all.output(), "templog/hostB/ttyUSB0/availability offline"))
        << all.output();
    EXPECT_FALSE(contains(b.log(), "already connected")) << b.log();
    EXPECT_EQ(bb.stop(), 0) << bb.err();
}

// The broker's times (its log's leading Unix time, whole seconds) of the sessions it took from
// one client for another of the same id.
std::vector<long> takeover_times(const std::string &log) {
    std::vector<long> at;
    for (const auto &l : th::lines_of(log))
        if (contains(l, "already connected")) at.push_back(std::atol(l.c_str()));
    return at;
}

// Two machines left with the same host name, each with a ttyUSB0: the same client id, so that
// each connection takes the session from the other as soon as it is made. The back-off grows
// all the same (a connection counts as working only once it has held), and each exporter says
// once what the likely cause is.
TEST(MqttServers, TwoExportersWithOneClientIdBackOffAndSaySoOnce) {
    tt::scratch s;
    int port = tt::free_port();
    broker b(s, port, "allow_anonymous true\n");
    std::string url = "127.0.0.1:" + std::to_string(port);
    std::string dir_a = s.mkdir("a"), dir_b = s.mkdir("b");
    th::write_file(dir_a + "/ttyUSB0.log", line0);
    th::write_file(dir_b + "/ttyUSB0.log", line0);
    tt::held_log logger_a(dir_a + "/ttyUSB0.log"), logger_b(dir_b + "/ttyUSB0.log");
    const std::string id = tx::mqtt_client_id("templog", "raspberrypi", "ttyUSB0");
    tt::exporter_run a({"--mqtt", url, "--host", "raspberrypi", dir_a + "/ttyUSB0.log"}, s.dir,
                       "a");
    ASSERT_TRUE(th::wait_until([&] { return contains(b.log(), "as " + id); }, 30)) << b.log();
    tt::exporter_run c({"--mqtt", url, "--host", "raspberrypi", dir_b + "/ttyUSB0.log"}, s.dir,
                       "c");
    // Nine take-overs, each exporter's retry taking the session from the other. A back-off
    // reset by every accepted connection takes it over once a second, evenly; one that
    // doubles, from 1 s for each exporter, at 0, 1, 2, 4, 6, 10, 14, 22, 30 s: the last three
    // intervals span several times the first three, however a busy machine stretches each.
    std::vector<long> at;
    EXPECT_TRUE(th::wait_until(
        [&] {
            at = takeover_times(b.log());
            return at.size() >= 9;
        },
        180))
        << b.log();
    ASSERT_GE(at.size(), 9u) << b.log();
    long first = at[3] - at[0], last = at[8] - at[5];
    printf("sessions taken over at (s after the first):");
    for (long t : at) printf(" %ld", t - at[0]);
    printf("\n");
    EXPECT_GE(last, 2 * first + 2) << "the back-off does not grow: " << b.log();
    for (auto *ex : {&a, &c}) {
        std::string err = ex->err();
        EXPECT_EQ(th::count(err, "most likely another client uses the same client id " + id +
                                     " (a second exporter on a machine of the same name? give "
                                     "each its own --host)"),
                  1u)
            << err;
        EXPECT_LE(th::count(err, "lost the MQTT broker"), 1u) << err;
        EXPECT_LE(th::count(err, "connected to the MQTT broker " + url + " again"), 1u) << err;
    }
    // One gone, the other's connection holds again.
    c.stop();
    tt::append(dir_a + "/ttyUSB0.log", "1797731983\t22.0000\t-300.0000\n");
    std::string got;
    EXPECT_TRUE(retained_has(s, port, {"templog/raspberrypi/ttyUSB0/sensor0"},
                             {"templog/raspberrypi/ttyUSB0/sensor0 {\"time\":1797731983"}, got))
        << got << a.err();
    EXPECT_EQ(a.stop(), 0) << a.err();
}

// File names make device names: one that no topic or client id can hold as it is gets a safe
// one, and the other devices go on.
TEST(MqttServers, OddDeviceNamesArePublishedBesideTheOthers) {
    tt::scratch s;
    int port = tt::free_port();
    broker b(s, port, "allow_anonymous true\n");
    std::string logs = s.mkdir("logs");
    const std::string odd = "tab\tnl\nesc\x1b\xff+#";
    th::write_file(logs + "/" + odd + "-20261220-101500.log", line0);
    th::write_file(logs + "/ttyUSB0-20261220-101500.log", line0);
    tt::exporter_run ex(
        {"--mqtt", "127.0.0.1:" + std::to_string(port), "--ha-discovery", "--host", "lab1", logs},
        s.dir);
    std::string got;
    std::string odd_topic = tx::mqtt_base_topic("templog", "lab1", odd) + "/sensor0";
    EXPECT_EQ(odd_topic.find_first_of("\t\n\x1b+#"), std::string::npos);
    ASSERT_TRUE(retained_has(s, port, {"templog/lab1/ttyUSB0/sensor0", odd_topic},
                             {"templog/lab1/ttyUSB0/sensor0 " + state0, odd_topic + " " + state0},
                             got))
        << got << ex.err();
    // Its discovery config is valid JSON (sensor 0 of each; sensor 1 has no value).
    std::string config = retained(s, port, {"homeassistant/#"}, 2);
    size_t n = 0;
    for (const auto &l : th::lines_of(config)) {
        EXPECT_TRUE(json::accept(l.substr(l.find(' ') + 1))) << l;
        ++n;
    }
    EXPECT_EQ(n, 2u) << config;
    EXPECT_EQ(ex.stop(), 0) << ex.err();
}

TEST(MqttServers, OnePrefixPerLabOnOneHostKeepsBothConnected) {
    tt::scratch s;
    int port = tt::free_port();
    broker b(s, port, "allow_anonymous true\n");
    std::string url = "127.0.0.1:" + std::to_string(port), log = s.path("ttyUSB0.log");
    th::write_file(log, line0);
    tt::held_log logger(log);
    tt::exporter_run a({"--mqtt", url, "--topic-prefix", "labA", "--host", "pc", log}, s.dir, "a");
    tt::exporter_run c({"--mqtt", url, "--topic-prefix", "labB", "--host", "pc", log}, s.dir, "c");
    std::string got;
    ASSERT_TRUE(retained_has(
        s, port, {"labA/#", "labB/#"},
        {"labA/pc/ttyUSB0/sensor0 " + state0, "labB/pc/ttyUSB0/sensor0 " + state0}, got, {}, 6))
        << got;
    // Appended lines reach both, and neither client knocked the other off the broker.
    // (A reading of now: one of the past would make a run that is stale at once.)
    tt::append(log, std::to_string(time(nullptr)) + "\t22.0000\t-300.0000\n");
    ASSERT_TRUE(retained_has(
        s, port, {"labA/pc/ttyUSB0/availability", "labB/pc/ttyUSB0/availability"},
        {"labA/pc/ttyUSB0/availability online", "labB/pc/ttyUSB0/availability online"}, got))
        << got;
    EXPECT_FALSE(contains(b.log(), "already connected")) << b.log();
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(c.stop(), 0);
}

tx::device_state running_device(const std::string &name, const char *line) {
    tx::device_state d;
    d.name = name;
    EXPECT_EQ(tx::parse_line(line, d.last), tx::line_kind::data) << line;
    d.have_reading = true;
    d.state = tx::run_state::running;
    return d;
}

// Two MQTT sinks in one process, as two labs' prefixes on one host: each keeps its own clients,
// counts and end. The first one's end (and a --forget of its device beside them) leaves the
// second delivering.
TEST(MqttServers, TwoSinksInOneProcessEachDeliverAndEndAlone) {
    tt::scratch s;
    int port = tt::free_port();
    broker b(s, port, "allow_anonymous true\n");
    auto conf_of = [&](const std::string &prefix) {
        tx::mqtt_conf c;
        c.host = "127.0.0.1";
        c.port = port;
        c.prefix = prefix;
        c.machine = "pc";
        return c;
    };
    std::unique_ptr<tx::sink> a = tx::mqtt_sink(conf_of("labA")),
                              c = tx::mqtt_sink(conf_of("labB"));
    // A third, whose broker is not there: its failures and its end are its own.
    tx::mqtt_conf nowhere = conf_of("labC");
    nowhere.port = tt::free_port();
    std::unique_ptr<tx::sink> x = tx::mqtt_sink(nowhere);
    ASSERT_TRUE(a && c && x);
    tx::device_state d = running_device("ttyUSB0", "1797731978\t21.5085\t-300.0000");
    for (auto *k : {a.get(), c.get(), x.get()}) k->flush({&d});
    ASSERT_TRUE(tt::drive({a.get(), c.get(), x.get()}, [&] {
        return !a->pending() && !c->pending() && x->failures() > 0;
    })) << b.log();
    EXPECT_TRUE(x->pending());
    EXPECT_EQ(x->status(), "MQTT not connected");
    EXPECT_EQ(x->shutdown(), 3);  // its messages were never acknowledged
    std::string got;
    EXPECT_TRUE(
        retained_has(s, port, {"labA/#", "labB/#"},
                     {"labA/pc/ttyUSB0/sensor0 " + state0, "labB/pc/ttyUSB0/sensor0 " + state0,
                      "labA/pc/ttyUSB0/availability online", "labB/pc/ttyUSB0/availability online"},
                     got, {}, 6))
        << got;
    for (auto *k : {a.get(), c.get()}) {
        EXPECT_EQ(k->status(), "MQTT connected");
        EXPECT_EQ(k->failures(), 0u);
        EXPECT_GT(k->progress(), 0);
    }
    EXPECT_TRUE(contains(b.log(), "as " + tx::mqtt_client_id("labA", "pc", "ttyUSB0")));
    EXPECT_TRUE(contains(b.log(), "as " + tx::mqtt_client_id("labB", "pc", "ttyUSB0")));

    // The first ends: "offline" for its device alone, and its status 0.
    a->stop();
    ASSERT_TRUE(tt::drive({a.get(), c.get()}, [&] { return !a->pending(); })) << b.log();
    EXPECT_EQ(a->shutdown(), 0);
    EXPECT_EQ(a->status(), "");
    // The second goes on: a new reading reaches the broker.
    tx::device_state e = running_device("ttyUSB0", "1797731983\t22.0000\t-300.0000");
    c->flush({&e});
    ASSERT_TRUE(tt::drive({c.get()}, [&] { return !c->pending(); })) << b.log();
    EXPECT_TRUE(
        retained_has(s, port, {"labA/pc/ttyUSB0/availability", "labB/pc/ttyUSB0/#"},
                     {"labA/pc/ttyUSB0/availability offline", "labB/pc/ttyUSB0/availability online",
                      "labB/pc/ttyUSB0/sensor0 {\"time\":1797731983,"},
                     got, {}, 3))
        << got;
    EXPECT_EQ(c->status(), "MQTT connected");

    // A --forget of the first lab's device beside the running second: its topics go, the
    // second's stay.
    double wait_s = 0;
    std::unique_ptr<tx::sink> f = tx::mqtt_forget_sink(conf_of("labA"), "ttyUSB0", wait_s);
    ASSERT_TRUE(f);
    ASSERT_TRUE(tt::drive({f.get(), c.get()}, [&] { return !f->pending(); })) << b.log();
    EXPECT_EQ(f->shutdown(), 0);
    got = retained(s, port, {"labA/#"}, 1, {}, 2);
    EXPECT_FALSE(contains(got, "labA/")) << got;
    EXPECT_TRUE(contains(retained(s, port, {"labB/#"}, 3),
                         "labB/pc/ttyUSB0/sensor0 {\"time\":1797731983,"));
    EXPECT_EQ(c->failures(), 0u);
    EXPECT_EQ(c->shutdown(), 0);
}

// A listener whose queue is full: the connection never completes, the broker never answers.
TEST(MqttServers, ABrokerThatNeverAnswersHoldsNothingUp) {
    tt::scratch s;
    int lsock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lsock, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lsock, 0), 0);
    socklen_t len = sizeof a;
    getsockname(lsock, reinterpret_cast<sockaddr *>(&a), &len);
    int port = ntohs(a.sin_port);
    std::vector<int> fillers;  // never accepted: the queue is full after these
    for (int i = 0; i < 4; ++i) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(f);
    }
    std::string log = s.path("ttyUSB0.log"), prom = s.mkdir("prom");
    th::write_file(log, line0);
    tt::exporter_run ex(
        {"--mqtt", "127.0.0.1:" + std::to_string(port), "--ha-discovery", "--textfile", prom, log},
        s.dir);
    // Every line reaches the textfile while the MQTT connection hangs.
    for (int i = 1; i <= 5; ++i) {
        std::string value = "2" + std::to_string(i) + ".0000";
        tt::append(log, std::to_string(1797731978 + i) + "\t" + value + "\t-300.0000\n");
        EXPECT_TRUE(th::wait_until(
            [&] { return contains(th::read_file(prom + "/templog-ttyUSB0.prom"), "} " + value); },
            10))
            << "line " << i << "\n"
            << ex.err();
    }
    // It ends by itself within its own bound (one that waited for the broker would be killed
    // after 30 s, its status -1); how soon is for the benchmark.
    int status = ex.stop(SIGTERM, 30);
    EXPECT_EQ(status, 3) << ex.err();
    EXPECT_TRUE(contains(ex.err(), "not acknowledged")) << ex.err();
    for (int f : fillers) close(f);
    close(lsock);
}

// What Home Assistant documents for an MQTT sensor's discovery config, key by key.
struct key_rule {
    const char *path;  // "device.name": a key of the "device" object
    bool (json::*type)() const noexcept;  // &json::is_string, ...
    bool required;
};
const key_rule sensor_schema[] = {
    {"name", &json::is_string, true},
    {"unique_id", &json::is_string, true},
    {"state_topic", &json::is_string, true},
    {"default_entity_id", &json::is_string, true},
    {"qos", &json::is_number, true},
    {"json_attributes_topic", &json::is_string, true},
    {"json_attributes_template", &json::is_string, true},
    {"device_class", &json::is_string, true},
    {"unit_of_measurement", &json::is_string, true},
    {"state_class", &json::is_string, true},
    {"suggested_display_precision", &json::is_number, true},
    {"value_template", &json::is_string, true},
    {"availability_topic", &json::is_string, true},
    {"expire_after", &json::is_number, true},
    {"device", &json::is_object, true},
    {"device.identifiers", &json::is_array, true},
    {"device.name", &json::is_string, true},
    {"device.manufacturer", &json::is_string, true},
    {"device.model", &json::is_string, true},
    {"device.sw_version", &json::is_string, true},
    {"device.configuration_url", &json::is_string, false},
    {"origin", &json::is_object, true},
    {"origin.name", &json::is_string, true},
    {"origin.sw_version", &json::is_string, true},
    {"origin.support_url", &json::is_string, false},
};

// The value at `path` ("device.name"), null when there is none.
const json *at(const json &v, const std::string &path) {
    size_t dot = path.find('.');
    auto first = v.find(path.substr(0, dot));
    if (first == v.end()) return nullptr;
    if (dot == std::string::npos) return &*first;
    return at(*first, path.substr(dot + 1));
}

TEST(MqttServers, HomeAssistantDiscoveryBirthAndSilence) {
    tt::scratch s;
    int port = tt::free_port();
    broker b(s, port, "allow_anonymous true\n");
    std::string url = "127.0.0.1:" + std::to_string(port);
    subscriber all(s, port, "sub-all.log", {"templog/#", "homeassistant/#"});
    ASSERT_TRUE(th::wait_until([&] { return contains(b.log(), "New client connected"); }, 30));
    std::string log = s.path("freezer.log");
    // One-second polls (from the stamps), both sensors, the newest of now, by a logger that
    // holds its log: stale (offline) three periods after the newest, on the wall clock.
    tt::held_log logger(log);
    int64_t t = time(nullptr);
    auto line = [](int64_t when, const char *values) {
        return std::to_string(when) + "\t" + values + "\n";
    };
    th::write_file(log, line(t - 2, "-18.5000\t4.2500") + line(t - 1, "-18.5000\t4.2500") +
                            line(t, "-18.5000\t4.2500"));
    // What an earlier version left retained where it kept the attributes.
    const std::string old_attributes = "templog/lab1/freezer/sensor0/attributes";
    process old({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-r", "-q", "1",
                 "-t", old_attributes, "-m", "2026-12-19T23:00:00Z"},
                s.path("pub.log"));
    ASSERT_TRUE(old.wait(10));
    double started = th::now();  // before the exporter has read anything
    tt::exporter_run ex({"--mqtt", url, "--ha-discovery", "--host", "lab1", log}, s.dir);
    std::vector<std::string> config_topics;
    for (int n = 0; n < 2; ++n) {
        std::string topic =
            "homeassistant/sensor/templog_lab1_freezer_sensor" + std::to_string(n) + "/config";
        ASSERT_TRUE(all.got(topic + " {")) << all.output();
        config_topics.push_back(topic);
    }
    std::string out = all.output();
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE("sensor " + std::to_string(n));
        std::string line;
        for (const auto &l : th::lines_of(out))
            if (l.rfind(config_topics[n] + " ", 0) == 0) line = l;
        auto v = json::parse(line.substr(config_topics[n].size() + 1), nullptr, false);
        ASSERT_FALSE(v.is_discarded()) << line;
        for (const auto &k : sensor_schema) {
            const json *f = at(v, k.path);
            if (!f) {
                EXPECT_FALSE(k.required) << "missing " << k.path;
                continue;
            }
            EXPECT_TRUE((f->*k.type)()) << k.path << ": " << *f;
        }
        std::string N = std::to_string(n);
        EXPECT_EQ(*at(v, "name"), "Sensor " + N);
        EXPECT_EQ(*at(v, "unique_id"), "templog_lab1_freezer_sensor" + N);
        EXPECT_EQ(*at(v, "default_entity_id"), "sensor.templog_lab1_freezer_sensor" + N);
        EXPECT_EQ(*at(v, "device_class"), "temperature");
        EXPECT_EQ(*at(v, "unit_of_measurement"), "\u00b0C");
        EXPECT_EQ(*at(v, "state_class"), "measurement");
        EXPECT_EQ(*at(v, "suggested_display_precision"), 1);
        EXPECT_EQ(*at(v, "expire_after"), 3);  // three periods of 1 s
        EXPECT_EQ(*at(v, "state_topic"), "templog/lab1/freezer/sensor" + N);
        EXPECT_EQ(*at(v, "availability_topic"), "templog/lab1/freezer/availability");
        EXPECT_EQ(*at(v, "device.name"), "templog freezer");
        EXPECT_EQ(at(v, "device.identifiers")->at(0), "templog_lab1_freezer");
        EXPECT_EQ(*at(v, "origin.name"), "templog-export");
        EXPECT_FALSE(at(v, "device.sw_version")->get<std::string>().empty());
        // Home Assistant no longer takes a config with object_id.
        EXPECT_EQ(at(v, "object_id"), nullptr);
        // (A missing key was reported above.)
        const json *qos = at(v, "qos"), *attributes = at(v, "json_attributes_topic");
        EXPECT_EQ(qos ? *qos : json(), 1);
        // The reading's time comes from the state itself: one message per sensor and reading.
        EXPECT_EQ(attributes ? *attributes : json(), "templog/lab1/freezer/sensor" + N);
        const json *tmpl = at(v, "json_attributes_template");
        EXPECT_EQ(tmpl ? *tmpl : json(), tx::ha_attributes_template);
        // No via_device: no config describes the host as a device Home Assistant could link.
        EXPECT_EQ(at(v, "device.via_device"), nullptr);
        EXPECT_EQ(at(v, "device.configuration_url"), nullptr);  // no page to link to
    }
    // No attributes of their own any more, only the state (which stays as it was); what an
    // earlier version left there is cleared.
    EXPECT_FALSE(contains(all.output(), "/attributes {")) << all.output();
    EXPECT_TRUE(th::wait_until(
        [&] { return retained(s, port, {old_attributes}, 1, {}, 1) == "Timed out\n"; }, 30))
        << all.output();
    EXPECT_TRUE(
        all.got("templog/lab1/freezer/sensor0 {\"time\":" + std::to_string(t) +
                ",\"temperature\":-18.5}"))
        << all.output();

    // Home Assistant starts again and says so: every config comes back.
    size_t before = th::count(all.output(), "/config {");
    process birth({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t",
                   "homeassistant/status", "-m", "online"},
                  s.path("pub.log"));
    birth.wait(10);
    for (const auto &t : config_topics)
        EXPECT_TRUE(th::wait_until([&] { return th::count(all.output(), t + " {") >= 2; }, 30))
            << all.output();
    EXPECT_EQ(th::count(all.output(), "/config {"), before + 2) << all.output();

    // No reading for three periods: offline; the next reading: online again.
    ASSERT_TRUE(all.got("templog/lab1/freezer/availability offline")) << all.output();
    double silent_for = th::now() - started;
    printf("offline %.2f s after the start (three periods: 3 s after the newest reading)\n",
           silent_for);
    EXPECT_GE(silent_for, 2.9);
    const std::string online = "templog/lab1/freezer/availability online";
    size_t onlines = th::count(all.output(), online);
    std::string again = std::to_string(time(nullptr));
    tt::append(log, again + "\t-18.0000\t4.2500\n");
    EXPECT_TRUE(th::wait_until([&] { return th::count(all.output(), online) > onlines; }, 30))
        << all.output();
    EXPECT_TRUE(
        all.got("templog/lab1/freezer/sensor0 {\"time\":" + again + ",\"temperature\":-18.0}"))
        << all.output();
    EXPECT_EQ(ex.stop(), 0) << ex.err();
}

// Another discovery prefix with its own birth topic, sensor names as entity names, a link to
// the page, and --forget, which leaves nothing retained of the device and the others as they
// were.
TEST(MqttServers, HomeAssistantPrefixNamesLinkAndForget) {
    tt::scratch s;
    int port = tt::free_port();
    broker b(s, port, "allow_anonymous true\n");
    std::string url = "127.0.0.1:" + std::to_string(port);
    subscriber all(s, port, "sub-all.log", {"templog/#", "ha2/#", "homeassistant/#"});
    ASSERT_TRUE(th::wait_until([&] { return contains(b.log(), "New client connected"); }, 30));
    std::string logs = s.mkdir("logs");
    th::write_file(logs + "/freezer.log", "1797731978\t-18.5000\t4.2500\n");
    th::write_file(logs + "/fridge.log", "1797731978\t4.0000\t-300.0000\n");
    std::vector<std::string> broker_args = {"--mqtt", url, "--ha-prefix", "ha2", "--host", "lab1"};
    std::vector<std::string> args = broker_args;
    args.insert(args.end(),
                {"--ha-discovery", "--public-url", "https://lab.example/templog/",
                 "--sensor-name", "freezer:0=Top shelf", logs + "/freezer.log",
                 logs + "/fridge.log"});
    auto ex = std::make_unique<tt::exporter_run>(args, s.dir);
    const std::string config0 = "ha2/sensor/templog_lab1_freezer_sensor0/config";
    const std::string config1 = "ha2/sensor/templog_lab1_freezer_sensor1/config";
    const std::string fridge = "ha2/sensor/templog_lab1_fridge_sensor0/config";
    for (const auto &t : {config0, config1, fridge})
        ASSERT_TRUE(all.got(t + " {")) << all.output() << ex->err();
    EXPECT_FALSE(contains(all.output(), "homeassistant/sensor/")) << all.output();
    auto config_of = [&](const std::string &topic) {
        std::string line;
        for (const auto &l : th::lines_of(all.output()))
            if (l.rfind(topic + " ", 0) == 0) line = l;
        return json::parse(line.substr(topic.size() + 1), nullptr, false);
    };
    auto v0 = config_of(config0), v1 = config_of(config1);
    ASSERT_FALSE(v0.is_discarded() || v1.is_discarded());
    EXPECT_EQ(*at(v0, "name"), "Top shelf");
    EXPECT_EQ(*at(v1, "name"), "Sensor 1");
    EXPECT_EQ(*at(v0, "unique_id"), "templog_lab1_freezer_sensor0");  // the name is no id
    EXPECT_EQ(*at(v0, "device.configuration_url"), "https://lab.example/templog/");
    EXPECT_EQ(at(v0, "object_id"), nullptr);

    // Home Assistant's birth on its own prefix brings the configs again; one on the default
    // prefix is some other installation's and changes nothing.
    size_t before = th::count(all.output(), "/config {");
    for (const char *topic : {"homeassistant/status", "ha2/status"}) {
        process birth({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", topic,
                       "-m", "online"},
                      s.path("pub.log"));
        birth.wait(10);
    }
    EXPECT_TRUE(th::wait_until([&] { return th::count(all.output(), "/config {") >= before + 3; },
                               30))
        << all.output();
    th::wait_until([] { return false; }, 1);  // anything more would have come by now
    EXPECT_EQ(th::count(all.output(), "/config {"), before + 3) << all.output();

    // Retired: the exporter stopped, --forget clears every retained topic of the freezer.
    std::string got;
    ASSERT_TRUE(retained_has(s, port, {"templog/lab1/freezer/#"},
                             {"templog/lab1/freezer/sensor0 {",
                              "templog/lab1/freezer/availability online"},
                             got, {}, 3))
        << got;
    EXPECT_EQ(ex->stop(), 0) << ex->err();
    ex.reset();
    std::vector<std::string> forget = broker_args;
    forget.insert(forget.end(), {"--forget", "freezer"});
    tt::exporter_run f(forget, s.dir, "forget");
    EXPECT_EQ(f.wait(30), 0) << f.err();
    // What the broker held: two configs, two states and the availability (the attributes come
    // with the states).
    EXPECT_TRUE(contains(f.err(), "cleared the 5 retained topics of freezer on " + url))
        << f.err();
    got = retained(s, port, {"templog/lab1/freezer/#", "ha2/sensor/templog_lab1_freezer_sensor0/#",
                             "ha2/sensor/templog_lab1_freezer_sensor1/#"},
                   10);
    EXPECT_EQ(got, "Timed out\n");  // mosquitto_sub's words when no retained message came
    // The empty configs reached Home Assistant's prefix (that removes the entities) ...
    EXPECT_TRUE(th::wait_until(
        [&] {
            for (const auto &l : th::lines_of(all.output()))
                if (l == config0 || l == config0 + " " || l == config0 + " (null)") return true;
            return false;
        },
        30))
        << all.output();
    // ... and the fridge's topics stay.
    got = retained(s, port, {"templog/lab1/fridge/sensor0", fridge}, 2);
    EXPECT_TRUE(contains(got, "templog/lab1/fridge/sensor0 {")) << got;
    EXPECT_TRUE(contains(got, fridge + " {")) << got;

    // Nothing is left of the freezer, and nothing was ever there of a misspelt name: said, and
    // status 1, the broker's topics untouched.
    for (const char *device : {"freezer", "freezr"}) {
        SCOPED_TRACE(device);
        std::vector<std::string> again = broker_args;
        again.insert(again.end(), {"--forget", device});
        tt::exporter_run n(again, s.dir, std::string("forget-") + device);
        EXPECT_EQ(n.wait(30), 1) << n.err();
        EXPECT_TRUE(contains(n.err(), "the MQTT broker " + url + " held no retained topic of " +
                                          device + " on lab1: nothing to clear"))
            << n.err();
        EXPECT_FALSE(contains(n.err(), "cleared")) << n.err();
    }
    got = retained(s, port, {fridge}, 2);
    EXPECT_TRUE(contains(got, fridge + " {")) << got;
}

}  // namespace
