// templog-export's command line, parsed in this process: every refusal with its status and
// message (never a secret in it, nothing printed), what a good command line sets, the one
// reader of secrets, and a few runs of the program itself for what only main() does: print
// the parser's text, take its status, start the sinks that check their own files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "export.h"
#include "scratch.h"

namespace {

bool contains(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

// The files the cases name: "@NAME" in an argument stands for the file NAME of the scratch
// folder. Every secret is "s3cret", which no message may show.
struct fixture_files {
    tt::scratch s;
    fixture_files() {
        const std::pair<const char *, const char *> files[] = {
            {"secret", "s3cret\n"},          {"secret-crlf", "s3cret\r\n"}, {"empty", ""},
            {"two-lines", "s3cret\nmore\n"}, {"tab", "s3\tcret\n"},         {"x.log", ""},
        };
        for (const auto &[name, text] : files) {
            th::write_file(s.path(name), text);
            chmod(s.path(name).c_str(), 0600);
        }
        th::write_file(s.path("world"), "s3cret\n");
        chmod(s.path("world").c_str(), 0644);
        s.mkdir("state");
        s.mkdir("logs");
        // A TLS section without its key.
        th::write_file(s.path("web.yml"), "tls_server_config:\n  cert_file: /nonexistent\n");
    }
    std::string arg(const std::string &a) const {
        return !a.empty() && a[0] == '@' ? s.path(a.substr(1)) : a;
    }
    // `text` with each "{NAME}" as the path of the file NAME.
    std::string expand(std::string text) const {
        for (size_t open; (open = text.find('{')) != std::string::npos;) {
            size_t close = text.find('}', open);
            text.replace(open, close + 1 - open, s.path(text.substr(open + 1, close - open - 1)));
        }
        return text;
    }
};

// The environment a case gives the parser ("NAME=VALUE" each).
tx::env_lookup lookup_in(const std::vector<std::string> &env) {
    std::map<std::string, std::string> vars;
    for (const auto &e : env) vars[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    return [vars](const char *name) -> const char * {
        auto v = vars.find(name);
        return v == vars.end() ? nullptr : v->second.c_str();
    };
}

// "--mqtt h @x.log" as its words; '' is an empty one.
std::vector<std::string> words(const std::string &args) {
    std::vector<std::string> out;
    for (size_t at = 0; at <= args.size();) {
        size_t space = std::min(args.find(' ', at), args.size());
        std::string w = args.substr(at, space - at);
        out.push_back(w == "''" ? "" : w);
        at = space + 1;
    }
    return out;
}

// Parses `args` (argv[0] is `program`) with standard output and error going to a file: what
// landed there is `printed`, which should stay empty.
tx::parsed_options parse(const fixture_files &f, const std::vector<std::string> &args,
                         const std::vector<std::string> &env, std::string &printed,
                         const std::string &program = "templog-export") {
    std::vector<std::string> all{program};
    for (const auto &a : args) all.push_back(f.arg(a));
    std::vector<char *> argv;
    for (auto &w : all) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string out_path = f.s.path("printed");
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    fflush(stdout);
    fflush(stderr);
    int saved_out = dup(1), saved_err = dup(2);
    dup2(out, 1);
    dup2(out, 2);
    tx::parsed_options p =
        tx::parse_options(static_cast<int>(all.size()), argv.data(), lookup_in(env));
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    close(out);
    printed = th::read_file(out_path);
    return p;
}

// The process's own environment holds other values: a parser that read it, and not the
// environment it was given, fails the cases.
class Options : public testing::Test {
protected:
    void SetUp() override {
        setenv("TEMPLOG_EXPORT_INFLUX_PASSWORD", "from-getenv", 1);
        setenv("TEMPLOG_EXPORT_INFLUX_TOKEN", "from-getenv", 1);
        setenv("STATE_DIRECTORY", "/nonexistent-from-getenv", 1);
    }
    void TearDown() override {
        unsetenv("TEMPLOG_EXPORT_INFLUX_PASSWORD");
        unsetenv("TEMPLOG_EXPORT_INFLUX_TOKEN");
        unsetenv("STATE_DIRECTORY");
    }
    fixture_files f;
    tx::parsed_options parse(const std::vector<std::string> &args,
                             const std::vector<std::string> &env = {}) {
        std::string printed;
        tx::parsed_options p = ::parse(f, args, env, printed);
        EXPECT_EQ(printed, "");
        return p;
    }
};

constexpr const char *try_help = "\nTry 'templog-export --help'.\n";

struct refusal {
    const char *name;
    // The arguments, split at each space ('' for an empty one; "@NAME" the file NAME).
    std::string args;
    // The whole message, without "templog-export: " before it and the line that points to
    // --help after it (every refusal but --web-config's has that line); "{NAME}" stands for
    // the path of the file NAME.
    const char *says;
    std::vector<std::string> env = {};
    bool try_line = true;
};

// Every refusal is a usage error: status 2, before anything is followed or connected.
const refusal refusals[] = {
    {"no sink", "@x.log",
     "nothing to export to: give --textfile, --mqtt, --influx, --influx-url or --listen"},
    {"no input", "--influx", "no log file or folder to follow"},
    {"discovery without broker", "--ha-discovery --influx @x.log", "--ha-discovery needs --mqtt"},
    {"port zero", "--mqtt localhost:0 @x.log", "not a port in --mqtt localhost:0"},
    {"port not a number", "--mqtt localhost:x @x.log", "not a port in --mqtt localhost:x"},
    {"port missing after the colon", "--mqtt localhost: @x.log", "not a port in --mqtt localhost:"},
    {"no host", "--mqtt :1883 @x.log", "no host in --mqtt :1883"},
    {"no host after the scheme", "--mqtt mqtts:// @x.log", "no host in --mqtt mqtts://"},
    {"other scheme", "--mqtt http://h @x.log",
     "not an MQTT broker (mqtt:// or mqtts://): --mqtt http://h"},
    {"wildcard prefix", "--mqtt h --topic-prefix a/# @x.log",
     "not a usable MQTT topic prefix: 'a/#'"},
    {"reserved prefix", "--mqtt h --topic-prefix $SYS @x.log",
     "not a usable MQTT topic prefix: '$SYS'"},
    {"prefix ending in a slash", "--mqtt h --topic-prefix a/ @x.log",
     "not a usable MQTT topic prefix: 'a/'"},
    {"ha prefix with a wildcard", "--mqtt h --ha-discovery --ha-prefix ha/+ @x.log",
     "not a usable Home Assistant discovery prefix: 'ha/+'"},
    // Every topic must be valid UTF-8 without control characters: a prefix that is not would
    // make every publish fail. Shown with its bytes escaped.
    {"prefix with a control byte", "--mqtt h --topic-prefix a\x01" "b @x.log",
     "not a usable MQTT topic prefix: 'a\\x01b'"},
    {"prefix with DEL", "--mqtt h --topic-prefix a\x7f @x.log",
     "not a usable MQTT topic prefix: 'a\\x7f'"},
    {"prefix with a C1 control", "--mqtt h --topic-prefix a\xc2\x85 @x.log",
     "not a usable MQTT topic prefix: 'a\xc2\x85'"},
    {"prefix not UTF-8", "--mqtt h --topic-prefix lab\xff @x.log",
     "not a usable MQTT topic prefix: 'lab\\xff'"},
    {"prefix cut in a character", "--mqtt h --topic-prefix K\xc3 @x.log",
     "not a usable MQTT topic prefix: 'K\\xc3'"},
    {"prefix starting with a slash", "--mqtt h --topic-prefix /lab @x.log",
     "not a usable MQTT topic prefix: '/lab'"},
    {"prefix with a wildcard level", "--mqtt h --topic-prefix a/+/b @x.log",
     "not a usable MQTT topic prefix: 'a/+/b'"},
    {"ha prefix with a tab", "--mqtt h --ha-discovery --ha-prefix ha\tx @x.log",
     "not a usable Home Assistant discovery prefix: 'ha\\x09x'"},
    {"ha prefix not UTF-8", "--mqtt h --ha-discovery --ha-prefix ha\xc0\xaf @x.log",
     "not a usable Home Assistant discovery prefix: 'ha\\xc0\\xaf'"},
    {"ha prefix starting with a slash", "--mqtt h --ha-discovery --ha-prefix /ha @x.log",
     "not a usable Home Assistant discovery prefix: '/ha'"},
    {"ha prefix ending in a slash", "--mqtt h --ha-discovery --ha-prefix ha/ @x.log",
     "not a usable Home Assistant discovery prefix: 'ha/'"},
    {"ha prefix with a hash", "--mqtt h --ha-discovery --ha-prefix h#a @x.log",
     "not a usable Home Assistant discovery prefix: 'h#a'"},
    // Which of two should hold? Neither silently.
    {"limit given twice", "--mqtt h --limit lab:0=1..2 --limit lab:0=3..4 @x.log",
     "--limit: sensor 0 of lab given twice"},
    {"sensor name given twice", "--mqtt h --sensor-name lab:1=a --sensor-name lab:1=b @x.log",
     "--sensor-name: sensor 1 of lab given twice"},
    {"public url not http", "--mqtt h --public-url ftp://h/ @x.log",
     "not an http:// or https:// address: --public-url 'ftp://h/'"},
    {"public url with a quote", "--mqtt h --public-url http://a\"b/ @x.log",
     "not an http:// or https:// address: --public-url 'http://a\"b/'"},
    {"password file without user", "--mqtt h --mqtt-password-file /dev/null @x.log",
     "--mqtt-password-file needs --mqtt-user"},
    {"certificate without key", "--mqtt h --mqtt-certfile c.pem @x.log",
     "--mqtt-certfile and --mqtt-keyfile go together"},
    {"user without broker", "--influx --mqtt-user u @x.log", "the --mqtt-* options need --mqtt"},
    {"forget without broker", "--forget ttyUSB0 @x.log", "--forget needs --mqtt"},
    {"forget with a log", "--mqtt h --forget ttyUSB0 @x.log",
     "--forget follows no log file or folder"},
    {"device with slash", "--influx --device a/b @x.log", "not a device name: 'a/b'"},
    {"run files of dot dot", "--influx --run-files .. @x.log", "not a device name: '..'"},
    {"host with a wildcard", "--influx --host a+b @x.log", "not a usable host name: 'a+b'"},
    {"limit without sensor", "--influx --limit ttyUSB0=1..2 @x.log",
     "--limit: not DEVICE:N=VALUE with N 0 or 1: 'ttyUSB0=1..2'"},
    {"limit upside down", "--influx --limit ttyUSB0:0=8..2 @x.log",
     "--limit: LOW above HIGH in '8..2'"},
    {"sensor name with a line break", "--influx --sensor-name a:0=x\ny @x.log",
     "--sensor-name: a control character in a sensor name"},
    {"listen address without a port", "--listen nope @x.log",
     "not an address to listen on: 'nope' (ADDR:PORT or [ADDR]:PORT)"},
    {"listen with once", "--listen 127.0.0.1:19720 --once @x.log",
     "--listen serves while it follows: not with --once"},
    {"http timeout of zero", "--http-timeout 0 --influx @x.log", "not a number for --http-timeout"},
    {"http timeout past an hour", "--http-timeout 3601 --influx @x.log",
     "not a number for --http-timeout"},
    {"http connections past the most", "--http-connections 10001 --influx @x.log",
     "not a number for --http-connections"},
    {"http per address empty", "--http-per-address '' --influx @x.log",
     "not a number for --http-per-address"},
    {"web config without listen", "--web-config @web.yml --influx @x.log",
     "--web-config needs --listen"},
    {"web config without its key",
     "--web-config @web.yml --listen 127.0.0.1:19720 @x.log",
     "--web-config {web.yml}: tls_server_config: key_file is missing",
     {},
     false},
    {"state dir empty", "--state-dir '' --influx @x.log", "--state-dir needs a folder"},
    {"state dir a file", "--state-dir @x.log --influx @x.log",
     "not a folder for the positions: {x.log}"},
    {"systemd state dir missing",
     "--influx @x.log",
     "not a folder for the positions: /nonexistent",
     {"STATE_DIRECTORY=/nonexistent:/tmp"}},
    // getopt_long's own line comes first, under the name the program was run by.
    {"unknown option", "--frobnicate @x.log",
     "unrecognized option '--frobnicate'\n"
     "templog-export: unknown option or missing argument"},
    {"missing argument", "--influx @x.log --textfile",
     "option '--textfile' requires an argument\n"
     "templog-export: unknown option or missing argument"},
    {"argument to a flag", "--once=1 --influx @x.log",
     "option '--once' doesn't allow an argument\n"
     "templog-export: unknown option or missing argument"},
    {"ambiguous abbreviation", "--http 5 --influx @x.log",
     "option '--http' is ambiguous; possibilities: '--http-timeout' '--http-connections' "
     "'--http-per-address' '--http-logins'\n"
     "templog-export: unknown option or missing argument"},
    {"unknown short option", "-x @x.log",
     "invalid option -- 'x'\ntemplog-export: unknown option or missing argument"},
    // InfluxDB's URL and credentials.
    {"credentials in the URL", "--influx-url http://admin:s3cret@127.0.0.1:9/write?db=t @x.log",
     "--influx-url http://***@127.0.0.1:9/write?db=t: credentials do not belong in the URL, "
     "which every process list shows; use --influx-user with --influx-password-file, or "
     "--influx-token-file (see templog-export(1))"},
    {"password in the query", "--influx-url http://127.0.0.1:9/write?db=t&u=admin&p=s3cret @x.log",
     "--influx-url http://127.0.0.1:9/write?db=t&u=***&p=***: credentials do not belong in "
     "the URL, which every process list shows; use --influx-user with --influx-password-file, "
     "or --influx-token-file (see templog-export(1))"},
    {"precision in hours", "--influx-url http://127.0.0.1:9/write?db=t&precision=h @x.log",
     "--influx-url http://127.0.0.1:9/write?db=t&precision=h: precision=h is not one of s, ms, "
     "u, n (the log's times are whole seconds)"},
    {"user without a password",
     "--influx-url http://127.0.0.1:9/write?db=t --influx-user admin @x.log",
     "--influx-user admin needs a password: --influx-password-file FILE, or "
     "TEMPLOG_EXPORT_INFLUX_PASSWORD in the environment"},
    {"password file without a user",
     "--influx-url http://127.0.0.1:9/write?db=t --influx-password-file @secret @x.log",
     "--influx-password-file needs --influx-user"},
    {"password in the environment without a user",
     "--influx-url http://127.0.0.1:9/write?db=t @x.log",
     "TEMPLOG_EXPORT_INFLUX_PASSWORD is set, but no --influx-user",
     {"TEMPLOG_EXPORT_INFLUX_PASSWORD=s3cret"}},
    {"token and user",
     "--influx-url http://127.0.0.1:9/api/v2/write?bucket=b --influx-user admin "
     "--influx-password-file @secret @x.log",
     "an InfluxDB token and --influx-user do not go together: the token says who it is",
     {"TEMPLOG_EXPORT_INFLUX_TOKEN=s3cret"}},
    {"user with a colon",
     "--influx-url http://127.0.0.1:9/write?db=t --influx-user a:b --influx-password-file @secret "
     "@x.log",
     "not an InfluxDB user name (it holds a ':'): 'a:b'"},
    {"missing token file",
     "--influx-url http://127.0.0.1:9/api/v2/write?bucket=b --influx-token-file /nonexistent/token "
     "@x.log",
     "cannot read the --influx-token-file /nonexistent/token: No such file or directory"},
    {"empty token file",
     "--influx-url http://127.0.0.1:9/api/v2/write?bucket=b --influx-token-file @empty @x.log",
     "the --influx-token-file {empty} is empty"},
    {"token file of two lines",
     "--influx-url http://127.0.0.1:9/api/v2/write?bucket=b --influx-token-file @two-lines @x.log",
     "the --influx-token-file {two-lines} holds a control character (a line break?)"},
    {"credentials without a URL", "--influx --influx-token-file @secret @x.log",
     "--influx-user, --influx-password-file and --influx-token-file need --influx-url"},
    {"line break in a token",
     "--influx-url http://127.0.0.1:9/api/v2/write?bucket=b @x.log",
     "the TEMPLOG_EXPORT_INFLUX_TOKEN holds a control character (a line break?)",
     {"TEMPLOG_EXPORT_INFLUX_TOKEN=s3cret\nX-Other: 1"}},
};

void PrintTo(const refusal &c, std::ostream *os) { *os << c.name; }

// Prefixes as people name their places: any UTF-8 text of several levels, and each sensor's
// limit and name given once, for both sensors.
TEST_F(Options, UsablePrefixesAndOneSettingPerSensorAreTaken) {
    for (const char *prefix : {"templog", "Küche/Labor", "温度", "a/b/c", "lab-1_x.y"}) {
        SCOPED_TRACE(prefix);
        tx::parsed_options p = parse({"--mqtt", "h", "--topic-prefix", prefix, "--ha-discovery",
                                      "--ha-prefix", prefix, "@x.log"});
        ASSERT_TRUE(p.opt.has_value()) << p.text;
        EXPECT_EQ(p.opt->mqtt_conf.prefix, prefix);
        EXPECT_EQ(p.opt->mqtt_conf.ha_prefix, prefix);
    }
    tx::parsed_options p =
        parse({"--mqtt", "h", "--limit", "lab:0=1..2", "--limit", "lab:1=3..4", "--sensor-name",
               "lab:0=a", "--sensor-name", "lab:1=b", "--limit", "other:0=..5", "@x.log"});
    ASSERT_TRUE(p.opt.has_value()) << p.text;
    EXPECT_EQ(p.opt->settings.at("lab").limit[1].low, "3");
    EXPECT_EQ(p.opt->settings.at("lab").name[1], "b");
}

class OptionsRefused : public Options, public testing::WithParamInterface<refusal> {};

TEST_P(OptionsRefused, StatusTwoWithItsMessageAndNoSecret) {
    const refusal &c = GetParam();
    tx::parsed_options p = parse(words(c.args), c.env);
    EXPECT_FALSE(p.opt.has_value());
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.text, "templog-export: " + f.expand(c.says) + (c.try_line ? try_help : "\n"));
    EXPECT_FALSE(contains(p.text + p.warnings, "s3cret")) << p.text << p.warnings;
    EXPECT_FALSE(contains(p.text + p.warnings, "from-getenv")) << p.text << p.warnings;
}

INSTANTIATE_TEST_SUITE_P(Export, OptionsRefused, testing::ValuesIn(refusals),
                         [](const auto &info) { return th::test_name(info.param.name); });

TEST_F(Options, HelpAndVersionAreTextForStandardOutputWithStatusZero) {
    for (const char *arg : {"--help", "-h"}) {
        tx::parsed_options p = parse({arg, "--frobnicate"});
        EXPECT_FALSE(p.opt.has_value());
        EXPECT_EQ(p.status, 0);
        EXPECT_EQ(p.text.rfind("Usage: templog-export [--textfile DIR]", 0), 0u) << p.text;
        EXPECT_TRUE(contains(p.text, "  -V, --version       show the version\n")) << p.text;
    }
    for (const char *arg : {"--version", "-V", "--vers"}) {
        tx::parsed_options p = parse({arg});
        EXPECT_FALSE(p.opt.has_value());
        EXPECT_EQ(p.status, 0);
        EXPECT_EQ(p.text.rfind("templog-export ", 0), 0u) << p.text;
        EXPECT_EQ(th::count(p.text, "\n"), 1u) << p.text;
        EXPECT_EQ(p.text.back(), '\n');
    }
}

// getopt_long keeps its place in the last argv between calls: each parse starts afresh, even
// after one that stopped inside a group of short options.
TEST_F(Options, ParsesAgainAfterAnEarlierParseStoppedHalfWay) {
    EXPECT_EQ(parse({"-xh"}).status, 2);
    tx::parsed_options p = parse({"--influx", "--host", "lab1", "@x.log"});
    ASSERT_TRUE(p.opt.has_value()) << p.text;
    EXPECT_TRUE(p.opt->influx);
    ASSERT_EQ(p.opt->inputs.size(), 1u);
    EXPECT_EQ(p.opt->inputs[0].path, f.s.path("x.log"));
    EXPECT_EQ(parse({"--textfile"}).status, 2);
    p = parse({"@x.log", "--textfile", "@state"});
    ASSERT_TRUE(p.opt.has_value()) << p.text;
    EXPECT_EQ(p.opt->textfile, f.s.path("state"));
}

TEST_F(Options, WhatAGoodCommandLineSets) {
    tx::parsed_options p = parse(
        words("--mqtt mqtts://broker.lan/ --mqtt-user u --mqtt-password-file @secret "
              "--topic-prefix lab/a --ha-discovery --ha-prefix ha2 --host lab1 --textfile @state "
              "--influx-url http://127.0.0.1:9/write?db=t&precision=s --influx-user admin "
              "--listen 127.0.0.1:19720 --listen [::1]:19721 --http-timeout 3600 "
              "--http-connections 7 --http-per-address 3 --sensor-name ttyUSB0:1=Freezer "
              "--limit ttyUSB0:0=..8 --device fridge --run-files ttyUSB0 @logs/ @x.log"),
        {"TEMPLOG_EXPORT_INFLUX_PASSWORD=pa55", "STATE_DIRECTORY=" + f.s.path("state") + ":/tmp"});
    ASSERT_TRUE(p.opt.has_value()) << p.text;
    const tx::options &o = *p.opt;
    EXPECT_EQ(o.mqtt_conf.host, "broker.lan");
    EXPECT_EQ(o.mqtt_conf.port, 8883);
    EXPECT_TRUE(o.mqtt_conf.tls);
    EXPECT_EQ(o.mqtt_conf.user, "u");
    EXPECT_EQ(o.mqtt_conf.password_file, f.s.path("secret"));  // read by the sink, at its start
    EXPECT_EQ(o.mqtt_conf.prefix, "lab/a");
    EXPECT_EQ(o.mqtt_conf.ha_prefix, "ha2");
    EXPECT_TRUE(o.mqtt_conf.ha_discovery);
    EXPECT_EQ(o.mqtt_conf.machine, "lab1");
    EXPECT_EQ(o.mqtt_conf.settings.at("ttyUSB0").name[1], "Freezer");
    EXPECT_EQ(o.settings.at("ttyUSB0").limit[0].high, "8");
    EXPECT_FALSE(o.settings.at("ttyUSB0").limit[0].has_low);
    EXPECT_EQ(o.textfile, f.s.path("state"));
    EXPECT_EQ(o.influx_conf.url, "http://127.0.0.1:9/write?db=t&precision=s");
    EXPECT_EQ(o.influx_conf.precision, tx::influx_precision::s);
    EXPECT_EQ(o.influx_conf.user, "admin");
    EXPECT_EQ(o.influx_conf.password, "pa55");
    EXPECT_EQ(o.influx_conf.token, "");
    EXPECT_EQ(o.http.listen, (std::vector<std::string>{"127.0.0.1:19720", "[::1]:19721"}));
    EXPECT_EQ(o.http.idle_timeout_s, 3600);
    EXPECT_EQ(o.http.max_connections, 7);
    EXPECT_EQ(o.http.max_per_address, 3);
    EXPECT_EQ(o.state_dir, f.s.path("state"));  // systemd's first folder
    EXPECT_EQ(o.device, "fridge");
    EXPECT_EQ(o.http.run_files, "ttyUSB0");
    ASSERT_EQ(o.inputs.size(), 2u);
    EXPECT_EQ(o.inputs[0].path, f.s.path("logs"));  // without the final '/'
    EXPECT_TRUE(o.inputs[0].folder);
    EXPECT_FALSE(o.inputs[1].folder);
    EXPECT_EQ(o.http.inputs.size(), 2u);
    EXPECT_EQ(p.warnings, "");
}

TEST_F(Options, BrokerForms) {
    struct broker_case {
        const char *mqtt;
        std::vector<std::string> more;
        const char *host;
        int port;
        bool tls;
    };
    const broker_case cases[] = {
        {"h", {}, "h", 1883, false},        {"mqtt://h:1884/", {}, "h", 1884, false},
        {"mqtts://h", {}, "h", 8883, true}, {"mqtts://h:8884", {}, "h", 8884, true},
        {"h:8883", {}, "h", 8883, true},    {"h", {"--mqtt-cafile", "ca.pem"}, "h", 1883, true},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"--mqtt", c.mqtt, "--host", "lab1"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        args.push_back("@x.log");
        tx::parsed_options p = parse(args);
        ASSERT_TRUE(p.opt.has_value()) << c.mqtt << ": " << p.text;
        EXPECT_EQ(p.opt->mqtt_conf.host, c.host) << c.mqtt;
        EXPECT_EQ(p.opt->mqtt_conf.port, c.port) << c.mqtt;
        EXPECT_EQ(p.opt->mqtt_conf.tls, c.tls) << c.mqtt;
    }
}

TEST_F(Options, InfluxSecretsFromFilesOrTheGivenEnvironment) {
    const std::string url = "http://127.0.0.1:9/api/v2/write?bucket=b";
    tx::parsed_options p =
        parse({"--influx-url", url, "--influx-token-file", "@secret-crlf", "@x.log"});
    ASSERT_TRUE(p.opt.has_value()) << p.text;
    EXPECT_EQ(p.opt->influx_conf.token, "s3cret");
    EXPECT_EQ(p.warnings, "");
    p = parse({"--influx-url", url, "@x.log"}, {"TEMPLOG_EXPORT_INFLUX_TOKEN=t0k"});
    ASSERT_TRUE(p.opt.has_value()) << p.text;
    EXPECT_EQ(p.opt->influx_conf.token, "t0k");
    // The process's environment is not the parser's.
    p = parse({"--influx-url", url, "@x.log"});
    ASSERT_TRUE(p.opt.has_value()) << p.text;
    EXPECT_EQ(p.opt->influx_conf.token, "");
    EXPECT_EQ(p.opt->state_dir, "");
    // A file every user can read is used, with a warning that names it and not what it holds.
    p = parse({"--influx-url", url, "--influx-token-file", "@world", "@x.log"});
    ASSERT_TRUE(p.opt.has_value()) << p.text;
    EXPECT_EQ(p.opt->influx_conf.token, "s3cret");
    EXPECT_EQ(p.warnings, "templog-export: the --influx-token-file " + f.s.path("world") +
                              " can be read by every user (chmod 0600 or 0640)\n");
}

TEST_F(Options, ForgetNeedsOnlyTheBroker) {
    tx::parsed_options p = parse({"--mqtt", "h:1884", "--host", "lab1", "--forget", "ttyUSB0"});
    ASSERT_TRUE(p.opt.has_value()) << p.text;
    EXPECT_EQ(p.opt->forget, "ttyUSB0");
    EXPECT_EQ(p.opt->mqtt_conf.port, 1884);
    EXPECT_TRUE(p.opt->inputs.empty());
}

// ---- The one reader of secrets ----

constexpr auto one_line = tx::secret_form::one_line;
constexpr auto first_line = tx::secret_form::first_line;

struct secret_case {
    const char *name;
    tx::secret_form form;
    // "@NAME" the file NAME of the fixture, another path a file that is not there, "=VALUE"
    // no file and the variable set to VALUE, "" neither.
    std::string source;
    const char *value;
    const char *error = "";    // after the file's or variable's name; "" for none
    const char *warning = "";  // the same
};

const secret_case secret_cases[] = {
    {"one line", one_line, "@secret", "s3cret"},
    {"one line, CR LF", one_line, "@secret-crlf", "s3cret"},
    {"one line, empty", one_line, "@empty", "", " is empty"},
    {"one line, two lines", one_line, "@two-lines", "",
     " holds a control character (a line break?)"},
    {"one line, a tab", one_line, "@tab", "", " holds a control character (a line break?)"},
    {"one line, every user reads it", one_line, "@world", "s3cret", "",
     " can be read by every user (chmod 0600 or 0640)"},
    {"one line, no file", one_line, "/nonexistent/secret", "", ": No such file or directory"},
    {"one line, environment", one_line, "=s3cret", "s3cret"},
    {"one line, environment with a CR", one_line, "=s3cret\r", "",
     " holds a control character (a line break?)"},
    {"one line, nothing set", one_line, "", ""},
    {"first line", first_line, "@two-lines", "s3cret"},
    {"first line, CR LF", first_line, "@secret-crlf", "s3cret"},
    {"first line, empty", first_line, "@empty", ""},
    {"first line, a tab", first_line, "@tab", "s3\tcret"},
    {"first line, every user reads it", first_line, "@world", "s3cret", "",
     " can be read by every user (chmod 0600 or 0640)"},
    {"first line, no file", first_line, "/nonexistent/pw", "", ": No such file or directory"},
    {"first line, environment as it is", first_line, "=s3\ncret", "s3\ncret"},
    {"first line, empty in the environment", first_line, "=", ""},
    {"first line, nothing set", first_line, "", ""},
};

// Each case's value, or its error naming the file ("the --x-file PATH ...", "cannot read the
// --x-file PATH: ...") or the variable, never what it holds.
TEST(ReadSecret, ValueOrWhyNot) {
    fixture_files f;
    for (const auto &c : secret_cases) {
        SCOPED_TRACE(c.name);
        bool env = !c.source.empty() && c.source[0] == '=';
        std::string path = env ? "" : f.arg(c.source);
        // A file is read before the environment, which holds another value then.
        tx::env_lookup lookup =
            lookup_in({"SECRET_VAR" + (env ? c.source : std::string("=from-the-environment"))});
        if (c.source.empty()) lookup = lookup_in({});
        tx::secret s = tx::read_secret({path, "SECRET_VAR", "--x-file", c.form}, lookup);
        bool missing = *c.error == ':';
        EXPECT_EQ(s.found, !c.source.empty() && !missing);
        EXPECT_EQ(s.value, c.value);
        std::string named = path.empty() ? "SECRET_VAR" : "--x-file " + path;
        std::string error = *c.error == '\0' ? ""
                            : missing        ? "cannot read the " + named + c.error
                                             : "the " + named + c.error;
        EXPECT_EQ(s.error, error);
        EXPECT_EQ(s.warning, *c.warning ? "the " + named + c.warning : "");
        EXPECT_FALSE(contains(s.error + s.warning, "s3cret")) << s.error << s.warning;
        EXPECT_FALSE(contains(s.error + s.warning, "s3\tcret")) << s.error << s.warning;
    }
}

// ---- The program ----

struct program_case {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    // Standard output and error are the parser's text for the same command line (status 0:
    // on standard output, otherwise on standard error); or, when `says` is given, standard
    // error holds it.
    const char *says = nullptr;
};

const program_case program_cases[] = {
    {"help", {"--help"}, {}, 0},
    {"version", {"--version"}, {}, 0},
    {"usage error",
     {"--influx-url", "http://127.0.0.1:9/write?db=t", "@x.log"},
     {"TEMPLOG_EXPORT_INFLUX_PASSWORD=s3cret"},
     2},
    {"unknown option under the program's path", {"--frobnicate", "@x.log"}, {}, 2},
    {"password file missing",
     {"--mqtt", "h", "--mqtt-user", "u", "--mqtt-password-file", "/nonexistent/pw", "@x.log"},
     {},
     1,
     "templog-export: cannot read the MQTT password file /nonexistent/pw: No such file or "
     "directory\n"},
    {"password file every user reads",
     {"--mqtt", "h", "--mqtt-user", "u", "--mqtt-password-file", "@world", "--mqtt-cafile",
      "/nonexistent/ca.pem", "@x.log"},
     {},
     1,
     "can be read by every user (chmod 0600 or 0640)\n"
     "templog-export: cannot read the MQTT CA file /nonexistent/ca.pem: No such file or "
     "directory\n"},
    {"CA file missing",
     {"--mqtt", "mqtts://h", "--mqtt-cafile", "/nonexistent/ca.pem", "@x.log"},
     {},
     1,
     "templog-export: cannot read the MQTT CA file /nonexistent/ca.pem"},
    {"token file every user reads",
     {"--once", "--influx-url", "http://127.0.0.1:9/write?db=t", "--influx-token-file", "@world",
      "@x.log"},
     {},
     0,
     "can be read by every user (chmod 0600 or 0640)\n"},
};

void PrintTo(const program_case &c, std::ostream *os) { *os << c.name; }

class OptionsProgram : public testing::TestWithParam<program_case> {};

TEST_P(OptionsProgram, PrintsWhatTheParserSaysAndEndsWithItsStatus) {
    const program_case &c = GetParam();
    fixture_files f;
    std::vector<std::string> args;
    for (const auto &a : c.args) args.push_back(f.arg(a));
    tt::exporter_run r(args, f.s.dir, "export", false, c.env);
    EXPECT_EQ(r.wait(30), c.status) << r.err();
    if (c.says) {
        EXPECT_TRUE(contains(r.err(), c.says)) << r.err();
    } else {
        std::string printed;
        tx::parsed_options p = parse(f, c.args, c.env, printed, TEMPLOG_EXPORT_BIN);
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(c.status == 0 ? r.out() : r.err(), p.text);
        EXPECT_EQ(c.status == 0 ? r.err() : r.out(), "");
    }
    EXPECT_FALSE(contains(r.out() + r.err(), "s3cret")) << r.err();
}

INSTANTIATE_TEST_SUITE_P(Export, OptionsProgram, testing::ValuesIn(program_cases),
                         [](const auto &info) { return th::test_name(info.param.name); });

}  // namespace

// ---- The table of options against the manual and the completion ----

std::string source_file(const std::string &path) {
    std::ifstream in(std::string(TEMPLOG_SOURCE_DIR) + "/" + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// "--name" as a manual page writes it: each '-' as "\-".
std::string roff(const std::string &text) {
    std::string out;
    for (char c : text) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

// Whether `line` holds `word` whole: not followed by more of a name.
bool holds_word(const std::string &line, const std::string &word) {
    for (size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + 1)) {
        size_t after = at + word.size();
        if (after == line.size() || (!islower(static_cast<unsigned char>(line[after])) &&
                                     line[after] != '\\'))
            return true;
    }
    return false;
}

TEST(OptionsTable, EveryOptionHasItsEntryInTheManual) {
    std::vector<std::string> man = lines_of(source_file("man/templog-export.1"));
    ASSERT_FALSE(man.empty());
    for (const tx::option_spec &o : tx::option_specs()) {
        // An entry of a list: a tagged paragraph whose tag (.B, .BI, .BR) names it.
        std::string name = roff(std::string("--") + o.name);
        bool found = false;
        for (size_t i = 0; i + 1 < man.size() && !found; ++i)
            found = man[i] == ".TP" && man[i + 1].rfind(".B", 0) == 0 &&
                    holds_word(man[i + 1], name);
        EXPECT_TRUE(found) << "--" << o.name << " has no entry";
    }
}

TEST(OptionsTable, TheCompletionOffersWhatEachOptionTakes) {
    std::string completion = source_file("completions/templog-export");
    ASSERT_FALSE(completion.empty());
    // The arms of `case $prev in`, their continued lines joined: the options before ')' and
    // what the arm completes.
    size_t from = completion.find("case $prev in"), to = completion.find("esac", from);
    ASSERT_NE(to, std::string::npos);
    std::string arms = completion.substr(from, to - from);
    for (size_t cont; (cont = arms.find("\\\n")) != std::string::npos;) {
        size_t next = arms.find_first_not_of(" \t", cont + 2);
        arms.erase(cont, next - cont);
    }
    std::map<std::string, std::string> arm_of;
    for (const std::string &line : lines_of(arms)) {
        size_t close = line.find(')');
        if (close == std::string::npos) continue;
        std::string action = line.find("_templog_export_paths -d") != std::string::npos ? "folder"
                             : line.find("_templog_export_paths -f") != std::string::npos
                                 ? "file"
                             : line.find("return") != std::string::npos ? "word"
                                                                        : "";
        std::istringstream names(line.substr(0, close));
        for (std::string name; std::getline(names, name, '|');) {
            name.erase(0, name.find_first_not_of(" \t"));
            if (name.rfind("--", 0) == 0) arm_of[name] = action;
        }
    }
    // The words offered after "-".
    size_t list = completion.find("compgen -W \"");
    ASSERT_NE(list, std::string::npos);
    list += 12;
    std::istringstream offered_words(completion.substr(list, completion.find('"', list) - list));
    std::set<std::string> offered{std::istream_iterator<std::string>(offered_words),
                                  std::istream_iterator<std::string>()};
    const std::map<tx::option_arg, std::string> wanted = {
        {tx::option_arg::folder, "folder"},
        {tx::option_arg::file, "file"},
        {tx::option_arg::word, "word"},
    };
    for (const tx::option_spec &o : tx::option_specs()) {
        std::string name = std::string("--") + o.name;
        if (o.kind == tx::option_arg::none) {
            EXPECT_EQ(arm_of.count(name), 0u) << name << " takes no argument";
        } else {
            EXPECT_EQ(arm_of[name], wanted.at(o.kind)) << name;
        }
        EXPECT_EQ(offered.count(name), 1u) << name << " is not offered";
    }
}
