// templog-export's InfluxDB side without a server: tag values as the line protocol wants
// them, the URL as messages show it, what a write URL may hold, how an answer is taken, and how
// the credentials go over the wire (their options: options_test).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "export.h"
#include "scratch.h"

namespace {

bool contains(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

struct tag_case {
    const char *name;
    std::string device;
    const char *written;  // the device tag as it stands in the line
};

// InfluxDB 1.x and 2.x unescape "\,", "\ " and "\=" in a tag value and keep every other
// backslash: what is written here comes back as the device name (checked against the real
// server in export_servers_test), except where a character cannot be stored at all.
const tag_case tag_cases[] = {
    {"plain", "ttyUSB0", "ttyUSB0"},
    {"space comma equals", "a b,c=d", "a\\ b\\,c\\=d"},
    {"backslash alone", "a\\b", "a\\b"},
    {"two backslashes", "a\\\\b", "a\\\\b"},
    {"backslash before a comma", "a\\,b", "a\\\\,b"},
    {"backslash before a space", "a\\ b", "a\\\\ b"},
    {"trailing backslash", "freezer\\", "freezer_"},
    {"only a backslash", "\\", "_"},
    {"newline tab escape", std::string("a\nb\tc\x1b"), "a_b_c_"},
    {"delete", std::string("a\x7f"), "a_"},
    {"utf-8 kept", "K\xc3\xbchlraum \xe2\x84\x83", "K\xc3\xbchlraum\\ \xe2\x84\x83"},
    {"four-byte utf-8 kept", "\xf0\x9f\xa7\x8a", "\xf0\x9f\xa7\x8a"},
    {"invalid bytes", "\xff\xfe.x", "__.x"},
    {"cut-off sequence", "a\xe2\x84", "a__"},
    {"overlong slash", "\xc0\xaf", "__"},
    {"surrogate", "\xed\xa0\x80", "___"},
};

void PrintTo(const tag_case &c, std::ostream *os) { *os << c.name; }

class ExportInfluxTag : public testing::TestWithParam<tag_case> {};

TEST_P(ExportInfluxTag, InTheLine) {
    const tag_case &c = GetParam();
    tx::reading r;
    ASSERT_EQ(tx::parse_line("1797731978\t21.5085\t-300.0000", r), tx::line_kind::data);
    EXPECT_EQ(tx::influx_lines("lab 1", c.device, r),
              std::string("templog,device=") + c.written +
                  ",host=lab\\ 1,sensor=0 temperature=21.5085 1797731978000000000\n");
}

INSTANTIATE_TEST_SUITE_P(Export, ExportInfluxTag, testing::ValuesIn(tag_cases),
                         [](const auto &info) { return th::test_name(info.param.name); });

TEST(ExportInflux, PrecisionSetsTheTimeUnit) {
    tx::reading r;
    ASSERT_EQ(tx::parse_line("1797731978\t21.5085\t-300.0000", r), tx::line_kind::data);
    const std::pair<tx::influx_precision, const char *> cases[] = {
        {tx::influx_precision::s, " 1797731978\n"},
        {tx::influx_precision::ms, " 1797731978000\n"},
        {tx::influx_precision::us, " 1797731978000000\n"},
        {tx::influx_precision::ns, " 1797731978000000000\n"},
    };
    for (const auto &[p, tail] : cases) {
        std::string l = tx::influx_lines("h", "d", r, p);
        EXPECT_EQ(l.substr(l.find(" 1797")), tail);
    }
}

TEST(ExportInflux, UrlsInMessagesShowNoCredentials) {
    const std::pair<const char *, const char *> cases[] = {
        {"http://influx.lan:8086/write?db=templog", "http://influx.lan:8086/write?db=templog"},
        {"http://admin:s3cret@influx.lan:8086/write?db=t", "http://***@influx.lan:8086/write?db=t"},
        {"https://s3cret@h/api/v2/write", "https://***@h/api/v2/write"},
        {"http://h/write?db=t&u=admin&p=s3cret", "http://h/write?db=t&u=***&p=***"},
        {"http://h/write?p=s3cret&db=t#x", "http://h/write?p=***&db=t#x"},
        {"http://h/api/v2/write?org=o&token=s3cret&bucket=b",
         "http://h/api/v2/write?org=o&token=***&bucket=b"},
        {"http://h/write?password=s3cret", "http://h/write?password=***"},
        // An '@' after the host is part of the path or query, not user information.
        {"http://h/write?db=a@b", "http://h/write?db=a@b"},
        {"http://h/write?db=t&&pp=1&", "http://h/write?db=t&&pp=1&"},
    };
    for (const auto &[url, shown] : cases) EXPECT_EQ(tx::influx_shown_url(url), shown) << url;
}

struct url_case {
    const char *url;
    const char *problem;  // "" for none
    tx::influx_precision precision = tx::influx_precision::ns;
};

const url_case url_cases[] = {
    {"http://h:8086/write?db=templog", ""},
    {"https://h/api/v2/write?org=o&bucket=b", ""},
    {"http://h/write?db=t&precision=s", "", tx::influx_precision::s},
    {"http://h/write?db=t&precision=ms", "", tx::influx_precision::ms},
    {"http://h/write?db=t&precision=u", "", tx::influx_precision::us},
    {"http://h/write?db=t&precision=n", "", tx::influx_precision::ns},
    {"http://h/write?db=t&precision=ns", "", tx::influx_precision::ns},
    {"http://h/api/v2/write?bucket=b&precision=us", "", tx::influx_precision::us},
    {"http://h/api/v2/write?bucket=b&precision=s", "", tx::influx_precision::s},
    // InfluxDB 1.x reads "us" as nanoseconds.
    {"http://h/write?db=t&precision=us", "precision=us is not one of s, ms, u, n"},
    {"http://h/api/v2/write?bucket=b&precision=u", "precision=u is not one of s, ms, us, ns"},
    {"http://h/write?db=t&precision=h", "precision=h is not one of"},
    {"http://h/write?db=t&precision=", "precision= is not one of"},
    {"ftp://h/write", "not an http:// or https:// URL"},
    {"h:8086/write", "not an http:// or https:// URL"},
    {"http://admin:pw@h/write?db=t", "credentials do not belong in the URL"},
    {"http://h/write?db=t&u=admin&p=pw", "credentials do not belong in the URL"},
    {"http://h/write?db=t&p", "credentials do not belong in the URL"},
    {"http://h/api/v2/write?token=tk", "credentials do not belong in the URL"},
};

TEST(ExportInflux, WhatAWriteUrlMayHold) {
    for (const auto &c : url_cases) {
        tx::influx_precision p = tx::influx_precision::ns;
        std::string why = tx::influx_url_problem(c.url, p);
        if (*c.problem == '\0') {
            EXPECT_EQ(why, "") << c.url;
            EXPECT_EQ(p, c.precision) << c.url;
        } else {
            EXPECT_TRUE(contains(why, c.problem)) << c.url << ": " << why;
        }
        EXPECT_FALSE(contains(why, "pw") || contains(why, "tk")) << why;
    }
}

// Each answer as InfluxDB's own clients take it: 2xx stored, 413 split, InfluxDB's own error
// (1.x and 2.x bodies) a refusal of the points it names or counts, anything else retried.
TEST(ExportInflux, AnAnswerIsTakenAsInfluxdbsClientsTakeIt) {
    using kind = tx::influx_answer::kind;
    using drop = tx::influx_drop;
    struct answer_case {
        long status;
        const char *body;
        kind what;
        bool rest_stored = false;
        std::vector<std::string> named = {};
        uint64_t dropped = 0;
        drop why = drop::other;
    };
    const answer_case cases[] = {
        {204, "", kind::stored},
        {200, "{}", kind::stored},
        {413, "{\"error\":\"Request Entity Too Large\"}", kind::split},
        {413, "<html><body>413 Request Entity Too Large</body></html>", kind::split},
        // InfluxDB 1.x: a field type conflict, parse errors beside good lines, all unparsable,
        // points beyond the retention policy.
        {400,
         "{\"error\":\"partial write: field type conflict: input field \\\"temperature\\\" on "
         "measurement \\\"templog\\\" is type float, already exists as type integer dropped=2\"}",
         kind::refused,
         true,
         {},
         2,
         drop::partial},
        {400,
         "{\"error\":\"partial write: unable to parse 'x': missing fields\\nunable to parse 'y z': "
         "missing fields dropped=0\"}",
         kind::refused,
         true,
         {"x", "y z"},
         0,
         drop::partial},
        {400,
         "{\"error\":\"unable to parse 'a,b=c d=1 x': bad timestamp\"}",
         kind::refused,
         false,
         {"a,b=c d=1 x"},
         0,
         drop::unparsable},
        {400,
         "{\"error\":\"partial write: points beyond retention policy dropped=3\"}",
         kind::refused,
         true,
         {},
         3,
         drop::retention},
        // InfluxDB 2.x.
        {422,
         "{\"code\":\"unprocessable entity\",\"message\":\"failure writing points to database: "
         "partial write: points beyond retention policy dropped=1\"}",
         kind::refused,
         true,
         {},
         1,
         drop::retention},
        {400,
         "{\"code\":\"invalid\",\"message\":\"unable to parse 't,d=a v': missing fields\"}",
         kind::refused,
         false,
         {"t,d=a v"},
         0,
         drop::unparsable},
        {400,
         "{\"error\":\"field type conflict: input field \\\"temperature\\\" is type string\"}",
         kind::refused,
         false,
         {},
         0,
         drop::other},
        // InfluxDB's own error, but not about the points: the setup's trouble, retried.
        {400, "{\"code\":\"invalid\",\"message\":\"Please provide either orgID or org\"}",
         kind::retry},
        {400, "{\"error\":\"database is required\"}", kind::retry},
        // Not InfluxDB's word on the points: a proxy's page, no body, JSON of another kind.
        {400, "<html><body><h1>400 Bad Request</h1></body></html>", kind::retry},
        {400, "", kind::retry},
        {400, "{\"foo\":1}", kind::retry},
        {400, "{\"error\":3}", kind::retry},
        {400, "[\"error\"]", kind::retry},
        {422, "<html>Unprocessable</html>", kind::retry},
        // Whatever the body, the server's own trouble.
        {401, "{\"error\":\"authorization failed\"}", kind::retry},
        {403, "{\"code\":\"forbidden\",\"message\":\"insufficient permissions\"}", kind::retry},
        {404, "{\"error\":\"database not found: \\\"x\\\"\"}", kind::retry},
        {429, "", kind::retry},
        {500, "{\"error\":\"timeout\"}", kind::retry},
        {503, "", kind::retry},
    };
    for (const auto &c : cases) {
        tx::influx_answer a = tx::influx_classify(c.status, c.body);
        std::string what = std::to_string(c.status) + " " + c.body;
        EXPECT_EQ(a.what, c.what) << what;
        if (c.what != kind::refused) continue;
        EXPECT_EQ(a.rest_stored, c.rest_stored) << what;
        EXPECT_EQ(a.named, c.named) << what;
        EXPECT_EQ(a.dropped, c.dropped) << what;
        EXPECT_EQ(a.why, c.why) << what;
        EXPECT_FALSE(a.reason.empty()) << what;
    }
}

// ---- What goes over the wire ----

// A stand-in for InfluxDB's write endpoint on 127.0.0.1: takes one request, keeps all of it,
// answers 204 No Content.
struct stand_in {
    int port = 0;
    int fd = tt::listen_loopback(4, port);
    ~stand_in() { close(fd); }
    std::string url(const std::string &rest) const {
        return "http://127.0.0.1:" + std::to_string(port) + rest;
    }
    // The request (head and body), "" when none came within the bound.
    std::string one_request(double bound_s) {
        double until = th::now() + bound_s;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(bound_s * 1000)) != 1) return "";
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        std::string req;
        size_t want = std::string::npos;
        while (th::now() < until && (want == std::string::npos || req.size() < want)) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 100) != 1) continue;
            char buf[4096];
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
            size_t head = req.find("\r\n\r\n");
            size_t cl = req.find("Content-Length: ");
            if (head != std::string::npos && cl != std::string::npos && cl < head)
                want = head + 4 + std::stoul(req.substr(cl + 16));
        }
        std::string answer = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
        if (write(c, answer.data(), answer.size()) < 0) req += "(no answer)";
        close(c);
        return req;
    }
};

