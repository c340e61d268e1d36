// templog-export's command line: argv and the environment turned into the checked options, or
// into the message and the exit status the run ends with. Nothing here prints or exits, so
// that the tests run the parser in their own process, as often as they like.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "export.h"

#ifndef TEMPLOG_VERSION
#define TEMPLOG_VERSION "0"
#endif
// Where Home Assistant's device page links to for support (its discovery "origin"); none when
// empty.
#ifndef TEMPLOG_SUPPORT_URL
#define TEMPLOG_SUPPORT_URL ""
#endif
#ifndef TEMPLOG_CHARTJS
#define TEMPLOG_CHARTJS "/usr/share/javascript/chart.js/chart.min.js"
#endif

namespace tx {

namespace {

// The end of the run with a usage error: status 2, the reason and where to find help.
parsed_options usage_error(const std::string &why) {
    return {std::nullopt, 2, "templog-export: " + why + "\nTry 'templog-export --help'.\n", ""};
}

// An InfluxDB secret: the value goes into a header, so it must be one line.
std::string influx_secret(const std::string &path, const char *env, const char *what,
                          const env_lookup &lookup, std::string &value, std::string &warnings) {
    secret s = read_secret({path, env, what, secret_form::one_line}, lookup);
    if (!s.warning.empty()) warnings += "templog-export: " + s.warning + "\n";
    value = s.value;
    return s.error;
}

// Checks --influx-url and its credentials, and puts them together for the sink; why they
// cannot be used, "" when they can.
std::string influx_options(options &o, const env_lookup &env, std::string &warnings) {
    bool credentials =
        !o.influx_user.empty() || !o.influx_password_file.empty() || !o.influx_token_file.empty();
    if (o.influx_url.empty())
        return credentials ? "--influx-user, --influx-password-file and --influx-token-file need "
                             "--influx-url"
                           : "";
    influx_conf &c = o.influx_conf;
    c.url = o.influx_url;
    std::string why = influx_url_problem(o.influx_url, c.precision);
    if (!why.empty()) return why;
    if (!o.influx_password_file.empty() && o.influx_user.empty())
        return "--influx-password-file needs --influx-user";
    why = influx_secret(o.influx_token_file, "TEMPLOG_EXPORT_INFLUX_TOKEN", "--influx-token-file",
                        env, c.token, warnings);
    if (!why.empty()) return why;
    if (!o.influx_user.empty()) {
        c.user = o.influx_user;
        why = influx_secret(o.influx_password_file, "TEMPLOG_EXPORT_INFLUX_PASSWORD",
                            "--influx-password-file", env, c.password, warnings);
        if (!why.empty()) return why;
        if (c.password.empty())
            return "--influx-user " + c.user +
                   " needs a password: --influx-password-file FILE, or "
                   "TEMPLOG_EXPORT_INFLUX_PASSWORD in the environment";
        if (!c.token.empty())
            return "an InfluxDB token and --influx-user do not go together: the token says who "
                   "it is";
        if (c.user.find(':') != std::string::npos)
            return "not an InfluxDB user name (it holds a ':'): '" + c.user + "'";
    } else if (env("TEMPLOG_EXPORT_INFLUX_PASSWORD")) {
        return "TEMPLOG_EXPORT_INFLUX_PASSWORD is set, but no --influx-user";
    }
    return "";
}

// --mqtt [mqtt://|mqtts://]HOST[:PORT] and the options that need it; why they cannot be used,
// "" when they can.
std::string parse_broker(options &o) {
    mqtt_conf &m = o.mqtt_conf;
    std::string rest = o.mqtt;
    if (rest.rfind("mqtts://", 0) == 0) {
        m.tls = true;
        rest = rest.substr(8);
    } else if (rest.rfind("mqtt://", 0) == 0) {
        rest = rest.substr(7);
    } else if (rest.find("://") != std::string::npos) {
        return "not an MQTT broker (mqtt:// or mqtts://): --mqtt " + o.mqtt;
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    m.host = rest;
    m.port = m.tls ? 8883 : 1883;
    size_t colon = rest.rfind(':');
    if (colon != std::string::npos) {
        char *end = nullptr;
        long port = strtol(rest.c_str() + colon + 1, &end, 10);
        if (colon + 1 == rest.size() || *end || port < 1 || port > 65535)
            return "not a port in --mqtt " + o.mqtt;
        m.host = rest.substr(0, colon);
        m.port = static_cast<int>(port);
    }
    if (m.host.empty()) return "no host in --mqtt " + o.mqtt;
    // Port 8883 is MQTT over TLS; so is any TLS file given.
    if (m.port == 8883 || !m.cafile.empty() || !m.capath.empty() || !m.certfile.empty() ||
        !m.keyfile.empty())
        m.tls = true;
    if (m.certfile.empty() != m.keyfile.empty())
        return "--mqtt-certfile and --mqtt-keyfile go together";
    if (!m.password_file.empty() && m.user.empty()) return "--mqtt-password-file needs --mqtt-user";
    return "";
}

// --sensor-name DEVICE:N=NAME and --limit DEVICE:N=LOW..HIGH, into the device's settings; why
// `arg` is not one, "" when it is.
std::string sensor_option(options &o, const std::string &option, const char *arg) {
    std::string device, value;
    int sensor = 0;
    std::string why = parse_sensor_option(arg, device, sensor, value);
    if (!why.empty()) return option + ": " + why;
    sensor_settings &s = o.settings[device];
    // A second one for the same sensor is a mistake either way: which should hold?
    if (option == "--limit" ? s.limit[sensor].set : !s.name[sensor].empty())
        return option + ": sensor " + std::to_string(sensor) + " of " + shown(device) +
               " given twice";
    if (option == "--limit")
        why = parse_limit(value, s.limit[sensor]);
    else
        why = sensor_name_problem(value);
    if (!why.empty()) return option + ": " + why;
    if (option == "--sensor-name") s.name[sensor] = value;
    return "";
}

// A prefix of MQTT topics: valid UTF-8 (which MQTT requires of every topic) without control
// characters (C0, DEL, C1), wildcards, '$' first (the broker's own topics) or an empty level
// at either end.
bool topic_prefix_ok(const std::string &p) {
    if (p.empty() || p.front() == '/' || p.front() == '$' || p.back() == '/') return false;
    // Each level holds only what a level of a name keeps as it is (topic_part).
    for (size_t start = 0; start <= p.size();) {
        size_t end = std::min(p.find('/', start), p.size());
        std::string_view level(p.data() + start, end - start);
        if (topic_part(level) != level) return false;
        start = end + 1;
    }
    return true;
}

bool device_name_ok(const std::string &name) {
    return name.find('/') == std::string::npos && name != "." && name != "..";
}

// A whole number from 1 to `high` into `field`; false (and `field` unchanged) when `text` is
// not one.
bool whole_number(const char *text, long high, int &field) {
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (!*text || *end || v < 1 || v > high) return false;
    field = static_cast<int>(v);
    return true;
}

// Where an option's argument goes, as it stands.
using text_field = std::string &(*)(options &);
// An option whose argument is checked as it is read: why it is refused, "" when taken.
using option_taker = std::string (*)(options &, const char *arg);
// What an option without an argument sets.
using option_flag = void (*)(options &);

// Each option once: its names, its argument, its help and where it goes. The synopsis,
// --help and getopt_long's table are made from these rows; the tests check the manual and
// the bash completion against them.
struct option_row {
    option_spec spec;
    text_field text = nullptr;    // the argument taken as it stands, or
    option_taker take = nullptr;  // checked as it is read, or
    option_flag flag = nullptr;   // set by an option without an argument
};

std::string take_listen(options &o, const char *arg) {
    if (!http_listen_ok(arg))
        return "not an address to listen on: '" + std::string(arg) + "' (ADDR:PORT or [ADDR]:PORT)";
    o.http.listen.push_back(arg);
    return "";
}
std::string take_http_timeout(options &o, const char *arg) {
    return whole_number(arg, 3600, o.http.idle_timeout_s) ? "" : "not a number for --http-timeout";
}
std::string take_http_connections(options &o, const char *arg) {
    return whole_number(arg, 10000, o.http.max_connections) ? ""
                                                            : "not a number for --http-connections";
}
std::string take_http_per_address(options &o, const char *arg) {
    return whole_number(arg, 10000, o.http.max_per_address) ? ""
                                                            : "not a number for --http-per-address";
}
std::string take_http_logins(options &o, const char *arg) {
    return whole_number(arg, 1000, o.http.logins_per_s) ? "" : "not a number for --http-logins";
}
std::string take_sensor_name(options &o, const char *arg) {
    return sensor_option(o, "--sensor-name", arg);
}
std::string take_limit(options &o, const char *arg) { return sensor_option(o, "--limit", arg); }
std::string take_state_dir(options &o, const char *arg) {
    o.state_dir = arg;
    return o.state_dir.empty() ? "--state-dir needs a folder" : "";
}

using enum option_arg;
const option_row option_rows[] = {
    {{"textfile", 0, folder, "DIR", false,
      "write DIR/templog-<device>.prom for node_exporter's textfile collector"},
     [](options &o) -> std::string & { return o.textfile; }},
    {{"mqtt", 0, word, "[mqtts://]HOST[:PORT]", false,
      "publish to an MQTT broker (port 1883 by default;\n"
      "mqtts://HOST or port 8883: TLS, port 8883 by default)"},
     [](options &o) -> std::string & { return o.mqtt; }},
    {{"topic-prefix", 0, word, "P", false,
      "MQTT topics under P/<host>/<device>/ (default: templog)"},
     [](options &o) -> std::string & { return o.mqtt_conf.prefix; }},
    {{"mqtt-user", 0, word, "NAME", false,
      "log in to the broker as NAME; the password from --mqtt-password-file\n"
      "or TEMPLOG_EXPORT_MQTT_PASSWORD"},
     [](options &o) -> std::string & { return o.mqtt_conf.user; }},
    {{"mqtt-password-file", 0, file, "FILE", false,
      "the password for --mqtt-user (its first line)"},
     [](options &o) -> std::string & { return o.mqtt_conf.password_file; }},
    {{"mqtt-cafile", 0, file, "FILE", false,
      "TLS, with the CA certificates of FILE (default: the system's)"},
     [](options &o) -> std::string & { return o.mqtt_conf.cafile; }},
    {{"mqtt-capath", 0, folder, "DIR", false, "TLS, with the CA certificates of DIR"},
     [](options &o) -> std::string & { return o.mqtt_conf.capath; }},
    {{"mqtt-certfile", 0, file, "FILE", false,
      "TLS, with the client certificate of FILE (and --mqtt-keyfile)"},
     [](options &o) -> std::string & { return o.mqtt_conf.certfile; }},
    {{"mqtt-keyfile", 0, file, "FILE", false, "the key of --mqtt-certfile"},
     [](options &o) -> std::string & { return o.mqtt_conf.keyfile; }},
    {{"ha-discovery", 0, none, nullptr, false, "publish Home Assistant discovery configs"},
     nullptr,
     nullptr,
     [](options &o) { o.mqtt_conf.ha_discovery = true; }},
    {{"influx", 0, none, nullptr, false,
      "InfluxDB line protocol on standard output (for Telegraf's execd)"},
     nullptr,
     nullptr,
     [](options &o) { o.influx = true; }},
    {{"influx-url", 0, word, "URL", false, "POST the lines to an InfluxDB write endpoint"},
     [](options &o) -> std::string & { return o.influx_url; }},
    {{"influx-user", 0, word, "NAME", false,
      "log in to InfluxDB as NAME (password: --influx-password-file, or\n"
      "TEMPLOG_EXPORT_INFLUX_PASSWORD in the environment)"},
     [](options &o) -> std::string & { return o.influx_user; }},
    {{"influx-password-file", 0, file, "FILE", false, "the password for --influx-user"},
     [](options &o) -> std::string & { return o.influx_password_file; }},
    {{"influx-token-file", 0, file, "FILE", false,
      "an InfluxDB 2 token (or TEMPLOG_EXPORT_INFLUX_TOKEN)"},
     [](options &o) -> std::string & { return o.influx_token_file; }},
    {{"device", 0, word, "NAME", false, "the device name (default: from the file name)"},
     [](options &o) -> std::string & { return o.device; }},
    {{"run-files", 0, word, "NAME", false,
      "in a folder, follow NAME's per-run files (default: --device's)"},
     [](options &o) -> std::string & { return o.run_files; }},
    {{"host", 0, word, "NAME", false,
      "this machine's name in topics and tags (default: its host name)"},
     [](options &o) -> std::string & { return o.host; }},
    {{"listen", 0, word, "ADDR:PORT", true,
      "serve the page, /metrics and the API over HTTP (127.0.0.1:19720,\n"
      "[::1]:19720); may be given more than once"},
     nullptr,
     take_listen},
    {{"web-root", 0, folder, "DIR", false, "the page's files from DIR (default: those built in)"},
     [](options &o) -> std::string & { return o.http.web_root; }},
    {{"chartjs", 0, file, "FILE", false, "Chart.js (default: " TEMPLOG_CHARTJS ")"},
     [](options &o) -> std::string & { return o.http.chartjs; }},
    {{"http-timeout", 0, word, "S", false,
      "close an HTTP connection idle for S seconds, or whose request is not\n"
      "whole S seconds after it began (default: 10)"},
     nullptr,
     take_http_timeout},
    {{"http-connections", 0, word, "N", false,
      "at most N HTTP connections, 503 beyond (default: 128)"},
     nullptr,
     take_http_connections},
    {{"http-per-address", 0, word, "N", false,
      "at most N HTTP connections from one address (default: 32)"},
     nullptr,
     take_http_per_address},
    {{"http-logins", 0, word, "N", false,
      "at most N password checks a second, 429 beyond (default: 4)"},
     nullptr,
     take_http_logins},
    {{"web-config", 0, file, "FILE", false,
      "TLS and logins for --listen, in the web configuration format of\n"
      "Prometheus' exporter toolkit; read again on SIGHUP"},
     [](options &o) -> std::string & { return o.http.web_config_path; }},
    {{"ha-prefix", 0, word, "PREFIX", false,
      "Home Assistant's discovery prefix (default: homeassistant)"},
     [](options &o) -> std::string & { return o.mqtt_conf.ha_prefix; }},
    {{"public-url", 0, word, "URL", false,
      "the page's address in Home Assistant (default: --listen's, unless\n"
      "a loopback or wildcard address)"},
     [](options &o) -> std::string & { return o.public_url; }},
    {{"sensor-name", 0, word, "DEVICE:N=NAME", true,
      "the name of sensor N (0 or 1) of DEVICE; may be repeated"},
     nullptr,
     take_sensor_name},
    {{"limit", 0, word, "DEVICE:N=LOW..HIGH", true,
      "the temperatures sensor N of DEVICE should stay within\n"
      "(either end may be left out); may be repeated"},
     nullptr,
     take_limit},
    {{"forget", 0, word, "DEVICE", false,
      "clear DEVICE's retained MQTT topics (Home Assistant removes it)"},
     [](options &o) -> std::string & { return o.forget; }},
    {{"state-dir", 0, folder, "DIR", false,
      "keep InfluxDB's positions in the logs in DIR (default under\n"
      "systemd: $STATE_DIRECTORY), so that a restart or an outage of\n"
      "InfluxDB loses no line and sends none again"},
     nullptr,
     take_state_dir},
    {{"once", 0, none, nullptr, false, "read what is there and end"},
     nullptr,
     nullptr,
     [](options &o) { o.once = true; }},
    {{"help", 'h', none, nullptr, false, "show this help"}},
    {{"version", 'V', none, nullptr, false, "show the version"}},
};

// The option's value for getopt_long: its letter, or beyond every character its row's place.
int option_value(size_t row) {
    return option_rows[row].spec.letter ? option_rows[row].spec.letter
                                        : 256 + static_cast<int>(row);
}

// getopt_long's table, made from the rows once per parse.
std::vector<option> getopt_table() {
    std::vector<option> t;
    for (size_t i = 0; i < std::size(option_rows); ++i) {
        const option_spec &s = option_rows[i].spec;
        t.push_back({s.name, s.arg ? required_argument : no_argument, nullptr, option_value(i)});
    }
    t.push_back({nullptr, 0, nullptr, 0});
    return t;
}

// "--name ARG" as the synopsis and the help show it.
std::string option_words(const option_spec &s) {
    std::string w = std::string("--") + s.name;
    if (s.arg) w += std::string(" ") + s.arg;
    return w;
}

// The help screen: the synopsis (each option in brackets, lines filled to 94 columns), the
// form of --forget, a line of purpose, and a line or more per option.
std::string help_text() {
    std::string out = "Usage: templog-export";
    const std::string indent(22, ' ');
    size_t line_start = 0;
    for (const option_row &r : option_rows) {
        const option_spec &s = r.spec;
        if (s.letter) continue;
        std::string part = "[" + option_words(s) + "]" + (s.repeats ? "..." : "");
        if (out.size() - line_start + 1 + part.size() > 94) {
            out += "\n" + indent.substr(0, indent.size() - 1);
            line_start = out.size() - indent.size() + 1;
        }
        out += " " + part;
    }
    out +=
        " LOG|FOLDER...\n"
        "       templog-export --mqtt HOST[:PORT] [broker options] [--host NAME] --forget "
        "DEVICE\n"
        "Follows templog's log files (or the newest per-run file of each device in a "
        "folder) and\n"
        "hands each data line on.\n\n";
    for (const option_row &r : option_rows) {
        const option_spec &s = r.spec;
        std::string head = "  ";
        if (s.letter) head += std::string("-") + s.letter + ", ";
        head += option_words(s);
        head +=
            head.size() + 2 <= indent.size() ? std::string(indent.size() - head.size(), ' ') : "  ";
        std::string_view help = s.help;
        for (size_t nl; (nl = help.find('\n')) != std::string_view::npos;) {
            out += head + std::string(help.substr(0, nl)) + "\n";
            head = indent;
            help.remove_prefix(nl + 1);
        }
        out += head + std::string(help) + "\n";
    }
    return out;
}
// getopt_long writes its own line for a bad option to stderr ("...: unrecognized option '--x'",
// under the name the program was run by); while the options are read, stderr is a memory
// stream, so that the line becomes part of the message. The options are read before any
// thread starts, so nothing else writes to stderr meanwhile.
struct getopt_lines {
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    FILE *saved = stderr;
    getopt_lines() {
        if (stream) stderr = stream;
        opterr = stream != nullptr;  // without a stream, the line is left out
    }
    ~getopt_lines() {
        stderr = saved;
        if (stream) fclose(stream);
        free(text);
    }
    getopt_lines(const getopt_lines &) = delete;
    getopt_lines &operator=(const getopt_lines &) = delete;
    std::string taken() {
        if (!stream || fflush(stream) != 0) return "";
        return std::string(text, size);
    }
};

}  // namespace

std::vector<option_spec> option_specs() {
    std::vector<option_spec> specs;
    for (const option_row &r : option_rows) specs.push_back(r.spec);
    return specs;
}

parsed_options parse_options(int argc, char **argv, const env_lookup &env) {
    options o;
    o.http.chartjs = TEMPLOG_CHARTJS;
    parsed_options done;
    {
        getopt_lines lines;
        optind = 0;  // getopt_long starts afresh (a parse before this one left its state)
        int c;
        const std::vector<option> longopts = getopt_table();
        while ((c = getopt_long(argc, argv, "hV", longopts.data(), nullptr)) != -1) {
            if (c == 'h') return {std::nullopt, 0, help_text(), ""};
            if (c == 'V') return {std::nullopt, 0, "templog-export " TEMPLOG_VERSION "\n", ""};
            size_t row = c >= 256 ? static_cast<size_t>(c - 256) : std::size(option_rows);
            if (row >= std::size(option_rows)) {
                done = usage_error("unknown option or missing argument");
                done.text = lines.taken() + done.text;
                return done;
            }
            const option_row &r = option_rows[row];
            if (r.text) {
                r.text(o) = optarg;
            } else if (r.take) {
                if (std::string why = r.take(o, optarg); !why.empty()) return usage_error(why);
            } else if (r.flag) {
                r.flag(o);
            }
        }
    }
    if (!o.mqtt.empty())
        if (std::string why = parse_broker(o); !why.empty()) return usage_error(why);
    if (!topic_prefix_ok(o.mqtt_conf.prefix))
        return usage_error("not a usable MQTT topic prefix: '" + shown(o.mqtt_conf.prefix) + "'");
    if (o.mqtt_conf.ha_discovery && o.mqtt.empty())
        return usage_error("--ha-discovery needs --mqtt");
    if (!topic_prefix_ok(o.mqtt_conf.ha_prefix))
        return usage_error("not a usable Home Assistant discovery prefix: '" +
                           shown(o.mqtt_conf.ha_prefix) + "'");
    if (!o.public_url.empty() &&
        ((o.public_url.rfind("http://", 0) != 0 && o.public_url.rfind("https://", 0) != 0) ||
         o.public_url.find_first_of(" \t\r\n\"") != std::string::npos))
        return usage_error("not an http:// or https:// address: --public-url '" + o.public_url +
                           "'");
    if (o.mqtt.empty() && (!o.mqtt_conf.user.empty() || !o.mqtt_conf.password_file.empty() ||
                           !o.mqtt_conf.cafile.empty() || !o.mqtt_conf.capath.empty() ||
                           !o.mqtt_conf.certfile.empty() || !o.mqtt_conf.keyfile.empty()))
        return usage_error("the --mqtt-* options need --mqtt");
    for (const std::string *name : {&o.device, &o.run_files})
        if (!name->empty() && !device_name_ok(*name))
            return usage_error("not a device name: '" + *name + "'");
    if (o.host.empty()) {
        char name[256] = "";
        gethostname(name, sizeof name - 1);
        o.host = name;
    }
    if (o.host.empty() || o.host.find_first_of("/+#") != std::string::npos)
        return usage_error("not a usable host name: '" + o.host + "'");
    o.mqtt_conf.machine = o.host;
    o.mqtt_conf.sw_version = TEMPLOG_VERSION;
    o.mqtt_conf.support_url = TEMPLOG_SUPPORT_URL;
    o.mqtt_conf.settings = o.settings;
    o.http.version = TEMPLOG_VERSION;
    if (!o.forget.empty()) {
        if (o.mqtt.empty()) return usage_error("--forget needs --mqtt");
        if (optind < argc) return usage_error("--forget follows no log file or folder");
        done.opt = std::move(o);
        return done;
    }
    if (std::string why = influx_options(o, env, done.warnings); !why.empty())
        return usage_error(why);
    if (o.textfile.empty() && o.mqtt.empty() && !o.influx && o.influx_url.empty() &&
        o.http.listen.empty())
        return usage_error(
            "nothing to export to: give --textfile, --mqtt, --influx, --influx-url or --listen");
    if (o.once && !o.http.listen.empty())
        return usage_error("--listen serves while it follows: not with --once");
    if (!o.http.web_config_path.empty()) {
        if (o.http.listen.empty()) return usage_error("--web-config needs --listen");
        std::string why = web_config_read(o.http.web_config_path, o.http.web);
        // Its own form: the reason names the file, the key and the problem.
        if (!why.empty())
            return {std::nullopt, 2, "templog-export: --web-config " + why + "\n", ""};
        for (const auto &note : o.http.web.notes)
            done.warnings += "templog-export: --web-config " + shown(o.http.web_config_path) +
                             ": " + note + "\n";
    }
    o.mqtt_conf.configuration_url =
        ha_configuration_url(o.public_url, o.http.listen, o.http.web.tls);
    // systemd's StateDirectory= (several folders: the first one).
    if (const char *sd = env("STATE_DIRECTORY"); o.state_dir.empty() && sd && *sd)
        o.state_dir = std::string(sd).substr(0, std::string(sd).find(':'));
    if (!o.state_dir.empty()) {
        struct stat st;
        if (stat(o.state_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return usage_error("not a folder for the positions: " + o.state_dir);
    }
    if (optind >= argc) return usage_error("no log file or folder to follow");
    for (int i = optind; i < argc; ++i) {
        struct stat st;
        bool folder = stat(argv[i], &st) == 0 && S_ISDIR(st.st_mode);
        std::string path = argv[i];
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        o.inputs.push_back({path, folder});
    }
    o.http.inputs = o.inputs;
    o.http.device = o.device;
    o.http.run_files = o.run_files;
    o.http.host = o.host;
    done.opt = std::move(o);
    return done;
}

}  // namespace tx
