// templog-export: follows templog's log files and hands each data line on to node_exporter's
// textfile collector, an MQTT broker and InfluxDB. templog itself keeps no network access.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    "                      [--http-timeout S] [--http-connections N] [--web-config FILE]\n"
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
    "  --http-timeout S    close an HTTP connection idle for S seconds (default: 10)\n"
    "  --http-connections N  at most N HTTP connections, 503 beyond (default: 128)\n"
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

struct exporter;
void serve(exporter &ex, int inotify_fd, const sigset_t &unblocked, double until = 0);
std::string status_text(const exporter &ex);

// Keeps each device's state from the lines, and hands the changes to the sinks once per
// read burst.
struct exporter : tx::line_handler {
    const options &opt;
    std::map<std::string, tx::device_state> devices;
    std::set<std::string> changed;
    std::set<std::string> warned;  // devices whose current file had a skipped line reported
    std::string influx_stdout;
    tx::export_counters counters;
    bool listening = false;

    explicit exporter(const options &o) : opt(o), listening(!o.http.listen.empty()) {
        if (!o.textfile.empty()) counters.sink_failures["textfile"] = 0;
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
                if (listening) tx::http_reading(d.name, d.last);
                if (opt.influx) influx_stdout += tx::influx_lines(opt.host, d.name, d.last);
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
        warned.erase(d.name);
        if (listening) tx::http_new_run(d.name, path);
        // InfluxDB's lines are read from the logs (backlog.cpp), from its own position.
        if (!opt.influx_url.empty()) tx::backlog_new_run(d.name, path);
        fprintf(stderr, "templog-export: %s: following %s\n", tx::shown(d.name).c_str(),
                tx::shown(path).c_str());
    }

    void burst_end() override { flush(); }

    void flush() {
        tx::notify_service();  // a long back-off is read in bursts: the watchdog is fed here too
        for (const auto &name : changed) {
            const tx::device_state &d = devices[name];
            if (!opt.textfile.empty() && !tx::textfile_write(opt.textfile, d))
                ++counters.sink_failures["textfile"];
            if (!opt.mqtt.empty()) tx::mqtt_publish(d);
            if (!opt.influx_url.empty()) tx::backlog_wake(name);
        }
        changed.clear();
        if (!influx_stdout.empty()) write_stdout(influx_stdout);
        influx_stdout.clear();
        tx::http_flush();
    }

    static void write_stdout(const std::string &text) {
        if (tx::write_all(STDOUT_FILENO, text)) return;
        fprintf(stderr, "templog-export: cannot write to standard output: %s\n", strerror(errno));
        exit(1);
    }
};

// systemd's status line: "following 3 devices, MQTT connected".
std::string status_text(const exporter &ex) {
    size_t n = ex.devices.size();
    std::string text = n == 0
                           ? "waiting for a log"
                           : "following " + std::to_string(n) + (n == 1 ? " device" : " devices");
    std::string mqtt = tx::mqtt_status();
    return mqtt.empty() ? text : text + ", " + mqtt;
}

// One wait for inotify, the MQTT sockets and the retry timers; handles what came.
// `until`, when given, bounds the wait (the end of --once's wait for the brokers).
void serve(exporter &ex, int inotify_fd, const sigset_t &unblocked, double until) {
    tx::notify_status(status_text(ex));  // what the last pass changed, before the wait
    std::vector<pollfd> fds;
    if (inotify_fd >= 0) fds.push_back({inotify_fd, POLLIN, 0});
    tx::mqtt_add_fds(fds);
    tx::influx_add_fds(fds);
    tx::http_add_fds(fds);
    int t = tx::earliest(tx::mqtt_timeout_ms(), tx::influx_timeout_ms());
    t = tx::earliest(t, tx::http_timeout_ms());
    t = tx::earliest(t, tx::backlog_timeout_ms());
    if (until > 0) t = tx::earliest(t, tx::ms_until(until));
    if (inotify_fd >= 0) t = tx::earliest(t, tx::follow_timeout_ms());
    t = tx::earliest(t, tx::notify_timeout_ms());
    timespec ts{t / 1000, (t % 1000) * 1000000L};
    int n = ppoll(fds.data(), fds.size(), t < 0 ? nullptr : &ts, &unblocked);
    if (n < 0 && errno != EINTR) {
        fprintf(stderr, "templog-export: poll failed: %s\n", strerror(errno));
        exit(1);
    }
    if (inotify_fd >= 0 && ((n > 0 && (fds[0].revents & POLLIN)) || tx::follow_timeout_ms() == 0)) {
        tx::follow_drain(ex);
        ex.flush();
    }
    tx::mqtt_service(fds);
    tx::influx_service(fds);
    tx::http_service();
    tx::notify_service();
    tx::backlog_service();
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
        if (!tx::mqtt_init(opt.mqtt_conf)) return 1;
        size_t left = tx::mqtt_forget(opt.forget);
        tx::mqtt_shutdown();
        return left > 0 ? 3 : 0;
    }
    if (!tx::follow_init(opt.inputs, opt.run_files.empty() ? opt.device : opt.run_files,
                         opt.once))
        return 1;
    if (!opt.mqtt.empty() && !tx::mqtt_init(opt.mqtt_conf)) return 1;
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
        if (!tx::influx_init(opt.influx_conf, tx::backlog_init(b))) return 1;
    }

    exporter ex(opt);
    if (!opt.http.listen.empty() && !tx::http_init(opt.http, &ex.devices, &ex.counters))
        return 1;
    // The inputs are watched and the listeners open: systemd may start what comes after.
    tx::notify_ready();
    tx::notify_status(status_text(ex));
    int status = 0;
    if (opt.once) {
        if (!tx::follow_once(ex)) status = 1;
        ex.flush();
        // Give the brokers a bounded time to take what was published; InfluxDB reads on
        // through the logs as long as it takes batches (10 s at most without one).
        double until = tx::monotonic_s() + 10;
        for (;;) {
            bool brokers = tx::mqtt_pending() && tx::monotonic_s() < until;
            bool influx = (!tx::influx_idle() || tx::backlog_saving()) &&
                          tx::influx_since_progress_s() < 10;
            if (stop_requested || (!brokers && !influx)) break;
            serve(ex, -1, unblocked, brokers ? until : tx::monotonic_s() + 1);
        }
    } else {
        tx::follow_drain(ex);
        ex.flush();
        while (!stop_requested) {
            serve(ex, tx::follow_fd(), unblocked);
            if (reload_requested) {
                reload_requested = 0;
                tx::http_reload();
            }
        }
    }
    // Readings that never reached the broker: a status of their own (the count is reported).
    if (tx::mqtt_shutdown() > 0 && status == 0) status = 3;
    // --once: lines that InfluxDB did not get make the run a failure.
    if (!tx::influx_shutdown() && opt.once && status == 0) status = 1;
    if (!opt.influx_url.empty()) tx::backlog_save();
    tx::http_shutdown();
    return status;
}
