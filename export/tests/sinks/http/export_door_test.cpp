// templog-export's door under pressure and over time: wrong logins at a user with a costly
// bcrypt hash, fired from many loopback addresses, hold neither systemd's watchdog nor another
// user's login; a 401 takes as long for a name that is no user as for one that is; a SIGHUP
// never lowers the door; secrets that every user can read and a certificate out of its time
// are said, and the certificate's end is on /metrics.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "export.h"
#include "web_door.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // designated initializers

namespace {

using tt::contains;

// systemd's side of the notification protocol: a datagram socket at `path`.
int notify_socket(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
    return fd;
}

// The moments (monotonic seconds) of the datagrams holding `line` within `for_s` seconds, or
// until the first one when `first_only`.
std::vector<double> datagrams(int fd, const std::string &line, double for_s,
                              bool first_only = false) {
    std::vector<double> at;
    double end = th::now() + for_s;
    while (th::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>((end - th::now()) * 1000) + 1) <= 0) continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        std::string text = "\n" + std::string(buf, static_cast<size_t>(n)) + "\n";
        if (text.find("\n" + line + "\n") == std::string::npos) continue;
        at.push_back(th::now());
        if (first_only) break;
    }
    return at;
}

// Under systemd with WatchdogSec=10s, wrong logins (each guess another password) at a user whose
// hash costs seconds, from 16 loopback addresses for 15 s: a ping at least every watchdog interval,
// and another user logs in meanwhile within it. With the checks on the loop, the first try from
// each address alone held it for 16 times a check.
TEST(Door, WrongLoginsAtACostlyUserHoldNeitherTheWatchdogNorAnotherUsersLogin) {
    tt::scratch s;
    std::string logs = td::one_log(s);
    std::string config = s.path("web.yml");
    th::write_file(config, "basic_auth_users:\n  slow: '" + td::bcrypt_at(s, "slow pw", 16) +
                               "'\n  lab: '" + td::bcrypt_at(s, "lab pw", 4) + "'\n");
    chmod(config.c_str(), 0600);
    int fd = notify_socket(s.path("notify"));
    ASSERT_GE(fd, 0) << strerror(errno);
    constexpr double watchdog_s = 10;
    int port = tt::free_port();
    tt::exporter_run ex(
        {"--listen", "127.0.0.1:" + std::to_string(port), "--web-config", config, logs}, s.dir,
        "export", false,
        {"NOTIFY_SOCKET=" + s.path("notify"),
         "WATCHDOG_USEC=" + std::to_string(static_cast<int>(watchdog_s * 1e6))});
    ASSERT_FALSE(datagrams(fd, "READY=1", 60, true).empty()) << ex.err();

    std::atomic<bool> stop{false};
    std::mutex lock;
    std::map<int, int> statuses;  // of the wrong logins
    bool retry_after = true;      // every 429 said when to try again
    std::vector<std::thread> attackers;
    for (int i = 0; i < 16; ++i)
        attackers.emplace_back([&, i] {
            std::string from = "127.0.0." + std::to_string(10 + i);
            for (int guess = 0; !stop; ++guess) {
                std::string a =
                    td::exchange_from(from, port,
                                      td::login_request("slow:guess " + std::to_string(i) + "." +
                                                        std::to_string(guess)),
                                      60);
                {
                    std::lock_guard<std::mutex> hold(lock);
                    ++statuses[tt::status_of(a)];
                    if (tt::status_of(a) == 429 && !contains(a, "Retry-After: "))
                        retry_after = false;
                }
                // Not a wait for anything: 20 tries a second from each address, enough to keep
                // a check of the costly user always in hand, without the test taking the CPU.
                if (tt::status_of(a) == 429) usleep(50 * 1000);
            }
        });
    std::vector<double> pings;
    std::thread watch([&] { pings = datagrams(fd, "WATCHDOG=1", 15); });
    double started = th::now(), longest_login = 0;
    int logins = 0;
    while (th::now() - started < 14) {
        double t0 = th::now();
        std::string a = td::exchange_from("127.0.0.2", port, td::login_request("lab:lab pw"), 60);
        longest_login = std::max(longest_login, th::now() - t0);
        EXPECT_EQ(tt::status_of(a), 200) << a;
        ++logins;
        usleep(500 * 1000);  // a scrape's pace, not a wait for anything
    }
    watch.join();
    stop = true;
    for (auto &t : attackers) t.join();

    ASSERT_GE(pings.size(), 2u) << ex.err();
    double gap = pings.front() - started;
    for (size_t i = 1; i < pings.size(); ++i) gap = std::max(gap, pings[i] - pings[i - 1]);
    printf(
        "%zu pings, the longest gap %.2f s; %d logins of another user, the longest %.2f s; "
        "wrong logins: %d answered 401, %d answered 429\n",
        pings.size(), gap, logins, longest_login, statuses[401], statuses[429]);
    EXPECT_LT(gap, watchdog_s);
    EXPECT_LT(longest_login, watchdog_s);
    EXPECT_GT(statuses[401], 0);
    EXPECT_GT(statuses[429], 0);
    EXPECT_TRUE(retry_after);
    // The costly hash is named once, with the time one check took.
    ASSERT_TRUE(th::wait_until(
        [&] { return contains(ex.err(), "bcrypt hash of user slow has cost 16"); }, 120))
        << ex.err();
    EXPECT_TRUE(contains(ex.err(), "one password check takes ")) << ex.err();
    EXPECT_EQ(th::count(ex.err(), "has cost"), 1u) << ex.err();
    EXPECT_FALSE(contains(ex.err(), "slow pw")) << ex.err();
    EXPECT_EQ(ex.stop(), 0) << ex.err();
    close(fd);
}

