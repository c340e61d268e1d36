// The exporter's own metrics: its build, and the process_* families every Prometheus client
// library offers, read from /proc the way those libraries read them.
#include <dirent.h>
#include <microhttpd.h>
#include <mosquitto.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <vector>

#include "export.h"

namespace tx {

namespace {

std::string read_proc(const char *path) {
    std::string text;
    FILE *f = fopen(path, "re");
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

// A gauge or counter of the process, one sample without labels.
void sample(std::string &out, std::string_view name, prom_type type, std::string_view help,
            const std::string &value) {
    prom_write(out, {name, type, help}, {{"", value}});
}

// Seconds to the clock tick's precision (1/100 s), bytes whole.
std::string number(double v, int decimals) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace

std::string self_metrics_text(const std::string &version) {
    std::string out;
    int major = 0, minor = 0, revision = 0;
    mosquitto_lib_version(&major, &minor, &revision);
    std::string mosquitto_version =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(revision);
    prom_write(out,
               {"templog_export_build_info", prom_type::gauge,
                "The version of templog-export and of the libraries it runs with."},
               {{prom_labels({{"version", version},
                              {"libmosquitto", mosquitto_version},
                              {"libmicrohttpd", MHD_get_version()}}),
                 "1"}});

    // /proc/self/stat: the fields after the command name, whose parentheses may hold anything.
    std::string stat = read_proc("/proc/self/stat");
    size_t paren = stat.rfind(')');
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    if (paren != std::string::npos && ticks > 0) {
        std::istringstream in(stat.substr(paren + 2));
        std::vector<std::string> f(1, "");  // f[k]: field k+2 of proc_pid_stat(5), from state
        std::string field;
        while (in >> field) f.push_back(field);
        // Fields 14 and 15 (utime, stime), 22 (starttime), 23 (vsize), 24 (rss).
        auto at = [&](size_t k) { return k - 2 < f.size() ? std::stod(f[k - 2]) : 0.0; };
        if (f.size() > 22) {
            sample(out, "process_cpu_seconds_total", prom_type::counter,
                   "Total user and system CPU time spent in seconds.",
                   number((at(14) + at(15)) / ticks, 2));
            sample(out, "process_virtual_memory_bytes", prom_type::gauge,
                   "Virtual memory size in bytes.", number(at(23), 0));
            sample(out, "process_resident_memory_bytes", prom_type::gauge,
                   "Resident memory size in bytes.",
                   number(at(24) * static_cast<double>(sysconf(_SC_PAGESIZE)), 0));
            // The start in ticks after the boot; the boot's time is btime of /proc/stat.
            std::string boot = read_proc("/proc/stat");
            size_t b = boot.find("\nbtime ");
            if (b != std::string::npos)
                sample(out, "process_start_time_seconds", prom_type::gauge,
                       "Start time of the process since unix epoch in seconds.",
                       number(std::stod(boot.substr(b + 7)) + at(22) / ticks, 2));
        }
    }
    if (DIR *d = opendir("/proc/self/fd")) {
        long open_fds = 0;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++open_fds;
        closedir(d);
        sample(out, "process_open_fds", prom_type::gauge, "Number of open file descriptors.",
               std::to_string(open_fds - 1));  // less the one that reads the folder
    }
    rlimit nofile{};
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0)
        sample(out, "process_max_fds", prom_type::gauge, "Maximum number of open file descriptors.",
               nofile.rlim_cur == RLIM_INFINITY ? "+Inf" : std::to_string(nofile.rlim_cur));
    return out;
}

}  // namespace tx
