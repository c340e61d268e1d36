// templog-export: follows templog's log files and hands each data line on to node_exporter's
// textfile collector, an MQTT broker and InfluxDB. templog itself keeps no network access.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "export.h"

#ifndef TEMPLOG_VERSION
#define TEMPLOG_VERSION "0"
#endif
// Where Home Assistant's device page links to for support (its discovery "origin"); none when
// empty.
#ifndef TEMPLOG_SUPPORT_URL
#define TEMPLOG_SUPPORT_URL ""
#endif

namespace {

struct options {
    std::string textfile;
    std::string mqtt;
    tx::mqtt_conf mqtt_conf;
    bool influx = false;
    std::string influx_url;
    // Credentials for InfluxDB, from files or the environment (never the command line).
    std::string influx_user, influx_password_file, influx_token_file;
    tx::influx_conf influx_conf;
    std::string device;
    // In a folder, the device whose per-run files are followed when --device is to name it
    // otherwise (the service's wrapper: the instance's files, the user's name).
    std::string run_files;
    // This machine's name in what leaves it (MQTT topics and ids, InfluxDB's host tag), so
    // that two hosts with a ttyUSB0 each stay apart on one broker or database.
    std::string host;
    bool once = false;
    // Where the InfluxDB sink keeps its positions: --state-dir, else systemd's
    // $STATE_DIRECTORY; none when empty.
    std::string state_dir;
    std::vector<tx::input> inputs;
    tx::http_conf http;
    // Names and limits of sensors (--sensor-name, --limit), by device.
    tx::settings_table settings;
    std::string public_url;
    std::string forget;  // --forget DEVICE: clear its retained MQTT topics and end
};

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

volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t reload_requested = 0;

void on_signal(int) { stop_requested = 1; }
void on_reload(int) { reload_requested = 1; }

[[noreturn]] void usage_error(const char *fmt, const char *arg = "") {
    fprintf(stderr, "templog-export: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\nTry 'templog-export --help'.\n");
    exit(2);
}

int http_number(const char *text, long low, long high, const char *option) {
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (!*text || *end || v < low || v > high) usage_error("not a number for %s", option);
    return static_cast<int>(v);
}

// A secret from the file `path` (its one line; a final newline is not part of it) or, without
// a file, from the environment variable `env`; "" when neither gives one.
std::string secret(const std::string &path, const char *env, const char *what) {
    std::string text;
    if (!path.empty()) {
        FILE *f = fopen(path.c_str(), "re");
        if (!f)
            usage_error("cannot read the %s",
                        (what + (" " + path + ": ") + strerror(errno)).c_str());
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 65536) text.append(buf, n);
        fclose(f);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.empty()) usage_error("the %s is empty", (what + (" " + path)).c_str());
    } else if (const char *v = getenv(env)) {
        text = v;
    }
    // The value goes into a header: a line break in it would end the header.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            usage_error("the %s holds a control character (a line break?)",
                        (path.empty() ? std::string(env) : what + (" " + path)).c_str());
    return text;
}

// Checks --influx-url and its credentials, and puts them together for the sink.
void influx_options(options &o) {
    bool credentials =
        !o.influx_user.empty() || !o.influx_password_file.empty() || !o.influx_token_file.empty();
    if (o.influx_url.empty()) {
        if (credentials)
            usage_error(
                "--influx-user, --influx-password-file and --influx-token-file need --influx-url");
        return;
    }
    tx::influx_conf &c = o.influx_conf;
    c.url = o.influx_url;
    std::string why = tx::influx_url_problem(o.influx_url, c.precision);
    if (!why.empty()) usage_error("%s", why.c_str());
    if (!o.influx_password_file.empty() && o.influx_user.empty())
        usage_error("--influx-password-file needs --influx-user");
    c.token = secret(o.influx_token_file, "TEMPLOG_EXPORT_INFLUX_TOKEN", "--influx-token-file");
    if (!o.influx_user.empty()) {
        c.user = o.influx_user;
        c.password = secret(o.influx_password_file, "TEMPLOG_EXPORT_INFLUX_PASSWORD",
                            "--influx-password-file");
        if (c.password.empty())
            usage_error(
                "--influx-user %s needs a password: --influx-password-file FILE, or "
                "TEMPLOG_EXPORT_INFLUX_PASSWORD in the environment",
                c.user.c_str());
        if (!c.token.empty())
            usage_error("%s",
                        "an InfluxDB token and --influx-user do not go together: the "
                        "token says who it is");
        if (c.user.find(':') != std::string::npos)
            usage_error("not an InfluxDB user name (it holds a ':'): '%s'", c.user.c_str());
    } else if (getenv("TEMPLOG_EXPORT_INFLUX_PASSWORD")) {
        usage_error("%s", "TEMPLOG_EXPORT_INFLUX_PASSWORD is set, but no --influx-user");
    }
    // Nothing that this process starts needs them.
    unsetenv("TEMPLOG_EXPORT_INFLUX_PASSWORD");
    unsetenv("TEMPLOG_EXPORT_INFLUX_TOKEN");
}