// A page's first requests with a login come at once: those of the same login wait for the one
// check of it (a cost-12 hash, a fifth of a second) and are all let in, none refused as a second
// check of the user or from the address.
TEST(Door, TheSameLoginAskedAtOnceWaitsForItsOneCheck) {
    tt::scratch s;
    std::string logs = td::one_log(s);
    std::string config = s.path("web.yml");
    th::write_file(config, "basic_auth_users:\n  lab: '" + td::bcrypt_at(s, "pw", 12) + "'\n");
    chmod(config.c_str(), 0600);
    int port = tt::free_port();
    tt::exporter_run ex(
        {"--listen", "127.0.0.1:" + std::to_string(port), "--web-config", config, logs}, s.dir);
    ASSERT_TRUE(td::listens(port)) << ex.err();
    // Eight connections, each with its request sent, before any answer is read.
    std::vector<int> sockets;
    for (int i = 0; i < 8; ++i) {
        sockets.push_back(tt::connect_to(port));
        ASSERT_TRUE(tt::send_all(sockets.back(), td::login_request("lab:pw")));
    }
    for (int fd : sockets) {
        std::string a = tt::read_to_close(fd, 60);
        close(fd);
        EXPECT_EQ(tt::status_of(a), 200) << a;
    }
    EXPECT_EQ(ex.stop(), 0) << ex.err();
}

// Checks in all, whatever the address: with --http-logins 1 (two at once), twelve wrong logins
// from twelve addresses one after the other get two 401s and one more for each second they
// took, the others 429 with Retry-After; by default (four a second, eight at once) the first
// eight are all checked.
TEST(Door, PasswordChecksAreLimitedInAllNotOnlyPerAddress) {
    tt::scratch s;
    std::string logs = td::one_log(s);
    std::string config = s.path("web.yml");
    th::write_file(config, "basic_auth_users:\n  lab: '" + tt::bcrypt_hash(s, "pw") + "'\n");
    chmod(config.c_str(), 0600);
    for (bool limited : {true, false}) {
        SCOPED_TRACE(limited ? "--http-logins 1" : "the default");
        int port = tt::free_port();
        std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(port),
                                         "--web-config", config, logs};
        if (limited) args.insert(args.begin(), {"--http-logins", "1"});
        tt::exporter_run ex(args, s.dir, limited ? "limited" : "default");
        ASSERT_TRUE(td::listens(port)) << ex.err();
        std::vector<int> statuses;
        double started = th::now();
        for (int i = 0; i < (limited ? 12 : 8); ++i) {
            std::string a = td::exchange_from("127.0.2." + std::to_string(i + 1), port,
                                              td::login_request("lab:wrong"));
            statuses.push_back(tt::status_of(a));
            if (statuses.back() == 429) {
                EXPECT_TRUE(contains(a, "Retry-After: 1")) << a;
            }
        }
        double took = th::now() - started;
        long checked = std::count(statuses.begin(), statuses.end(), 401);
        EXPECT_EQ(checked + std::count(statuses.begin(), statuses.end(), 429),
                  static_cast<long>(statuses.size()));
        EXPECT_EQ(statuses[0], 401);
        EXPECT_EQ(statuses[1], 401);
        if (limited) {
            EXPECT_LE(checked, 2 + static_cast<long>(took) + 1) << took << " s";
        } else {
            EXPECT_EQ(checked, 8);
        }
        EXPECT_EQ(ex.stop(), 0) << ex.err();
    }
}

