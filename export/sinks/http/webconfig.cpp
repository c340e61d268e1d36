// --web-config: the web configuration file of Prometheus' exporter toolkit (the one
// node_exporter and Prometheus read), parsed with yaml-cpp and checked whole before anything
// uses it, with the toolkit's rules: TLS and the client certificates (webtls.cpp), the HTTP
// Basic users with their bcrypt hashes, the extra headers and the rate limit. What the toolkit
// refuses is refused, naming the key. Nothing read from the file is ever put into a message but
// its key names and file names.
#include "webconfig.h"

#include <crypt.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <set>

namespace tx {

namespace webconf {

bool scalar(const YAML::Node &map, const char *key, std::string &out) {
    YAML::Node v = map[key];
    if (!v || v.IsNull()) return true;
    if (!v.IsScalar()) return false;
    out = v.Scalar();
    return true;
}

bool names(const YAML::Node &map, const char *key, std::vector<std::string> &out) {
    YAML::Node v = map[key];
    if (!v || v.IsNull()) return true;
    if (!v.IsSequence()) return false;
    for (const auto &item : v) {
        if (!item.IsScalar()) return false;
        out.push_back(item.Scalar());
    }
    return true;
}

bool boolean(const YAML::Node &map, const char *key, bool &out) {
    YAML::Node v = map[key];
    if (!v || v.IsNull()) return true;
    if (!v.IsScalar()) return false;
    try {
        out = v.as<bool>();
    } catch (const YAML::Exception &) {
        return false;
    }
    return true;
}

}  // namespace webconf

namespace {

using namespace webconf;

constexpr std::string_view top_keys[] = {"tls_server_config", "basic_auth_users",
                                         "http_server_config", "rate_limit"};
constexpr std::string_view http_keys[] = {"http2", "headers"};
constexpr std::string_view rate_keys[] = {"interval", "burst"};

// The headers the toolkit lets a configuration add, each with the values it may take (none
// listed: any).
struct extra_header {
    std::string_view name;
    std::array<std::string_view, 2> allowed;  // "" past the last
    size_t count() const { return allowed[0].empty() ? 0 : allowed[1].empty() ? 1 : 2; }
    const std::string_view *begin() const { return allowed.data(); }
    const std::string_view *end() const { return allowed.data() + count(); }
};
constexpr extra_header extra_headers[] = {
    {"Strict-Transport-Security", {}},
    {"X-Content-Type-Options", {"nosniff"}},
    {"X-Frame-Options", {"deny", "sameorigin"}},
    {"X-XSS-Protection", {}},
    {"Content-Security-Policy", {}},
};

// A key given twice in some map of the file (yaml-cpp keeps one of them without a word; the
// toolkit's strict reading refuses it), "" when none is.
std::string duplicate_problem(const YAML::Node &node, const std::string &where) {
    if (node.IsSequence()) {
        for (const auto &item : node)
            if (std::string why = duplicate_problem(item, where); !why.empty()) return why;
    } else if (node.IsMap()) {
        std::set<std::string> seen;
        for (const auto &kv : node) {
            std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
            if (!kv.first.IsScalar()) continue;
            std::string at = where.empty() ? key : where + ": " + key;
            // Only the names of keys are shown: a user name is a key, its hash is not.
            if (!seen.insert(key).second) return at + ": given twice";
            if (std::string why = duplicate_problem(kv.second, at); !why.empty()) return why;
        }
    }
    return "";
}

// A duration as Go writes one ("1s", "1m30s", "250ms"), or a bare number of nanoseconds as the
// toolkit reads an integer; false when it is neither.
bool go_duration(const std::string &text, double &seconds) {
    struct unit {
        std::string_view name;
        double s;
    };
    constexpr unit units[] = {{"ns", 1e-9}, {"us", 1e-6}, {"µs", 1e-6}, {"ms", 1e-3},
                              {"s", 1},     {"m", 60},    {"h", 3600}};
    std::string_view t = text;
    if (t.empty()) return false;
    if (t.find_first_not_of("0123456789") == std::string_view::npos) {
        seconds = std::stod(text) * 1e-9;
        return true;
    }
    if (t == "0") return seconds = 0, true;
    seconds = 0;
    while (!t.empty()) {
        size_t digits = t.find_first_not_of("0123456789.");
        if (digits == 0 || digits == std::string_view::npos) return false;
        double n = 0;
        auto res = std::from_chars(t.data(), t.data() + digits, n);
        if (res.ec != std::errc() || res.ptr != t.data() + digits) return false;
        t.remove_prefix(digits);
        const unit *best = nullptr;
        for (const auto &u : units)
            if (t.substr(0, u.name.size()) == u.name &&
                (!best || u.name.size() > best->name.size()))
                best = &u;
        if (!best) return false;
        seconds += n * best->s;
        t.remove_prefix(best->name.size());
    }
    return true;
}

// Whether `hash` has the form of a bcrypt hash: $2a$, $2b$ or $2y$, a cost of 04 to 31, then
// 53 characters of bcrypt's base64 (the salt and the hash).
bool is_bcrypt(const std::string &hash) {
    if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' ||
        (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$' || hash[6] != '$')
        return false;
    if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9') return false;
    int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (cost < 4 || cost > 31) return false;
    for (size_t i = 7; i < hash.size(); ++i) {
        char c = hash[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '/'))
            return false;
    }
    return true;
}

std::string users_problem(const YAML::Node &u, web_config &c) {
    if (!u.IsMap()) return "basic_auth_users: not a map of user names to bcrypt hashes";
    for (const auto &kv : u) {
        if (!kv.first.IsScalar() || kv.first.Scalar().empty())
            return "basic_auth_users: a user name that is not a name";
        std::string name = kv.first.Scalar();
        // A name with a ':' could never log in: HTTP Basic ends the name at the first one.
        if (name.find(':') != std::string::npos)
            return "basic_auth_users: " + shown(name) + ": a user name with ':' cannot log in";
        if (!kv.second.IsScalar() || !is_bcrypt(kv.second.Scalar()))
            return "basic_auth_users: " + shown(name) +
                   ": not a bcrypt hash ($2y$ or $2b$, e.g. from htpasswd -nBC 10 \"\")";
        c.users[name] = kv.second.Scalar();
    }
    return "";
}

std::string http_problem(const YAML::Node &h, bool &http2, web_config &c) {
    if (!h.IsMap()) return "http_server_config: not a map of settings";
    std::string why = key_problem(h, "http_server_config", http_keys);
    if (!why.empty()) return why;
    bool given = h["http2"] && !h["http2"].IsNull();
    if (!boolean(h, "http2", http2)) return "http_server_config: http2: not true or false";
    if (given && http2)
        c.notes.push_back(
            "http_server_config: http2 is true, but templog-export speaks HTTP/1.1 "
            "only: there is no HTTP/2");
    YAML::Node headers = h["headers"];
    if (!headers || headers.IsNull()) return "";
    if (!headers.IsMap()) return "http_server_config: headers: not a map of names to values";
    for (const auto &kv : headers) {
        if (!kv.first.IsScalar() || !kv.second.IsScalar())
            return "http_server_config: headers: not a map of names to values";
        std::string name = kv.first.Scalar(), value = kv.second.Scalar();
        const extra_header *e = named(extra_headers, name);
        if (!e)
            return "http_server_config: headers: " + shown(name) +
                   " cannot be set (these can: " + names_of(extra_headers) + ")";
        if (e->count() > 0 && std::find(e->begin(), e->end(), value) == e->end()) {
            std::string allowed;
            for (auto v : *e) allowed += (allowed.empty() ? "" : ", ") + std::string(v);
            return "http_server_config: headers: " + name + " is none of " + allowed;
        }
        // A value becomes a header line: no line break may end it early.
        if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != value.npos)
            return "http_server_config: headers: " + name + ": a line break in the value";
        c.headers.emplace_back(name, value);
    }
    return "";
}

std::string rate_problem(const YAML::Node &r, web_config &c) {
    if (!r.IsMap()) return "rate_limit: not a map of settings";
    std::string why = key_problem(r, "rate_limit", rate_keys);
    if (!why.empty()) return why;
    std::string interval = "0", burst = "0";
    if (!scalar(r, "interval", interval) || !go_duration(interval, c.rate_interval_s))
        return "rate_limit: interval: not a duration (e.g. 1s or 100ms)";
    int b = 0;
    if (!scalar(r, "burst", burst)) return "rate_limit: burst: not a whole number";
    auto res = std::from_chars(burst.data(), burst.data() + burst.size(), b);
    if (res.ec != std::errc() || res.ptr != burst.data() + burst.size() || b < 0)
        return "rate_limit: burst: not a whole number";
    c.rate_burst = b;
    return "";
}

}  // namespace

