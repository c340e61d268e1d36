// templog-export's command line: argv and the environment turned into the checked options, or
// into the message and the exit status the run ends with. Nothing here prints or exits, so
// that the tests run the parser in their own process, as often as they like; and the one
// reader of secrets (files or the environment) that the InfluxDB and MQTT sinks share.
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

constexpr const char *usage =
    "Usage: templog-export [--textfile DIR] [--mqtt [mqtts://]HOST[:PORT]] [--topic-prefix P]\n"
    "                      [--mqtt-user NAME] [--mqtt-password-file FILE]\n"
    "                      [--mqtt-cafile FILE] [--mqtt-capath DIR]\n"
    "                      [--mqtt-certfile FILE --mqtt-keyfile FILE]\n"
    "                      [--ha-discovery] [--influx] [--influx-url URL] [--influx-user NAME]\n"
    "                      [--influx-password-file FILE] [--influx-token-file FILE]\n"
    "                      [--device NAME] [--run-files NAME] [--host NAME]\n"
    "                      [--listen ADDR:PORT]... [--web-root DIR] [--chartjs FILE]\n"
    "                      [--http-timeout S] [--http-connections N] [--http-per-address N]\n"
    "                      [--web-config FILE]\n"
    "                      [--ha-prefix PREFIX] [--public-url URL]\n"
    "                      [--sensor-name DEVICE:N=NAME]... [--limit DEVICE:N=LOW..HIGH]...\n"
    "                      [--state-dir DIR]\n"
    "                      [--once] LOG|FOLDER...\n"
    "       templog-export --mqtt HOST[:PORT] [broker options] [--host NAME] --forget DEVICE\n"
    "Follows templog's log files (or the newest per-run file of each device in a folder) and\n"
    "hands each data line on.\n"
    "\n"
    "  --textfile DIR      write DIR/templog-<device>.prom for node_exporter's textfile collector\n"
    "  --mqtt HOST[:PORT]  publish to an MQTT broker (port 1883 by default; mqtts://HOST or\n"
    "                      port 8883: TLS, port 8883 by default)\n"
    "  --topic-prefix P    MQTT topics under P/<host>/<device>/ (default: templog)\n"
    "  --mqtt-user NAME    log in to the broker as NAME; the password from\n"
    "  --mqtt-password-file FILE  (its first line), or TEMPLOG_EXPORT_MQTT_PASSWORD\n"
    "  --mqtt-cafile FILE  TLS, with the CA certificates of FILE (default: the system's)\n"
    "  --mqtt-capath DIR   TLS, with the CA certificates of DIR\n"
    "  --mqtt-certfile FILE, --mqtt-keyfile FILE  TLS, with a client certificate and key\n"
    "  --ha-discovery      publish Home Assistant discovery configs\n"
    "  --influx            InfluxDB line protocol on standard output (for Telegraf's execd)\n"
    "  --influx-url URL    POST the lines to an InfluxDB write endpoint\n"
    "  --influx-user NAME  log in to InfluxDB as NAME (password: --influx-password-file, or\n"
    "                      TEMPLOG_EXPORT_INFLUX_PASSWORD in the environment)\n"
    "  --influx-password-file FILE  the password for --influx-user\n"
    "  --influx-token-file FILE     an InfluxDB 2 token (or TEMPLOG_EXPORT_INFLUX_TOKEN)\n"
    "  --device NAME       the device name (default: from the file name)\n"
    "  --run-files NAME    in a folder, follow NAME's per-run files (default: --device's)\n"
    "  --host NAME         this machine's name in topics and tags (default: its host name)\n"
    "  --listen ADDR:PORT  serve the page, /metrics and the API over HTTP (127.0.0.1:19720,\n"
    "                      [::1]:19720); may be given more than once\n"
    "  --web-root DIR      the page's files from DIR (default: those built in)\n"
    "  --chartjs FILE      Chart.js (default: " TEMPLOG_CHARTJS ")\n"
    "  --http-timeout S    close an HTTP connection idle for S seconds, or whose request is not\n"
    "                      whole S seconds after it began (default: 10)\n"
    "  --http-connections N  at most N HTTP connections, 503 beyond (default: 128)\n"
    "  --http-per-address N  at most N HTTP connections from one address (default: 32)\n"
    "  --web-config FILE   TLS and logins for --listen, in the web configuration format of\n"
    "                      Prometheus' exporter toolkit; read again on SIGHUP\n"
    "  --ha-prefix PREFIX  Home Assistant's discovery prefix (default: homeassistant)\n"
    "  --public-url URL    the page's address in Home Assistant (default: --listen's, unless\n"
    "                      a loopback or wildcard address)\n"
    "  --sensor-name DEVICE:N=NAME  the name of sensor N (0 or 1) of DEVICE; may be repeated\n"
    "  --limit DEVICE:N=LOW..HIGH   the temperatures sensor N of DEVICE should stay within\n"
    "                      (either end may be left out); may be repeated\n"
    "  --forget DEVICE     clear DEVICE's retained MQTT topics (Home Assistant removes it)\n"
    "  --state-dir DIR     keep InfluxDB's positions in the logs in DIR (default under\n"
    "                      systemd: $STATE_DIRECTORY), so that a restart or an outage of\n"
    "                      InfluxDB loses no line and sends none again\n"
    "  --once              read what is there and end\n"
    "  -h, --help          show this help\n"
    "  -V, --version       show the version\n";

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
    if (p.empty() || valid_utf8(p) != p) return false;
    for (size_t i = 0; i < p.size(); ++i) {
        auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == 0x7f) return false;
        if (c == 0xc2 && i + 1 < p.size() && static_cast<unsigned char>(p[i + 1]) < 0xa0)
            return false;  // U+0080..U+009F
    }
    return p.find_first_of("+#") == std::string::npos && p.front() != '/' && p.front() != '$' &&
           p.back() != '/';
}