// A wrong password for a user with a cost-12 hash, and any password for a name that is no
// user: 401 after about the same time (each try from an address of its own, so that no try
// waits for another's slow-down). A fixed dummy hash of a lower cost would tell them apart by
// the time alone.
TEST(Door, A401TakesAsLongForAnUnknownNameAsForAUser) {
    tt::scratch s;
    std::string logs = td::one_log(s);
    std::string config = s.path("web.yml");
    th::write_file(config, "basic_auth_users:\n  lab: '" + td::bcrypt_at(s, "pw", 12) + "'\n");
    chmod(config.c_str(), 0600);
    int port = tt::free_port();
    tt::exporter_run ex(
        {"--listen", "127.0.0.1:" + std::to_string(port), "--web-config", config, logs}, s.dir);
    ASSERT_TRUE(td::listens(port)) << ex.err();
    std::vector<double> known, unknown;
    for (int i = 0; i < 6; ++i)
        for (auto [who, times] : {std::pair{"lab:wrong", &known}, {"nobody:wrong", &unknown}}) {
            std::string from =
                "127.0.1." + std::to_string(times->size() * 2 + (times == &known) + 1);
            double t0 = th::now();
            std::string a = td::exchange_from(from, port, td::login_request(who), 60);
            times->push_back(th::now() - t0);
            EXPECT_EQ(tt::status_of(a), 401) << who << ": " << a;
        }
    std::sort(known.begin(), known.end());
    std::sort(unknown.begin(), unknown.end());
    double k = known[known.size() / 2], u = unknown[unknown.size() / 2];
    printf("the median 401: %.3f s for a user, %.3f s for a name that is none\n", k, u);
    // Generous: a busy machine stretches single tries, not the medians' ratio fourfold.
    EXPECT_GT(u, k / 2);
    EXPECT_LT(u, k * 2);
    EXPECT_EQ(ex.stop(), 0) << ex.err();
}

