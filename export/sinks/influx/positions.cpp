// The InfluxDB positions file: the cursors kept in the state folder, written whole through a
// temporary file, fsync and a rename (and an fsync of the folder), so that a crash at any
// moment leaves the old file or the new one. Its lines:
//   templog-export positions 1
//   sink <the InfluxDB URL as messages show it>
//   pos <device> <run file> <inode> <offset> <first bytes> <bytes before the offset>
//   end <FNV-1a 64 of everything before this line, hex>
// Names are written with position_escape; bytes as hex ("-" for none). templog-retention reads
// the "pos" lines to keep the runs a cursor has not passed yet. A file that cannot be used is
// renamed aside (NAME.bad-STAMP) and every device starts from its oldest run; one exporter at a
// time holds the positions, through an flock on NAME.lock.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "export.h"
#include "sinks/influx/backlog.h"

namespace tx {

namespace {

constexpr std::string_view magic = "templog-export positions 1";
constexpr char from_oldest[] =
    ": InfluxDB gets each device's runs still on disk from the oldest (a point sent twice is "
    "stored once)";

uint64_t fnv1a(std::string_view text) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

std::string hex(std::string_view bytes) {
    if (bytes.empty()) return "-";
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool unhex(std::string_view text, std::string &out) {
    out.clear();
    if (text == "-") return true;
    if (text.empty() || text.size() % 2 || text.size() > 2 * check_bytes) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned v = 0;
        auto r = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
        if (r.ec != std::errc() || r.ptr != text.data() + i + 2) return false;
        out += static_cast<char>(v);
    }
    return true;
}

bool unescape(std::string_view text, std::string &out) {
    return percent_decoded(text, out) && !out.empty();
}

// A sink URL without the query parameters that change only how points are written, not where
// they go (precision=, consistency=), the others sorted: two URLs of one target compare equal.
std::string target_of(std::string_view url) {
    size_t q = url.find('?');
    if (q == std::string_view::npos) return std::string(url);
    std::vector<std::string_view> kept;
    std::string_view rest = url.substr(q + 1);
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view param = rest.substr(0, amp);
        std::string_view key = param.substr(0, param.find('='));
        if (!param.empty() && key != "precision" && key != "consistency") kept.push_back(param);
        rest = amp == std::string_view::npos ? "" : rest.substr(amp + 1);
    }
    std::sort(kept.begin(), kept.end());
    std::string out(url.substr(0, q));
    for (size_t i = 0; i < kept.size(); ++i) out += (i ? "&" : "?") + std::string(kept[i]);
    return out;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> w;
    while (!line.empty()) {
        size_t sp = line.find(' ');
        w.push_back(line.substr(0, sp));
        if (sp == std::string_view::npos) break;
        line.remove_prefix(sp + 1);
    }
    return w;
}

bool number(std::string_view text, uint64_t &v) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && !text.empty();
}

// A positions file that cannot be used is kept aside (for a look at what went wrong) under
// NAME.bad-YYYYmmdd-HHMMSS, so that it is said once and the next save writes a new one.
void put_aside(const std::string &state_path, const std::string &why) {
    char stamp[32];
    time_t now = time(nullptr);
    tm u{};
    gmtime_r(&now, &u);
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &u);
    std::string aside = state_path + ".bad-" + stamp;
    struct stat st;
    for (int k = 1; lstat(aside.c_str(), &st) == 0 && k < 100; ++k)
        aside = state_path + ".bad-" + stamp + "-" + std::to_string(k);
    std::string what = "the positions file " + shown(state_path) + " " + why;
    if (rename(state_path.c_str(), aside.c_str()) != 0)
        warn(what + "; it cannot be renamed aside (" + strerror(errno) + ")" + from_oldest);
    else
        warn(what + "; renamed to " + shown(aside) + from_oldest);
}

}  // namespace

std::string positions_text(const std::string &sink, const std::deque<backlog_cursor> &cursors) {
    std::string t = std::string(magic) + "\nsink " + position_escape(sink) + "\n";
    for (const auto &c : cursors)
        t += "pos " + position_escape(c.device) + " " + position_escape(c.file) + " " +
             std::to_string(c.inode) + " " + std::to_string(c.cur.offset) + " " + hex(c.cur.head) +
             " " + hex(c.cur.tail) + "\n";
    char end[32];
    snprintf(end, sizeof end, "end %016llx\n", static_cast<unsigned long long>(fnv1a(t)));
    return t + end;
}