std::string web_config_read(const std::string &path, web_config &out) {
    web_config c;
    // A folder would read as an empty file, and so as no TLS and no login.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return shown(path) + ": " + strerror(errno);
    if (!S_ISREG(st.st_mode)) return shown(path) + ": not a file";
    YAML::Node root;
    try {
        errno = 0;
        root = YAML::LoadFile(path);
    } catch (const YAML::BadFile &) {
        return shown(path) + ": " + (errno ? strerror(errno) : "cannot read it");
    } catch (const YAML::Exception &e) {
        // yaml-cpp's message says what it expected; a few add a character of the text after a
        // ':', which is left out (it could be part of a hash).
        return shown(path) + ": not YAML: line " + std::to_string(e.mark.line + 1) + ", column " +
               std::to_string(e.mark.column + 1) + ": " + e.msg.substr(0, e.msg.find(':'));
    }
    try {
        // An empty file is an empty configuration, as the toolkit takes it.
        if (!root.IsNull()) {
            if (!root.IsMap()) return shown(path) + ": not a map of settings";
            std::string why = duplicate_problem(root, "");
            if (why.empty()) why = key_problem(root, "web configuration", top_keys);
            tls_settings ts;
            bool http2 = true;  // the toolkit's default
            YAML::Node tls = root["tls_server_config"];
            if (why.empty() && tls && !tls.IsNull()) why = tls_read(tls, ts);
            YAML::Node http = root["http_server_config"];
            if (why.empty() && http && !http.IsNull()) why = http_problem(http, http2, c);
            YAML::Node rate = root["rate_limit"];
            if (why.empty() && rate && !rate.IsNull()) why = rate_problem(rate, c);
            YAML::Node users = root["basic_auth_users"];
            if (why.empty() && users && !users.IsNull()) why = users_problem(users, c);
            if (why.empty()) why = tls_problem(path, ts, http2, c);
            if (!why.empty()) return shown(path) + ": " + why;
        }
    } catch (const YAML::Exception &e) {
        return shown(path) + ": line " + std::to_string(e.mark.line + 1) + ": " + e.msg;
    }
    // The file holds secrets when it names users (their hashes) or holds a key itself.
    bool inline_key = root.IsMap() && root["tls_server_config"].IsMap() &&
                      root["tls_server_config"]["key"] && c.tls;
    if ((st.st_mode & S_IROTH) && (!c.users.empty() || inline_key))
        c.notes.insert(c.notes.begin(), "the web configuration " + shown(path) +
                                            " can be read by every user (chmod 0600 or 0640)");
    out = std::move(c);
    return "";
}

bool bcrypt_matches(const std::string &password, const std::string &hash) {
    // crypt_r's state is large (about 32 KB): on the heap, not the stack.
    auto data = std::make_unique<crypt_data>();
    const char *got = crypt_r(password.c_str(), hash.c_str(), data.get());
    if (!got || got[0] == '*') return false;
    size_t n = strlen(got);
    if (n != hash.size()) return false;
    // Every byte is compared, whatever the first difference.
    unsigned char diff = 0;
    for (size_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>(got[i]) ^ static_cast<unsigned char>(hash[i]);
    return diff == 0;
}

}  // namespace tx