// What a SIGHUP reads, row by row on one exporter that serves TLS with two users: a file that
// would drop TLS or every user is refused with the reason and changes nothing; a user removed
// is taken; a broken or missing file keeps what is in use.
TEST(Door, AReloadNeverLowersTheDoor) {
    tt::scratch s;
    std::string logs = td::one_log(s);
    tt::test_ca ca = tt::make_ca(s, "one");
    tt::test_ca server = tt::make_server_cert(s, ca, "server");
    std::string config = s.path("web.yml");
    std::string tls =
        "tls_server_config:\n  cert_file: " + server.cert + "\n  key_file: " + server.key + "\n";
    std::string lab = "  lab: '" + tt::bcrypt_hash(s, "lab pw") + "'\n";
    std::string other = "  other: '" + tt::bcrypt_hash(s, "other pw") + "'\n";
    th::write_file(config, tls + "basic_auth_users:\n" + lab + other);
    chmod(config.c_str(), 0600);
    chmod(server.key.c_str(), 0600);
    int port = tt::free_port();
    tt::exporter_run ex(
        {"--listen", "127.0.0.1:" + std::to_string(port), "--web-config", config, logs}, s.dir);
    ASSERT_TRUE(td::listens(port)) << ex.err();
    ASSERT_EQ(td::get(port, "/metrics", ca.cert, "other:other pw").status, 200) << ex.err();

    struct row {
        const char *what;
        std::string text;  // the file's new text; "-": the file removed
        const char *said;  // a part of the line the reload gives
        long other;        // what the second user then gets
    };
    const row rows[] = {
        {"empty", "", "not taken, since it has no TLS", 200},
        {"users only", "basic_auth_users:\n" + lab + other, "not taken, since it has no TLS", 200},
        {"TLS dropped, the users kept", "basic_auth_users:\n" + lab,
         "not taken, since it has no TLS", 200},
        {"no user left", tls + "basic_auth_users:\n", "not taken, since it names no user", 200},
        {"a removed user", tls + "basic_auth_users:\n" + lab, "read the web configuration", 401},
        {"invalid YAML", tls + "basic_auth_users: [\n", "not YAML", 401},
        {"a removed file", "-", "No such file or directory", 401},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.text == "-") {
            unlink(config.c_str());
        } else {
            th::write_file(config, r.text);
            chmod(config.c_str(), 0600);
        }
        size_t before = th::count(ex.err(), "\n");
        kill(ex.child.pid, SIGHUP);
        ASSERT_TRUE(th::wait_until([&] { return th::count(ex.err(), "\n") > before; }, 30))
            << ex.err();
        std::string said = ex.err().substr(ex.err().rfind('\n', ex.err().size() - 2) + 1);
        EXPECT_TRUE(contains(said, r.said)) << said;
        bool taken = contains(said, "read the web configuration");
        EXPECT_EQ(contains(said, "the settings in use stay"), !taken) << said;
        // TLS and the login stay in force throughout.
        EXPECT_EQ(td::get(port, "/metrics", ca.cert, "lab:lab pw").status, 200) << ex.err();
        EXPECT_EQ(td::get(port, "/metrics", ca.cert).status, 401) << ex.err();
        EXPECT_EQ(td::get(port, "/metrics", ca.cert, "other:other pw").status, r.other);
        EXPECT_EQ(td::get(port, "/metrics", ca.cert, "", {}, true).status, 0) << ex.err();
    }
    EXPECT_EQ(ex.stop(), 0) << ex.err();

    // Without TLS, the users alone are the door: an emptied file keeps them. And an exporter
    // started with an empty file serves without a login, as ever, and takes users on a SIGHUP.
    th::write_file(config, "basic_auth_users:\n" + lab);
    chmod(config.c_str(), 0600);
    int plain_port = tt::free_port();
    tt::exporter_run plain(
        {"--listen", "127.0.0.1:" + std::to_string(plain_port), "--web-config", config, logs},
        s.dir, "plain");
    ASSERT_TRUE(td::listens(plain_port)) << plain.err();
    th::write_file(config, "");
    kill(plain.child.pid, SIGHUP);
    ASSERT_TRUE(th::wait_until([&] { return contains(plain.err(), "names no user"); }, 30))
        << plain.err();
    EXPECT_EQ(td::get(plain_port, "/metrics", "", "", {}, true).status, 401);
    EXPECT_EQ(plain.stop(), 0) << plain.err();
    int empty_port = tt::free_port();
    tt::exporter_run empty(
        {"--listen", "127.0.0.1:" + std::to_string(empty_port), "--web-config", config, logs},
        s.dir, "empty");
    ASSERT_TRUE(td::listens(empty_port)) << empty.err();
    EXPECT_EQ(td::get(empty_port, "/metrics", "", "", {}, true).status, 200);
    th::write_file(config, "basic_auth_users:\n" + lab);
    chmod(config.c_str(), 0600);
    kill(empty.child.pid, SIGHUP);
    ASSERT_TRUE(
        th::wait_until([&] { return contains(empty.err(), "read the web configuration"); }, 30))
        << empty.err();
    EXPECT_EQ(td::get(empty_port, "/metrics", "", "", {}, true).status, 401);
    EXPECT_EQ(empty.stop(), 0) << empty.err();
}