// The credentials travel as the Authorization header, from a file or the environment; the
// URL (precision included) as given; the lines in the precision it names.
TEST(ExportInflux, CredentialsGoAsTheAuthorizationHeader) {
    tt::scratch s;
    th::write_file(s.path("ttyUSB0.log"), "1797731978\t21.5085\t-300.0000\n");
    th::write_file(s.path("token"), "tok-s3cret-123\n");
    th::write_file(s.path("password"), "pa55-s3cret\n");
    struct way {
        const char *name;
        std::string path;
        std::vector<std::string> args, env;
        const char *header;
    };
    const way ways[] = {
        {"token file",
         "/api/v2/write?org=lab&bucket=b&precision=s",
         {"--influx-token-file", s.path("token")},
         {},
         "\r\nAuthorization: Token tok-s3cret-123\r\n"},
        {"token in the environment",
         "/api/v2/write?org=lab&bucket=b&precision=s",
         {},
         {"TEMPLOG_EXPORT_INFLUX_TOKEN=tok-s3cret-123"},
         "\r\nAuthorization: Token tok-s3cret-123\r\n"},
        {"password file",
         "/write?db=templog&precision=s",
         {"--influx-user", "admin", "--influx-password-file", s.path("password")},
         {},
         "\r\nAuthorization: Basic YWRtaW46cGE1NS1zM2NyZXQ=\r\n"},  // admin:pa55-s3cret
        {"password in the environment",
         "/write?db=templog&precision=s",
         {"--influx-user", "admin"},
         {"TEMPLOG_EXPORT_INFLUX_PASSWORD=pa55-s3cret"},
         "\r\nAuthorization: Basic YWRtaW46cGE1NS1zM2NyZXQ=\r\n"},
    };
    for (const auto &w : ways) {
        stand_in server;
        std::vector<std::string> args{TEMPLOG_EXPORT_BIN, "--once", "--influx-url",
                                      server.url(w.path), "--host", "lab1"};
        args.insert(args.end(), w.args.begin(), w.args.end());
        args.push_back(s.path("ttyUSB0.log"));
        int err = open(s.path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        th::SpawnOptions o;
        o.stderr_fd = err;
        o.env = w.env;
        o.env.insert(o.env.end(), {"no_proxy=*", "NO_PROXY=*"});
        th::Child child = th::spawn(args, o);
        close(err);
        std::string req = server.one_request(20);
        th::wait_child(child, 20);
        std::string said = th::read_file(s.path("err"));
        EXPECT_EQ(child.status, 0) << w.name << ": " << said;
        EXPECT_EQ(req.rfind("POST " + w.path + " HTTP/1.1\r\n", 0), 0u) << w.name << ": " << req;
        EXPECT_TRUE(contains(req, w.header)) << w.name << ": " << req;
        EXPECT_EQ(th::count(req, "Authorization:"), 1u) << w.name << ": " << req;
        EXPECT_TRUE(contains(req,
                             "\r\n\r\ntemplog,device=ttyUSB0,host=lab1,sensor=0 "
                             "temperature=21.5085 1797731978\n"))
            << w.name << ": " << req;
        EXPECT_FALSE(contains(said, "s3cret")) << said;
    }
}

// A sink whose server is not there waits out its back-off in the loop's timers: the loop wakes
// for its tries, the ends of its waits and the save of its positions, never at once again
// after a pass, as it would for a sink that asked to be looked at in every pass or left a
// descriptor watched that stays ready. Each try's failure counts, so the third one has waited
// out the back-offs of 1 s and 2 s.
TEST(ExportInflux, ASinkWaitingOutItsBackOffWakesTheLoopOnlyForItsTimers) {
    tt::scratch s;
    const std::string logs = s.mkdir("logs");
    const std::string run = logs + "/ttyUSB0-20261101-090000.log";
    th::write_file(run, "1797700000\t21.5085\t-300.0000\n1797700005\t21.6000\t-300.0000\n");
    for (const bool positions : {false, true}) {
        tx::influx_conf c;
        c.url = "http://127.0.0.1:" + std::to_string(tt::free_port()) + "/write?db=x&precision=s";
        c.precision = tx::influx_precision::s;
        tx::backlog_conf b;
        b.inputs = {{logs, true}};
        b.host = "lab";
        b.precision = c.precision;
        b.sink = tx::influx_shown_url(c.url);
        if (positions) b.state_dir = s.mkdir("state");
        uint64_t failures = 0;
        long passes = 0;
        std::string said = tt::stderr_of(s, [&] {
            tx::event_loop loop;  // before the sink: it outlives the sink's registrations
            auto sink = tx::influx_sink(c, b, false);
            ASSERT_TRUE(sink);
            tx::device_state d;
            d.name = "ttyUSB0";
            sink->new_run(d, run);
            sink->attach(loop);
            const double bound = tx::monotonic_s() + 60;
            while (sink->failures() < 1 && tx::monotonic_s() < bound) loop.pass(bound, nullptr);
            while (sink->failures() < 3 && tx::monotonic_s() < bound) {
                loop.pass(bound, nullptr);
                ++passes;
            }
            failures = sink->failures();
            sink->detach();
        });
        EXPECT_GE(failures, 3u) << "positions " << positions << ": " << said;
        // A few passes per try; a loop that spins makes thousands a second.
        EXPECT_LT(passes, 60) << "positions " << positions << ": " << said;
        EXPECT_TRUE(contains(said, "cannot send to InfluxDB at " + b.sink)) << said;
    }
}

}  // namespace
