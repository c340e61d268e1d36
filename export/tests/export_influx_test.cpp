// templog-export's InfluxDB side without a server: tag values as the line protocol wants
// them, the URL as messages show it, what a write URL may hold, what a refusal says, and the
// command line of the credentials.
#include <gtest/gtest.h>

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

TEST(ExportInflux, ARefusalSaysWhatWasStored) {
    struct refusal_case {
        long status;
        const char *body;
        size_t lines;
        const char *says;
    };
    // Answers as InfluxDB 1.x gives them.
    const refusal_case cases[] = {
        {400,
         "{\"error\":\"partial write: field type conflict: input field \\\"temperature\\\" on "
         "measurement \\\"templog\\\" is type float, already exists as type integer dropped=2\"}",
         6000, "InfluxDB stored 5998 of 6000 lines and refused 2 (HTTP 400): {\"error\":"},
        {400,
         "{\"error\":\"partial write: unable to parse 'x': missing fields\\nunable to parse 'y': "
         "missing fields dropped=0\"}",
         5000, "InfluxDB stored 4998 of 5000 lines and refused 2 (HTTP 400)"},
        {400, "{\"error\":\"unable to parse 'x y z': bad timestamp\"}", 1,
         "InfluxDB refused all 1 lines (HTTP 400): {\"error\":\"unable to parse"},
        {400, "{\"error\":\"partial write: field type conflict: dropped=5000\"}", 5000,
         "InfluxDB refused all 5000 lines (HTTP 400)"},
        {413, "{\"error\":\"Request Entity Too Large\"}", 5000,
         "InfluxDB did not store the 5000 lines, or some of them (HTTP 413)"},
        {400, "", 3, "(HTTP 400): no reason given"},
    };
    for (const auto &c : cases) {
        std::string said = tx::influx_refusal(c.status, c.body, c.lines);
        EXPECT_TRUE(contains(said, c.says)) << said;
        EXPECT_FALSE(contains(said, "\n")) << said;
    }
}

// ---- The command line ----

struct cred_case {
    const char *name;
    std::vector<std::string> args;  // "FILE" is a file holding the secret
    std::vector<std::string> env;
    const char *message;
};

const cred_case cred_cases[] = {
    {"credentials in the URL",
     {"--influx-url", "http://admin:s3cret@127.0.0.1:9/write?db=t"},
     {},
     "--influx-url http://***@127.0.0.1:9/write?db=t: credentials do not belong in the URL"},
    {"password in the query",
     {"--influx-url", "http://127.0.0.1:9/write?db=t&u=admin&p=s3cret"},
     {},
     "http://127.0.0.1:9/write?db=t&u=***&p=***: credentials do not belong"},
    {"user without a password",
     {"--influx-url", "http://127.0.0.1:9/write?db=t", "--influx-user", "admin"},
     {},
     "--influx-user admin needs a password"},
    {"password file without a user",
     {"--influx-url", "http://127.0.0.1:9/write?db=t", "--influx-password-file", "FILE"},
     {},
     "--influx-password-file needs --influx-user"},
    {"password in the environment without a user",
     {"--influx-url", "http://127.0.0.1:9/write?db=t"},
     {"TEMPLOG_EXPORT_INFLUX_PASSWORD=s3cret"},
     "TEMPLOG_EXPORT_INFLUX_PASSWORD is set, but no --influx-user"},
    {"token and user",
     {"--influx-url", "http://127.0.0.1:9/api/v2/write?bucket=b", "--influx-user", "admin",
      "--influx-password-file", "FILE"},
     {"TEMPLOG_EXPORT_INFLUX_TOKEN=s3cret"},
     "an InfluxDB token and --influx-user do not go together"},
    {"missing token file",
     {"--influx-url", "http://127.0.0.1:9/api/v2/write?bucket=b", "--influx-token-file",
      "/nonexistent/token"},
     {},
     "cannot read the --influx-token-file /nonexistent/token: No such file or directory"},
    {"credentials without a URL",
     {"--influx", "--influx-token-file", "FILE"},
     {},
     "need --influx-url"},
    {"line break in a token",
     {"--influx-url", "http://127.0.0.1:9/api/v2/write?bucket=b"},
     {"TEMPLOG_EXPORT_INFLUX_TOKEN=s3cret\nX-Other: 1"},
     "the TEMPLOG_EXPORT_INFLUX_TOKEN holds a control character"},
    {"precision in hours",
     {"--influx-url", "http://127.0.0.1:9/write?db=t&precision=h"},
     {},
     "precision=h is not one of s, ms, u, n"},
};

void PrintTo(const cred_case &c, std::ostream *os) { *os << c.name; }

class ExportInfluxUsage : public testing::TestWithParam<cred_case> {};

// Each a usage error (status 2, nothing followed), with its message, and no secret in it.
TEST_P(ExportInfluxUsage, RefusedWithAMessageThatKeepsTheSecret) {
    const cred_case &c = GetParam();
    tt::scratch s;
    th::write_file(s.path("secret"), "s3cret\n");
    th::write_file(s.path("x.log"), "");
    std::vector<std::string> full{TEMPLOG_EXPORT_BIN};
    for (const auto &a : c.args) full.push_back(a == "FILE" ? s.path("secret") : a);
    full.push_back(s.path("x.log"));
    int err = open(s.path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    th::SpawnOptions o;
    o.stderr_fd = err;
    o.env = c.env;
    th::Child child = th::spawn(full, o);
    close(err);
    th::wait_child(child, 20);
    std::string said = th::read_file(s.path("err"));
    EXPECT_EQ(child.status, 2) << said;
    EXPECT_TRUE(contains(said, c.message)) << said;
    EXPECT_FALSE(contains(said, "s3cret")) << said;
}

INSTANTIATE_TEST_SUITE_P(Export, ExportInfluxUsage, testing::ValuesIn(cred_cases),
                         [](const auto &info) { return th::test_name(info.param.name); });

}  // namespace