bool device_name_ok(const std::string &name) {
    return name.find('/') == std::string::npos && name != "." && name != "..";
}

enum {
    o_textfile = 256,
    o_mqtt,
    o_prefix,
    o_ha,
    o_influx,
    o_influx_url,
    o_device,
    o_host,
    o_once,
    o_listen,
    o_web_root,
    o_chartjs,
    o_http_timeout,
    o_http_connections
};
enum { o_influx_user = 512, o_influx_password_file, o_influx_token_file, o_run_files };
enum {
    o_mqtt_user = 768,
    o_mqtt_password_file,
    o_mqtt_cafile,
    o_mqtt_capath,
    o_mqtt_certfile,
    o_mqtt_keyfile
};
enum { o_http_per_address = 2048 };
enum { o_web_config = 1792 };
enum { o_ha_prefix = 1024, o_public_url, o_forget, o_sensor_name, o_limit };
enum { o_state_dir = 2304 };

constexpr option longopts[] = {
    {"textfile", required_argument, nullptr, o_textfile},
    {"mqtt", required_argument, nullptr, o_mqtt},
    {"topic-prefix", required_argument, nullptr, o_prefix},
    {"ha-discovery", no_argument, nullptr, o_ha},
    {"influx", no_argument, nullptr, o_influx},
    {"influx-url", required_argument, nullptr, o_influx_url},
    {"influx-user", required_argument, nullptr, o_influx_user},
    {"influx-password-file", required_argument, nullptr, o_influx_password_file},
    {"influx-token-file", required_argument, nullptr, o_influx_token_file},
    {"run-files", required_argument, nullptr, o_run_files},
    {"device", required_argument, nullptr, o_device},
    {"host", required_argument, nullptr, o_host},
    {"once", no_argument, nullptr, o_once},
    {"listen", required_argument, nullptr, o_listen},
    {"web-root", required_argument, nullptr, o_web_root},
    {"chartjs", required_argument, nullptr, o_chartjs},
    {"http-timeout", required_argument, nullptr, o_http_timeout},
    {"http-connections", required_argument, nullptr, o_http_connections},
    {"mqtt-user", required_argument, nullptr, o_mqtt_user},
    {"mqtt-password-file", required_argument, nullptr, o_mqtt_password_file},
    {"mqtt-cafile", required_argument, nullptr, o_mqtt_cafile},
    {"mqtt-capath", required_argument, nullptr, o_mqtt_capath},
    {"mqtt-certfile", required_argument, nullptr, o_mqtt_certfile},
    {"mqtt-keyfile", required_argument, nullptr, o_mqtt_keyfile},
    {"http-per-address", required_argument, nullptr, o_http_per_address},
    {"web-config", required_argument, nullptr, o_web_config},
    {"ha-prefix", required_argument, nullptr, o_ha_prefix},
    {"public-url", required_argument, nullptr, o_public_url},
    {"forget", required_argument, nullptr, o_forget},
    {"sensor-name", required_argument, nullptr, o_sensor_name},
    {"limit", required_argument, nullptr, o_limit},
    {"state-dir", required_argument, nullptr, o_state_dir},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The name of the long option whose getopt_long value is `val`.
const char *longopts_name(int val) {
    for (const option &o : longopts)
        if (o.val == val) return o.name;
    return "";
}

// The HTTP server's limits: each a whole number from 1 to its highest.
struct http_limit {
    int val;
    long high;
    int http_conf::*field;
};
constexpr http_limit http_limits[] = {
    {o_http_timeout, 3600, &http_conf::idle_timeout_s},
    {o_http_connections, 10000, &http_conf::max_connections},
    {o_http_per_address, 10000, &http_conf::max_per_address},
};

// The argument `text` of the limit option `val` into `http`; false (and `http` unchanged)
// when it is not a whole number within the limit's range.
bool http_number(http_conf &http, int val, const char *text) {
    for (const http_limit &l : http_limits) {
        if (l.val != val) continue;
        char *end = nullptr;
        long v = strtol(text, &end, 10);
        if (!*text || *end || v < 1 || v > l.high) return false;
        http.*l.field = static_cast<int>(v);
    }
    return true;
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

secret read_secret(const secret_source &source, const env_lookup &env) {
    secret s;
    std::string named = source.what + " " + source.path;  // the file as messages name it
    if (source.path.empty()) {
        const char *v = env(source.env);
        if (!v) return s;
        s.found = true;
        s.value = v;
    } else {
        int fd = open(source.path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            s.error = "cannot read the " + named + ": " + strerror(errno);
            if (fd >= 0) close(fd);
            return s;
        }
        if (st.st_mode & S_IROTH)
            s.warning = "the " + named + " can be read by every user (chmod 0600 or 0640)";
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0 && s.value.size() < 65536)
            s.value.append(buf, static_cast<size_t>(n));
        close(fd);
        s.found = true;
        if (source.form == secret_form::first_line) {
            // A file written with echo ends in a newline.
            s.value = s.value.substr(0, s.value.find_first_of("\r\n"));
            return s;
        }
        while (!s.value.empty() && (s.value.back() == '\n' || s.value.back() == '\r'))
            s.value.pop_back();
        if (s.value.empty()) {
            s.error = "the " + named + " is empty";
            return s;
        }
    }
    if (source.form == secret_form::one_line)
        for (unsigned char c : s.value)
            if (c < 0x20 || c == 0x7f) {
                s.error = "the " + (source.path.empty() ? std::string(source.env) : named) +
                          " holds a control character (a line break?)";
                break;
            }
    if (!s.error.empty()) s.value.clear();
    return s;
}

parsed_options parse_options(int argc, char **argv, const env_lookup &env) {
    options o;
    o.http.chartjs = TEMPLOG_CHARTJS;
    // Where the argument of each option that is taken as it stands goes.
    const std::pair<int, std::string *> text_fields[] = {
        {o_textfile, &o.textfile},
        {o_mqtt, &o.mqtt},
        {o_prefix, &o.mqtt_conf.prefix},
        {o_influx_url, &o.influx_url},
        {o_influx_user, &o.influx_user},
        {o_influx_password_file, &o.influx_password_file},
        {o_influx_token_file, &o.influx_token_file},
        {o_run_files, &o.run_files},
        {o_device, &o.device},
        {o_host, &o.host},
        {o_web_root, &o.http.web_root},
        {o_chartjs, &o.http.chartjs},
        {o_mqtt_user, &o.mqtt_conf.user},
        {o_mqtt_password_file, &o.mqtt_conf.password_file},
        {o_mqtt_cafile, &o.mqtt_conf.cafile},
        {o_mqtt_capath, &o.mqtt_conf.capath},
        {o_mqtt_certfile, &o.mqtt_conf.certfile},
        {o_mqtt_keyfile, &o.mqtt_conf.keyfile},
        {o_web_config, &o.http.web_config_path},
        {o_ha_prefix, &o.mqtt_conf.ha_prefix},
        {o_public_url, &o.public_url},
        {o_forget, &o.forget},
    };
    parsed_options done;
    {
        getopt_lines lines;
        optind = 0;  // getopt_long starts afresh (a parse before this one left its state)
        int c;
        while ((c = getopt_long(argc, argv, "hV", longopts, nullptr)) != -1) {
            auto text = std::find_if(std::begin(text_fields), std::end(text_fields),
                                     [c](const auto &f) { return f.first == c; });
            if (text != std::end(text_fields)) {
                *text->second = optarg;
                continue;
            }
            switch (c) {
                case o_ha:
                    o.mqtt_conf.ha_discovery = true;
                    break;
                case o_influx:
                    o.influx = true;
                    break;
                case o_once:
                    o.once = true;
                    break;
                case o_listen:
                    if (!http_listen_ok(optarg))
                        return usage_error("not an address to listen on: '" + std::string(optarg) +
                                           "' (ADDR:PORT or [ADDR]:PORT)");
                    o.http.listen.push_back(optarg);
                    break;
                case o_http_timeout:
                case o_http_connections:
                case o_http_per_address:
                    if (!http_number(o.http, c, optarg))
                        return usage_error("not a number for --" + std::string(longopts_name(c)));
                    break;
                case o_sensor_name:
                case o_limit:
                    if (std::string why =
                            sensor_option(o, c == o_limit ? "--limit" : "--sensor-name", optarg);
                        !why.empty())
                        return usage_error(why);
                    break;
                case o_state_dir:
                    o.state_dir = optarg;
                    if (o.state_dir.empty()) return usage_error("--state-dir needs a folder");
                    break;
                case 'h':
                    return {std::nullopt, 0, usage, ""};
                case 'V':
                    return {std::nullopt, 0, "templog-export " TEMPLOG_VERSION "\n", ""};
                default:
                    done = usage_error("unknown option or missing argument");
                    done.text = lines.taken() + done.text;
                    return done;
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