std::string parse_positions(const std::string &text, const std::string &conf_sink,
                            std::vector<backlog_cursor> &out) {
    if (text.empty()) return "is empty";
    if (text.compare(0, magic.size() + 1, std::string(magic) + "\n") != 0)
        return "is not a templog-export positions file";
    size_t end_at = text.rfind("\nend ");
    if (end_at == std::string::npos) return "is damaged (it ends early)";
    std::string body = text.substr(0, end_at + 1);
    char want[32];
    snprintf(want, sizeof want, "end %016llx\n", static_cast<unsigned long long>(fnv1a(body)));
    if (text.substr(end_at + 1) != want) return "is damaged (its check does not match)";
    std::string_view rest(body);
    rest.remove_prefix(magic.size() + 1);
    bool sink_seen = false;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        auto w = words(line);
        if (w.size() == 2 && w[0] == "sink") {
            std::string sink;
            if (!unescape(w[1], sink)) return "is damaged (a bad sink line)";
            if (target_of(sink) != target_of(conf_sink))
                return "holds the positions for another InfluxDB (" + shown(sink) + ")";
            sink_seen = true;
            continue;
        }
        backlog_cursor c;
        if (w.size() != 7 || w[0] != "pos" || !unescape(w[1], c.device) ||
            !unescape(w[2], c.file) || !number(w[3], c.inode) || !number(w[4], c.cur.offset) ||
            !unhex(w[5], c.cur.head) || !unhex(w[6], c.cur.tail) ||
            c.cur.tail.size() > c.cur.offset || c.file.find('/') != std::string::npos)
            return "is damaged (a bad line: " + shown(std::string(line.substr(0, 80))) + ")";
        c.from_state = true;
        out.push_back(std::move(c));
    }
    if (!sink_seen) return "is damaged (it names no InfluxDB)";
    return "";
}

bool read_positions(const std::string &state_path, const std::string &sink,
                    std::vector<backlog_cursor> &saved) {
    int fd = open(state_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            warn("no positions saved in " + shown(state_path) +
                 " yet: InfluxDB gets the runs as without them");
        else if (errno == ELOOP)
            put_aside(state_path, "is a symbolic link");
        else
            warn("cannot read the positions in " + shown(state_path) + ": " + strerror(errno) +
                 "; starting without them");
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        put_aside(state_path, "is not a regular file");
        return false;
    }
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (64u << 20))
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    std::string why = parse_positions(text, sink, saved);
    if (!why.empty()) {
        put_aside(state_path, why);
        return false;
    }
    return true;
}

bool write_positions(const std::string &path, const std::string &tmp, const std::string &text,
                     int &e) {
    std::string dir = dir_name(path);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write_all(fd, text) && fsync(fd) == 0;
    e = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (ok) {
        int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0 || fsync(dfd) != 0) {
            ok = false;
            e = errno;
        }
        if (dfd >= 0) close(dfd);
    }
    if (!ok && fd >= 0) unlink(tmp.c_str());
    return ok;
}

// A name of its own (its PID), so that no two writers ever share one.
std::string positions_temp(const std::string &state_path) {
    return dir_name(state_path) + "/." + base_name(state_path) + "." + std::to_string(getpid()) +
           ".tmp";
}

std::string positions_path(const std::string &state_dir, const std::string &device_override) {
    std::string path = state_dir + "/influx-positions";
    if (!device_override.empty()) path += "-" + position_escape(device_override);
    return path;
}

void remove_stale_temps(const std::string &state_path) {
    std::string dir = dir_name(state_path), prefix = "." + base_name(state_path) + ".";
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        std::string_view n = e->d_name;
        // The name before the temporary files had a PID in them, too.
        bool old = n == "." + base_name(state_path) + ".tmp";
        if (!old &&
            (!n.starts_with(prefix) || !n.ends_with(".tmp") || n.size() <= prefix.size() + 4))
            continue;
        std::string_view mid = old ? "0" : n.substr(prefix.size(), n.size() - prefix.size() - 4);
        if (std::all_of(mid.begin(), mid.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

std::string position_escape(std::string_view name) {
    return percent_escaped(name, percent_keep::ascii_word);
}

bool positions_lock::take(const std::string &state_dir, const std::string &device_override) {
    if (state_dir.empty()) return true;
    std::string positions = positions_path(state_dir, device_override), path = positions + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        // A folder it cannot write: the saves will say so; nothing to guard.
        warn("cannot open the lock " + shown(path) + ": " + strerror(errno));
        return true;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        std::string pid;
        char buf[32];
        ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
        for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) pid += buf[i];
        close(fd);
        warn("another templog-export" + (pid.empty() ? "" : " (PID " + pid + ")") +
             " keeps its InfluxDB positions in " + shown(positions) + ": this one ends");
        return false;
    }
    // The holder's PID, for the message of the next one that tries.
    std::string text = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || !write_all(fd, text)) {
        // The lock holds all the same; only the message of another would lack the PID.
    }
    if (lock_fd >= 0) close(lock_fd);
    lock_fd = fd;
    return true;
}

positions_lock::~positions_lock() {
    if (lock_fd >= 0) close(lock_fd);
}

}  // namespace tx