// --mqtt [mqtt://|mqtts://]HOST[:PORT] and the options that need it.
void parse_broker(options &o) {
    tx::mqtt_conf &m = o.mqtt_conf;
    std::string rest = o.mqtt;
    if (rest.rfind("mqtts://", 0) == 0) {
        m.tls = true;
        rest = rest.substr(8);
    } else if (rest.rfind("mqtt://", 0) == 0) {
        rest = rest.substr(7);
    } else if (rest.find("://") != std::string::npos) {
        usage_error("not an MQTT broker (mqtt:// or mqtts://): --mqtt %s", o.mqtt.c_str());
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    m.host = rest;
    m.port = m.tls ? 8883 : 1883;
    size_t colon = rest.rfind(':');
    if (colon != std::string::npos) {
        char *end = nullptr;
        long port = strtol(rest.c_str() + colon + 1, &end, 10);
        if (colon + 1 == rest.size() || *end || port < 1 || port > 65535)
            usage_error("not a port in --mqtt %s", o.mqtt.c_str());
        m.host = rest.substr(0, colon);
        m.port = static_cast<int>(port);
    }
    if (m.host.empty()) usage_error("no host in --mqtt %s", o.mqtt.c_str());
    // Port 8883 is MQTT over TLS; so is any TLS file given.
    if (m.port == 8883 || !m.cafile.empty() || !m.capath.empty() || !m.certfile.empty() ||
        !m.keyfile.empty())
        m.tls = true;
    if (m.certfile.empty() != m.keyfile.empty())
        usage_error("--mqtt-certfile and --mqtt-keyfile go together");
    if (!m.password_file.empty() && m.user.empty())
        usage_error("--mqtt-password-file needs --mqtt-user");
}

// --sensor-name DEVICE:N=NAME and --limit DEVICE:N=LOW..HIGH, into the device's settings.
void sensor_option(options &o, const char *option, const char *arg) {
    std::string device, value;
    int sensor = 0;
    std::string why = tx::parse_sensor_option(arg, device, sensor, value);
    tx::sensor_settings &s = o.settings[device];
    if (why.empty() && std::string(option) == "--limit")
        why = tx::parse_limit(value, s.limit[sensor]);
    else if (why.empty())
        why = tx::sensor_name_problem(value);
    if (!why.empty()) usage_error("%s", (std::string(option) + ": " + why).c_str());
    if (std::string(option) == "--sensor-name") s.name[sensor] = value;
}

options parse_options(int argc, char **argv) {
    enum { o_textfile = 256, o_mqtt, o_prefix, o_ha, o_influx, o_influx_url, o_device, o_host,
           o_once, o_listen, o_web_root, o_chartjs, o_http_timeout, o_http_connections };
    enum { o_influx_user = 512, o_influx_password_file, o_influx_token_file, o_run_files };
    enum { o_mqtt_user = 768, o_mqtt_password_file, o_mqtt_cafile, o_mqtt_capath, o_mqtt_certfile,
           o_mqtt_keyfile };
    enum { o_http_per_address = 2048 };
    enum { o_web_config = 1792 };
    enum { o_ha_prefix = 1024, o_public_url, o_forget, o_sensor_name, o_limit };
    enum { o_state_dir = 2304 };
    static const option longopts[] = {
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
    options o;
    o.http.chartjs = TEMPLOG_CHARTJS;
    int c;
    while ((c = getopt_long(argc, argv, "hV", longopts, nullptr)) != -1) {
        switch (c) {
            case o_textfile:
                o.textfile = optarg;
                break;
            case o_mqtt:
                o.mqtt = optarg;
                break;
            case o_prefix:
                o.mqtt_conf.prefix = optarg;
                break;
            case o_ha:
                o.mqtt_conf.ha_discovery = true;
                break;
            case o_influx:
                o.influx = true;
                break;
            case o_influx_url:
                o.influx_url = optarg;
                break;
            case o_influx_user:
                o.influx_user = optarg;
                break;
            case o_influx_password_file:
                o.influx_password_file = optarg;
                break;
            case o_influx_token_file:
                o.influx_token_file = optarg;
                break;
            case o_run_files:
                o.run_files = optarg;
                break;
            case o_device:
                o.device = optarg;
                break;
            case o_host:
                o.host = optarg;
                break;
            case o_once:
                o.once = true;
                break;
            case o_listen:
                if (!tx::http_listen_ok(optarg))
                    usage_error("not an address to listen on: '%s' (ADDR:PORT or [ADDR]:PORT)",
                                optarg);
                o.http.listen.push_back(optarg);
                break;
            case o_web_root:
                o.http.web_root = optarg;
                break;
            case o_chartjs:
                o.http.chartjs = optarg;
                break;
            case o_http_timeout:
                o.http.idle_timeout_s = http_number(optarg, 1, 3600, "--http-timeout");
                break;
            case o_http_connections:
                o.http.max_connections = http_number(optarg, 1, 10000, "--http-connections");
                break;
            case o_http_per_address:
                o.http.max_per_address = http_number(optarg, 1, 10000, "--http-per-address");
                break;
            case o_mqtt_user:
                o.mqtt_conf.user = optarg;
                break;
            case o_mqtt_password_file:
                o.mqtt_conf.password_file = optarg;
                break;
            case o_mqtt_cafile:
                o.mqtt_conf.cafile = optarg;
                break;
            case o_mqtt_capath:
                o.mqtt_conf.capath = optarg;
                break;
            case o_mqtt_certfile:
                o.mqtt_conf.certfile = optarg;
                break;
            case o_mqtt_keyfile:
                o.mqtt_conf.keyfile = optarg;
                break;
            case o_web_config:
                o.http.web_config_path = optarg;
                break;
            case o_ha_prefix:
                o.mqtt_conf.ha_prefix = optarg;
                break;
            case o_public_url:
                o.public_url = optarg;
                break;
            case o_forget:
                o.forget = optarg;
                break;
            case o_sensor_name:
            case o_limit:
                sensor_option(o, c == o_limit ? "--limit" : "--sensor-name", optarg);
                break;
            case o_state_dir:
                o.state_dir = optarg;
                if (o.state_dir.empty()) usage_error("--state-dir needs a folder");
                break;
            case 'h':
                fputs(usage, stdout);
                exit(0);
            case 'V':
                printf("templog-export %s\n", TEMPLOG_VERSION);
                exit(0);
            default:
                usage_error("unknown option or missing argument");
        }
    }
    if (!o.mqtt.empty()) parse_broker(o);
    const std::string &p = o.mqtt_conf.prefix;
    if (p.empty() || p.find_first_of("+#") != std::string::npos || p.front() == '/' ||
        p.front() == '$' || p.back() == '/')
        usage_error("not a usable MQTT topic prefix: '%s'", p.c_str());
    if (o.mqtt_conf.ha_discovery && o.mqtt.empty()) usage_error("--ha-discovery needs --mqtt");
    const std::string &hp = o.mqtt_conf.ha_prefix;
    if (hp.empty() || hp.find_first_of("+#") != std::string::npos || hp.front() == '/' ||
        hp.front() == '$' || hp.back() == '/')
        usage_error("not a usable Home Assistant discovery prefix: '%s'", hp.c_str());
    if (!o.public_url.empty() &&
        ((o.public_url.rfind("http://", 0) != 0 && o.public_url.rfind("https://", 0) != 0) ||
         o.public_url.find_first_of(" \t\r\n\"") != std::string::npos))
        usage_error("not an http:// or https:// address: --public-url '%s'",
                    o.public_url.c_str());
    if (o.mqtt.empty() && (!o.mqtt_conf.user.empty() || !o.mqtt_conf.password_file.empty() ||
                           !o.mqtt_conf.cafile.empty() || !o.mqtt_conf.capath.empty() ||
                           !o.mqtt_conf.certfile.empty() || !o.mqtt_conf.keyfile.empty()))
        usage_error("the --mqtt-* options need --mqtt");
    if (!o.device.empty() &&
        (o.device.find('/') != std::string::npos || o.device == "." || o.device == ".."))
        usage_error("not a device name: '%s'", o.device.c_str());
    if (!o.run_files.empty() && (o.run_files.find('/') != std::string::npos ||
                                 o.run_files == "." || o.run_files == ".."))
        usage_error("not a device name: '%s'", o.run_files.c_str());
    if (o.host.empty()) {
        char name[256] = "";
        gethostname(name, sizeof name - 1);
        o.host = name;
    }
    if (o.host.empty() || o.host.find_first_of("/+#") != std::string::npos)
        usage_error("not a usable host name: '%s'", o.host.c_str());
    o.mqtt_conf.machine = o.host;
    o.mqtt_conf.sw_version = TEMPLOG_VERSION;
    o.mqtt_conf.support_url = TEMPLOG_SUPPORT_URL;
    o.mqtt_conf.settings = o.settings;
    o.http.version = TEMPLOG_VERSION;
    if (!o.forget.empty()) {
        if (o.mqtt.empty()) usage_error("--forget needs --mqtt");
        if (optind < argc) usage_error("--forget follows no log file or folder");
        return o;
    }
    influx_options(o);
    if (o.textfile.empty() && o.mqtt.empty() && !o.influx && o.influx_url.empty() &&
        o.http.listen.empty())
        usage_error(
            "nothing to export to: give --textfile, --mqtt, --influx, --influx-url or --listen");
    if (o.once && !o.http.listen.empty())
        usage_error("--listen serves while it follows: not with --once");
    if (!o.http.web_config_path.empty()) {
        if (o.http.listen.empty()) usage_error("--web-config needs --listen");
        std::string why = tx::web_config_read(o.http.web_config_path, o.http.web);
        if (!why.empty()) {
            fprintf(stderr, "templog-export: --web-config %s\n", why.c_str());
            exit(2);
        }
    }
    o.mqtt_conf.configuration_url =
        tx::ha_configuration_url(o.public_url, o.http.listen, o.http.web.tls);
    // systemd's StateDirectory= (several folders: the first one).
    if (const char *sd = getenv("STATE_DIRECTORY"); o.state_dir.empty() && sd && *sd)
        o.state_dir = std::string(sd).substr(0, std::string(sd).find(':'));
    if (!o.state_dir.empty()) {
        struct stat st;
        if (stat(o.state_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            usage_error("not a folder for the positions: %s", o.state_dir.c_str());
    }
    if (optind >= argc) usage_error("no log file or folder to follow");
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
    return o;
}

// Keeps each device's state from the lines, and hands the changes to the sinks once per
// read burst; drives the one loop.
struct exporter : tx::line_handler {
    const options &opt;
    std::map<std::string, tx::device_state> devices;
    std::set<std::string> changed;
    std::set<std::string> warned;  // devices whose current file had a skipped line reported
    tx::export_counters counters;
    tx::sink_list sinks;  // made once, from the options (make_sinks)
    const sigset_t &unblocked;
    bool following = false;  // the follower's inotify descriptor is in the poll

    exporter(const options &o, const sigset_t &u) : opt(o), unblocked(u) {
        counters.sinks = &sinks;
    }

    tx::device_state &device(const std::string &file_device) {
        // --run-files picks the files, --device names them.
        const std::string &name =
            opt.run_files.empty() || opt.device.empty() ? file_device : opt.device;
        tx::device_state &d = devices[name];
        if (d.name.empty()) {
            auto s = opt.settings.find(name);
            if (s != opt.settings.end()) d.settings = s->second;
        }
        d.name = name;
        changed.insert(name);
        return d;
    }

    void count_skipped(tx::device_state &d, const char *why) {
        ++d.skipped;
        ++counters.lines_skipped;
        if (warned.insert(d.name).second)
            fprintf(stderr,
                    "templog-export: %s: skipped %s (counted in "
                    "templog_skipped_lines_total)\n",
                    tx::shown(d.name).c_str(), why);
    }

    void line(const std::string &name, std::string_view text) override {
        tx::device_state &d = device(name);
        ++counters.lines_read;
        tx::reading r;
        switch (tx::parse_line(text, r)) {
            case tx::line_kind::data:
                d.last = std::move(r);
                d.have_reading = true;
                d.period.add(d.last.time);
                if (d.run_start < 0) d.run_start = d.last.time;
                for (auto &s : sinks) s->reading(d);
                break;
            case tx::line_kind::notice:
                d.run_ended = true;
                break;
            case tx::line_kind::blank:
                break;
            case tx::line_kind::skipped:
                count_skipped(d, "a line that is not a data line");
                break;
        }
    }

    void skipped(const std::string &name) override {
        ++counters.lines_read;
        count_skipped(device(name), "an over-long or unfinished line");
    }

    void new_run(const std::string &name, const std::string &path) override {
        tx::device_state &d = device(name);
        d.run_ended = false;
        d.period.reset();
        d.run_path = path;
        d.run_start = -1;
        d.lock_seen = false;
        d.logger_stopped = false;
        warned.erase(d.name);
        for (auto &s : sinks) s->new_run(d, path);
        fprintf(stderr, "templog-export: %s: following %s\n", tx::shown(d.name).c_str(),
                tx::shown(path).c_str());
    }

    void burst_end() override { flush(); }

    void flush() {
        tx::notify_service();  // a long back-off is read in bursts: the watchdog is fed here too
        std::vector<const tx::device_state *> ds;
        ds.reserve(changed.size());
        for (const auto &name : changed) ds.push_back(&devices[name]);
        changed.clear();
        for (auto &s : sinks) s->flush(ds);
    }

    // systemd's status line: "following 3 devices, MQTT connected".
    std::string status_text() const {
        size_t n = devices.size();
        std::string text = n == 0 ? "waiting for a log"
                                  : "following " + std::to_string(n) +
                                        (n == 1 ? " device" : " devices");
        for (const auto &s : sinks)
            if (std::string st = s->status(); !st.empty()) text += ", " + st;
        return text;
    }

    // One wait (ppoll, SIGTERM and SIGINT let through only inside it) for inotify, every
    // sink's descriptors and timers, and systemd's watchdog; handles what came. `deadline`
    // (monotonic) bounds the wait, and so does a second with `tick`.
    void pass(double deadline, bool tick) {
        tx::notify_status(status_text());  // what the last pass changed, before the wait
        std::vector<pollfd> fds;
        if (following) fds.push_back({tx::follow_fd(), POLLIN, 0});
        int t = -1;
        for (auto &s : sinks) {
            s->add_fds(fds);
            t = tx::earliest(t, s->timeout_ms());
        }
        if (std::isfinite(deadline)) t = tx::earliest(t, tx::ms_until(deadline));
        if (tick) t = tx::earliest(t, 1000);
        if (following) t = tx::earliest(t, tx::follow_timeout_ms());
        t = tx::earliest(t, tx::notify_timeout_ms());
        timespec ts{t / 1000, (t % 1000) * 1000000L};
        int n = ppoll(fds.data(), fds.size(), t < 0 ? nullptr : &ts, &unblocked);
        if (n < 0 && errno != EINTR) {
            fprintf(stderr, "templog-export: poll failed: %s\n", strerror(errno));
            exit(1);
        }
        if (following && ((n > 0 && (fds[0].revents & POLLIN)) || tx::follow_timeout_ms() == 0)) {
            tx::follow_drain(*this);
            flush();
        }
        for (auto &s : sinks) s->service(fds);
        tx::notify_service();
    }

    // The loop: runs until `done` holds (without one: until a stop is requested) or the
    // monotonic time `deadline` passes. A condition may turn true with time alone: it is
    // looked at again at least once a second. Every wait of the exporter is one of these,
    // called from the top, never from inside a read.
    void run_until(double deadline, const std::function<bool()> &done = nullptr) {
        for (;;) {
            if (reload_requested) {
                reload_requested = 0;
                for (auto &s : sinks) s->reload();
            }
            if (done ? done() : stop_requested != 0) return;
            if (tx::monotonic_s() >= deadline) return;
            pass(deadline, done != nullptr);
        }
    }

    // The end: each sink begins its own, the loop runs for as long as one of them still
    // delivers within its bound, then each ends; the first of their statuses that is not 0.
    int shutdown() {
        double start = tx::monotonic_s(), last = start;
        std::vector<double> until;
        for (auto &s : sinks) {
            until.push_back(start + s->stop());
            last = std::max(last, until.back());
        }
        run_until(last, [&] {
            double now = tx::monotonic_s();
            for (size_t i = 0; i < sinks.size(); ++i)
                if (now < until[i] && sinks[i]->pending()) return false;
            return true;
        });
        int status = 0;
        for (auto &s : sinks)
            if (int st = s->shutdown(); status == 0) status = st;
        return status;
    }
};

// The sinks the options ask for, once; false (with a message) when one cannot start.
bool make_sinks(exporter &ex, const options &opt) {
    auto add = [&](std::unique_ptr<tx::sink> s) {
        if (!s) return false;
        ex.sinks.push_back(std::move(s));
        return true;
    };
    if (!opt.textfile.empty()) add(tx::textfile_sink(opt.textfile));
    if (!opt.mqtt.empty() && !add(tx::mqtt_sink(opt.mqtt_conf))) return false;
    if (opt.influx) add(tx::influx_stdout_sink(opt.host));
    if (!opt.influx_url.empty()) {
        tx::backlog_conf b;
        b.inputs = opt.inputs;
        b.device_override = opt.run_files.empty() ? opt.device : opt.run_files;
        b.device = opt.device;
        b.run_files = opt.run_files;
        b.host = opt.host;
        b.precision = opt.influx_conf.precision;
        b.state_dir = opt.state_dir;
        b.sink = tx::influx_shown_url(opt.influx_url);
        b.live_fd = tx::follow_fd();
        if (!add(tx::influx_sink(opt.influx_conf, b, opt.once))) return false;
    }
    if (!opt.http.listen.empty()) {
        // The history's compressed runs: their ranges kept across restarts in the state folder.
        if (!opt.state_dir.empty()) tx::history_keep_ranges(opt.state_dir);
        if (!add(tx::http_sink(opt.http, ex.devices, ex.counters))) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    options opt = parse_options(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGINT are let through only inside ppoll, so that a stop request can never
    // fall between the check and the wait.
    sigset_t stops, unblocked;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // A server reads its --web-config again on SIGHUP (in the loop, like the stop requests);
    // without one, a reload (the unit's ExecReload) changes nothing and stops nothing.
    bool reloads = !opt.http.listen.empty();
    if (reloads) sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, &unblocked);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    if (reloads) {
        sa.sa_handler = on_reload;
        sigaction(SIGHUP, &sa, nullptr);
    }

    if (!opt.forget.empty()) {
        // The device's retained topics cleared, or status 3 with the count of those left.
        exporter ex(opt, unblocked);
        double wait_s = 0;
        auto s = tx::mqtt_forget_sink(opt.mqtt_conf, opt.forget, wait_s);
        if (!s) return 1;
        ex.sinks.push_back(std::move(s));
        ex.run_until(tx::monotonic_s() + wait_s,
                     [&] { return stop_requested || !ex.sinks[0]->pending(); });
        return ex.sinks[0]->shutdown();
    }
    if (!tx::follow_init(opt.inputs, opt.run_files.empty() ? opt.device : opt.run_files,
                         opt.once))
        return 1;
    exporter ex(opt, unblocked);
    if (!make_sinks(ex, opt)) return 1;
    // The inputs are watched and the listeners open: systemd may start what comes after.
    tx::notify_ready();
    tx::notify_status(ex.status_text());
    int status = 0;
    if (opt.once) {
        if (!tx::follow_once(ex)) status = 1;
        ex.flush();
        // Give each sink time to deliver what it took: as long as it goes on delivering,
        // and 10 s at most since it last did (or since the wait began).
        double start = tx::monotonic_s();
        ex.run_until(INFINITY, [&] {
            if (stop_requested) return true;
            double now = tx::monotonic_s();
            for (const auto &s : ex.sinks)
                if (s->pending() && now - std::max(start, s->progress()) < 10) return false;
            return true;
        });
    } else {
        tx::follow_drain(ex);
        ex.flush();
        ex.following = true;
        ex.run_until(INFINITY);
    }
    int end = ex.shutdown();
    return status != 0 ? status : end;
}