// A server certificate of `ca` valid from `start` to `end` (openssl's YYYYMMDDHHMMSSZ), made
// with openssl ca, which takes dates in the past and the future.
tt::test_ca dated_cert(const tt::scratch &s, const tt::test_ca &ca, const std::string &name,
                       const std::string &start, const std::string &end) {
    tt::test_ca c{s.path(name + ".key"), s.path(name + ".pem")};
    std::string dir = s.mkdir(name + "-ca");
    th::write_file(dir + "/index.txt", "");
    th::write_file(dir + "/serial", "01\n");
    th::write_file(dir + "/ca.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + dir +
                                        "/index.txt\nnew_certs_dir=" + dir + "\nserial=" + dir +
                                        "/serial\ndefault_md=sha256\npolicy=p\n"
                                        "[p]\ncommonName=supplied\n");
    std::string csr = s.path(name + ".csr");
    EXPECT_TRUE(
        tt::run_tool({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-nodes", "-keyout", c.key, "-out", csr, "-subj", "/CN=127.0.0.1"},
                     s.path("openssl.log")));
    EXPECT_TRUE(tt::run_tool(
        {"openssl", "ca", "-batch", "-config", dir + "/ca.cnf", "-cert", ca.cert, "-keyfile",
         ca.key, "-in", csr, "-out", c.cert, "-startdate", start, "-enddate", end, "-notext"},
        s.path("openssl.log")))
        << th::read_file(s.path("openssl.log"));
    chmod(c.key.c_str(), 0600);
    return c;
}

// The value of a metric line "NAME VALUE" in a /metrics text, "" when it is not there.
std::string metric(const std::string &text, const std::string &name) {
    size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
}

// Secrets every user can read are said once each (the users' hashes in the file, the key); a
// certificate out of its time is said at the start and on SIGHUP, and its end is on /metrics.
TEST(Door, ReadableSecretsAndACertificateOutOfItsTimeAreSaid) {
    tt::scratch s;
    std::string logs = td::one_log(s);
    tt::test_ca ca = tt::make_ca(s, "one");
    tt::test_ca expired = dated_cert(s, ca, "expired", "20200101000000Z", "20200201000000Z");
    tt::test_ca future = dated_cert(s, ca, "future", "20990101000000Z", "20990201000000Z");
    tt::test_ca valid = dated_cert(s, ca, "valid", "20200101000000Z", "20990201000000Z");
    std::string config = s.path("web.yml");
    auto with = [&](const tt::test_ca &c) {
        return "tls_server_config:\n  cert_file: " + c.cert + "\n  key_file: " + c.key +
               "\nbasic_auth_users:\n  lab: '" + tt::bcrypt_hash(s, "pw") + "'\n";
    };
    th::write_file(config, with(expired));
    chmod(config.c_str(), 0644);
    chmod(expired.key.c_str(), 0644);
    int port = tt::free_port();
    tt::exporter_run ex(
        {"--listen", "127.0.0.1:" + std::to_string(port), "--web-config", config, logs}, s.dir);
    ASSERT_TRUE(td::listens(port)) << ex.err();
    std::string err = ex.err();
    EXPECT_TRUE(contains(
        err, "the web configuration " + config + " can be read by every user (chmod 0600 or 0640)"))
        << err;
    EXPECT_TRUE(contains(err, "the key_file " + expired.key + " can be read by every user")) << err;
    EXPECT_TRUE(
        contains(err, "the certificate " + expired.cert + " expired on 2020-02-01 00:00 UTC"))
        << err;
    td::reply m = td::get(port, "/metrics", ca.cert, "lab:pw", {.insecure = true});
    EXPECT_EQ(m.status, 200) << err;
    EXPECT_EQ(metric(m.body, "templog_export_tls_cert_expiry_seconds"), "1580515200") << m.body;
    EXPECT_TRUE(contains(m.body, "# TYPE templog_export_tls_cert_expiry_seconds gauge"));

    // Not valid yet, on SIGHUP; then a valid one, with the files closed to others: no word.
    th::write_file(config, with(future));
    chmod(config.c_str(), 0600);
    kill(ex.child.pid, SIGHUP);
    ASSERT_TRUE(
        th::wait_until([&] { return contains(ex.err(), "read the web configuration"); }, 30))
        << ex.err();
    EXPECT_TRUE(contains(
        ex.err(), "the certificate " + future.cert + " is valid only from 2099-01-01 00:00 UTC"))
        << ex.err();
    th::write_file(config, with(valid));
    size_t before = th::count(ex.err(), "\n");
    kill(ex.child.pid, SIGHUP);
    ASSERT_TRUE(th::wait_until([&] { return th::count(ex.err(), "\n") > before; }, 30));
    EXPECT_EQ(th::count(ex.err(), "\n"), before + 1) << ex.err();
    m = td::get(port, "/metrics", ca.cert, "lab:pw");
    EXPECT_EQ(metric(m.body, "templog_export_tls_cert_expiry_seconds"), "4073587200") << m.body;
    EXPECT_EQ(ex.stop(), 0) << ex.err();
}

// A password file holding a NUL byte is refused: the password would end there.
TEST(Door, ASecretWithANulByteIsRefused) {
    tt::scratch s;
    std::string file = s.path("password");
    th::write_file(file, std::string("good\0rest\n", 10));
    chmod(file.c_str(), 0600);
    for (auto form :
         {tx::secret_form::one_line, tx::secret_form::first_line, tx::secret_form::whole}) {
        tx::secret got = tx::read_secret({file, nullptr, "MQTT password file", form});
        EXPECT_EQ(got.error, "the MQTT password file " + file + " holds a NUL byte");
        EXPECT_EQ(got.value, "");
    }
}

}  // namespace
