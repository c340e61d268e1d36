// The reading of --web-config in two files: webconfig.cpp reads the YAML (the keys, the
// users, http_server_config, rate_limit) and webtls.cpp checks tls_server_config with GnuTLS.
// What they share: the YAML helpers and the settings of tls_server_config as read.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "export.h"

namespace tx::webconf {

template <size_t N>
bool one_of(const std::string_view (&names)[N], std::string_view key) {
    for (auto n : names)
        if (n == key) return true;
    return false;
}

template <class Table>
std::string names_of(const Table &table) {
    std::string out;
    for (const auto &n : table) {
        std::string_view name;
        if constexpr (std::is_same_v<std::decay_t<decltype(n)>, std::string_view>)
            name = n;
        else
            name = n.name;
        out += (out.empty() ? "" : ", ") + std::string(name);
    }
    return out;
}

// The entry of `table` (of structs with a `name`) that is called `name`, or null.
template <class Entry, size_t N>
const Entry *named(const Entry (&table)[N], std::string_view name) {
    for (const auto &e : table)
        if (e.name == name) return &e;
    return nullptr;
}

// Why the keys of the map `node` (at `where`) are not all known, "" when they are.
template <size_t N>
std::string key_problem(const YAML::Node &node, const std::string &where,
                        const std::string_view (&known)[N]) {
    for (const auto &kv : node) {
        if (!kv.first.IsScalar()) return where + ": a key that is not a name";
        std::string key = kv.first.Scalar();
        if (!one_of(known, key))
            return where + ": unknown key " + shown(key) + " (known: " + names_of(known) + ")";
    }
    return "";
}

// A scalar value of a key as text; false when it is given but not a scalar.
bool scalar(const YAML::Node &map, const char *key, std::string &out);
// A list of names under `key`; false when it is given but not a list of names.
bool names(const YAML::Node &map, const char *key, std::vector<std::string> &out);
// A true or false under `key` (YAML's spellings of them); false when it is neither.
bool boolean(const YAML::Node &map, const char *key, bool &out);

// The settings of tls_server_config, read whole before any is checked further (the toolkit's
// strict reading of the types comes first, then what they mean).
struct tls_settings {
    std::string cert_file, key_file, cert, key, auth, ca_file, ca, min_version = "TLS12",
                                                                   max_version = "TLS13";
    std::vector<std::string> suites, groups, sans;
    bool server_order = true;
    bool enabled() const {
        return !cert_file.empty() || !cert.empty() || !key_file.empty() || !key.empty() ||
               !ca_file.empty() || !ca.empty() || !auth.empty();
    }
};

// Reads tls_server_config's settings into `ts`: "" when their types are right, otherwise why
// not, naming the key.
std::string tls_read(const YAML::Node &t, tls_settings &ts);
// Checks them (the versions, suites and curves; the certificate, its key and the client CAs,
// read and loaded into GnuTLS, the key through the one reader of secrets) into `c`: "" when
// they are usable. `path` is the configuration's, that file names resolve against; `http2`
// whether http_server_config leaves HTTP/2 on, as Go's server would.
std::string tls_problem(const std::string &path, const tls_settings &ts, bool http2, web_config &c);

}  // namespace tx::webconf
