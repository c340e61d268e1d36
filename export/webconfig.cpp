// --web-config: the web configuration file of Prometheus' exporter toolkit (the one
// node_exporter and Prometheus read), parsed with yaml-cpp and checked whole before anything
// uses it: TLS (the certificate and key loaded into GnuTLS once, so that a mismatch is an error
// here and not at the first connection) and the HTTP Basic users with their bcrypt hashes.
// Nothing read from the file is ever put into a message but its key names and file names.
#include <crypt.h>
#include <gnutls/gnutls.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "export.h"

namespace tx {

namespace {

// A PEM file is a few KB; anything this large is not one.
constexpr size_t max_pem_bytes = 1024 * 1024;

constexpr std::string_view top_keys[] = {"tls_server_config", "basic_auth_users"};
constexpr std::string_view tls_keys[] = {"cert_file",      "key_file",    "client_auth_type",
                                         "client_ca_file", "min_version", "max_version"};
// Keys of the toolkit's format that this server does not implement: refused by name rather than
// ignored, so that nobody believes a setting is in force when it is not.
constexpr std::string_view unsupported_keys[] = {"http_server_config",
                                                 "cert",
                                                 "key",
                                                 "client_ca",
                                                 "cipher_suites",
                                                 "curve_preferences",
                                                 "prefer_server_cipher_suites",
                                                 "client_allowed_sans",
                                                 "rate_limit"};

struct auth_type_name {
    std::string_view name;
    client_auth type;
};
constexpr auth_type_name auth_types[] = {
    {"NoClientCert", client_auth::none},
    {"RequestClientCert", client_auth::request},
    {"RequireAnyClientCert", client_auth::require_any},
    {"VerifyClientCertIfGiven", client_auth::verify_if_given},
    {"RequireAndVerifyClientCert", client_auth::require_and_verify},
};

struct tls_version {
    std::string_view name;
    const char *gnutls;  // its name in a GnuTLS priority string
};
// Oldest first.
constexpr tls_version tls_versions[] = {
    {"TLS10", "VERS-TLS1.0"},
    {"TLS11", "VERS-TLS1.1"},
    {"TLS12", "VERS-TLS1.2"},
    {"TLS13", "VERS-TLS1.3"},
};

template <size_t N>
bool one_of(const std::string_view (&names)[N], std::string_view key) {
    for (auto n : names)
        if (n == key) return true;
    return false;
}

template <size_t N>
std::string names_of(const std::string_view (&names)[N]) {
    std::string out;
    for (auto n : names) out += (out.empty() ? "" : ", ") + std::string(n);
    return out;
}

// Why the keys of the map `node` (at `where`) are not all known, "" when they are.
template <size_t N>
std::string key_problem(const YAML::Node &node, const char *where,
                        const std::string_view (&known)[N]) {
    for (const auto &kv : node) {
        if (!kv.first.IsScalar()) return std::string(where) + ": a key that is not a name";
        std::string key = kv.first.Scalar();
        if (one_of(known, key)) continue;
        if (one_of(unsupported_keys, key))
            return std::string(where) + ": " + shown(key) + " is not supported by templog-export";
        return std::string(where) + ": unknown key " + shown(key) + " (known: " + names_of(known) +
               ")";
    }
    return "";
}

// A scalar value of a key as text; false when it is given but not a scalar.
bool scalar(const YAML::Node &map, const char *key, std::string &out) {
    YAML::Node v = map[key];
    if (!v || v.IsNull()) return true;
    if (!v.IsScalar()) return false;
    out = v.Scalar();
    return true;
}

// A file named in the configuration, relative to the configuration's folder unless absolute
// (as the toolkit resolves it).
std::string resolved(const std::string &config_path, const std::string &name) {
    if (name.empty() || name[0] == '/') return name;
    size_t slash = config_path.rfind('/');
    return slash == std::string::npos ? name : config_path.substr(0, slash + 1) + name;
}

// The whole of a PEM file; "" in `problem` when it was read.
std::string read_pem(const std::string &path, const char *key, std::string &problem) {
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        problem =
            std::string("tls_server_config: ") + key + " " + shown(path) + ": " + strerror(errno);
        return "";
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= max_pem_bytes)
        text.append(buf, n);
    bool failed = ferror(f);
    fclose(f);
    if (failed)
        problem = std::string("tls_server_config: ") + key + " " + shown(path) + ": cannot read it";
    else if (text.size() > max_pem_bytes)
        problem = std::string("tls_server_config: ") + key + " " + shown(path) + ": over 1 MB";
    else if (text.empty())
        problem = std::string("tls_server_config: ") + key + " " + shown(path) + ": empty";
    return text;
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

std::string tls_problem(const std::string &path, const YAML::Node &t, web_config &c) {
    if (!t.IsMap()) return "tls_server_config: not a map of settings";
    std::string why = key_problem(t, "tls_server_config", tls_keys);
    if (!why.empty()) return why;
    std::string cert_file, key_file, auth, ca_file, min_version = "TLS12", max_version = "TLS13";
    for (auto [key, out] : {std::pair{"cert_file", &cert_file},
                            {"key_file", &key_file},
                            {"client_auth_type", &auth},
                            {"client_ca_file", &ca_file},
                            {"min_version", &min_version},
                            {"max_version", &max_version}})
        if (!scalar(t, key, *out))
            return std::string("tls_server_config: ") + key + ": not a value";
    if (cert_file.empty()) return "tls_server_config: cert_file is missing";
    if (key_file.empty()) return "tls_server_config: key_file is missing";
    c.tls = true;
    c.cert_pem = read_pem(resolved(path, cert_file), "cert_file", why);
    if (!why.empty()) return why;
    c.key_pem = read_pem(resolved(path, key_file), "key_file", why);
    if (!why.empty()) return why;

    // The certificate chain and its key, as GnuTLS will take them for the server.
    gnutls_certificate_credentials_t cred = nullptr;
    if (gnutls_certificate_allocate_credentials(&cred) < 0) return "GnuTLS: out of memory";
    std::unique_ptr<gnutls_certificate_credentials_st, void (*)(gnutls_certificate_credentials_t)>
        cred_owner(cred, gnutls_certificate_free_credentials);
    gnutls_datum_t cert_datum{reinterpret_cast<unsigned char *>(c.cert_pem.data()),
                              static_cast<unsigned>(c.cert_pem.size())};
    gnutls_datum_t key_datum{reinterpret_cast<unsigned char *>(c.key_pem.data()),
                             static_cast<unsigned>(c.key_pem.size())};
    int rc = gnutls_certificate_set_x509_key_mem2(cred, &cert_datum, &key_datum,
                                                  GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (rc < 0)
        return "tls_server_config: cert_file " + shown(cert_file) + " and key_file " +
               shown(key_file) + ": " + gnutls_strerror(rc);

    c.client_auth_type = client_auth::none;
    if (!auth.empty()) {
        bool found = false;
        for (const auto &a : auth_types)
            if (a.name == auth) {
                c.client_auth_type = a.type;
                found = true;
            }
        if (!found) {
            std::string names;
            for (const auto &a : auth_types)
                names += (names.empty() ? "" : ", ") + std::string(a.name);
            return "tls_server_config: client_auth_type " + shown(auth) + " is none of " + names;
        }
    }
    if (!ca_file.empty()) {
        if (c.client_auth_type == client_auth::none)
            return "tls_server_config: client_ca_file is given, but client_auth_type is "
                   "NoClientCert";
        c.client_ca_pem = read_pem(resolved(path, ca_file), "client_ca_file", why);
        if (!why.empty()) return why;
        gnutls_datum_t ca_datum{reinterpret_cast<unsigned char *>(c.client_ca_pem.data()),
                                static_cast<unsigned>(c.client_ca_pem.size())};
        rc = gnutls_certificate_set_x509_trust_mem(cred, &ca_datum, GNUTLS_X509_FMT_PEM);
        if (rc <= 0)
            return "tls_server_config: client_ca_file " + shown(ca_file) + ": " +
                   (rc < 0 ? gnutls_strerror(rc) : "no certificate in it");
    } else if (c.client_auth_type != client_auth::none) {
        // libmicrohttpd asks a client for its certificate only with CAs to name.
        return "tls_server_config: client_auth_type " + auth + " needs client_ca_file";
    }

    int low = -1, high = -1;
    for (size_t i = 0; i < std::size(tls_versions); ++i) {
        if (tls_versions[i].name == min_version) low = static_cast<int>(i);
        if (tls_versions[i].name == max_version) high = static_cast<int>(i);
    }
    std::string versions;
    for (const auto &v : tls_versions)
        versions += (versions.empty() ? "" : ", ") + std::string(v.name);
    if (low < 0)
        return "tls_server_config: min_version " + shown(min_version) + " is none of " + versions;
    if (high < 0)
        return "tls_server_config: max_version " + shown(max_version) + " is none of " + versions;
    if (low > high) return "tls_server_config: min_version is above max_version";
    c.priorities = "NORMAL:-VERS-ALL";
    for (int i = low; i <= high; ++i) c.priorities += std::string(":+") + tls_versions[i].gnutls;
    const char *err = nullptr;
    gnutls_priority_t prio = nullptr;
    if (gnutls_priority_init(&prio, c.priorities.c_str(), &err) < 0)
        return "tls_server_config: GnuTLS does not take the versions " + min_version + " to " +
               max_version;
    gnutls_priority_deinit(prio);
    return "";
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
            std::string why = key_problem(root, "web configuration", top_keys);
            if (why.empty() && root["tls_server_config"] && !root["tls_server_config"].IsNull())
                why = tls_problem(path, root["tls_server_config"], c);
            if (why.empty() && root["basic_auth_users"] && !root["basic_auth_users"].IsNull())
                why = users_problem(root["basic_auth_users"], c);
            if (!why.empty()) return shown(path) + ": " + why;
        }
    } catch (const YAML::Exception &e) {
        return shown(path) + ": line " + std::to_string(e.mark.line + 1) + ": " + e.msg;
    }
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
