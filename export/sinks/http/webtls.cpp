// --web-config's tls_server_config, checked with the toolkit's rules (web/tls_config.go): the
// certificate and key loaded into GnuTLS once, so that a mismatch is an error here and not at
// the first connection; the toolkit's versions, cipher suites and curves as GnuTLS priorities;
// the client certificates' CAs and names. The key is read through the one reader of secrets,
// which warns when others may read it.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "webconfig.h"

namespace tx::webconf {

namespace {

// A PEM file is a few KB; anything this large is not one.
constexpr size_t max_pem_bytes = 1024 * 1024;

constexpr std::string_view tls_keys[] = {"cert_file",
                                         "key_file",
                                         "cert",
                                         "key",
                                         "client_auth_type",
                                         "client_ca_file",
                                         "client_ca",
                                         "min_version",
                                         "max_version",
                                         "cipher_suites",
                                         "curve_preferences",
                                         "prefer_server_cipher_suites",
                                         "client_allowed_sans"};

struct auth_type_name {
    std::string_view name;
    client_auth type;
};
constexpr auth_type_name auth_types[] = {
    {"NoClientCert", client_auth::none},
    {"RequestClientCert", client_auth::request},
    {"RequireAnyClientCert", client_auth::require_any},
    // The toolkit's older name of RequireAnyClientCert, which it still takes.
    {"RequireClientCert", client_auth::require_any},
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

// The cipher suites the toolkit takes (Go's tls.CipherSuites(), the secure ones), as the parts
// a GnuTLS priority string names: the key exchange (none for TLS 1.3's suites), the cipher and
// the MAC. GnuTLS offers the suites that its lists combine, so that a list naming some of
// them allows the nearest set GnuTLS can say.
struct cipher_suite {
    std::string_view name;
    const char *kx, *cipher, *mac;
};
constexpr cipher_suite cipher_suites[] = {
    {"TLS_AES_128_GCM_SHA256", nullptr, "AES-128-GCM", "AEAD"},
    {"TLS_AES_256_GCM_SHA384", nullptr, "AES-256-GCM", "AEAD"},
    {"TLS_CHACHA20_POLY1305_SHA256", nullptr, "CHACHA20-POLY1305", "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA", "AES-128-CBC", "SHA1"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA", "AES-256-CBC", "SHA1"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA", "AES-128-CBC", "SHA1"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA", "AES-256-CBC", "SHA1"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA", "AES-128-GCM", "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA", "AES-256-GCM", "AEAD"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA", "AES-128-GCM", "AEAD"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA", "AES-256-GCM", "AEAD"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA", "CHACHA20-POLY1305", "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA", "CHACHA20-POLY1305", "AEAD"},
};
// Go's HTTP/2 needs one of these among the suites of TLS 1.2 and older.
constexpr std::string_view http2_suites[] = {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                                             "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"};

struct curve {
    std::string_view name;
    const char *gnutls;
};
constexpr curve curves[] = {
    {"CurveP256", "GROUP-SECP256R1"},
    {"CurveP384", "GROUP-SECP384R1"},
    {"CurveP521", "GROUP-SECP521R1"},
    {"X25519", "GROUP-X25519"},
};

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

std::string utc_text(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    tm parts;
    gmtime_r(&tt, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
    return text;
}

// The certificate's time of validity: its end kept, a note when it is out of it now.
void certificate_times(const std::string &pem, const std::string &named, web_config &c) {
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) < 0) return;
    gnutls_datum_t d{reinterpret_cast<unsigned char *>(const_cast<char *>(pem.data())),
                     static_cast<unsigned>(pem.size())};
    if (gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_PEM) >= 0) {
        int64_t from = gnutls_x509_crt_get_activation_time(crt);
        c.cert_not_after = gnutls_x509_crt_get_expiration_time(crt);
        int64_t now = time(nullptr);
        if (now > c.cert_not_after)
            c.notes.push_back("tls_server_config: the certificate " + named + " expired on " +
                              utc_text(c.cert_not_after) + "; clients will refuse it");
        else if (now < from)
            c.notes.push_back("tls_server_config: the certificate " + named +
                              " is valid only from " + utc_text(from) + "; clients will refuse it");
    }
    gnutls_x509_crt_deinit(crt);
}

// The GnuTLS priorities of the versions from `low` to `high` (indexes of tls_versions), the
// cipher suites and the curves; "" in `problem` when they are all known.
std::string priorities(int low, int high, const std::vector<std::string> &suites,
                       const std::vector<std::string> &groups, bool server_order,
                       std::string &problem) {
    std::string p = server_order ? "NORMAL:%SERVER_PRECEDENCE:-VERS-ALL" : "NORMAL:-VERS-ALL";
    for (int i = low; i <= high; ++i) p += std::string(":+") + tls_versions[i].gnutls;
    if (!suites.empty()) {
        std::vector<std::string> kx, ciphers, macs;
        auto add = [](std::vector<std::string> &to, const char *what) {
            if (what && std::find(to.begin(), to.end(), what) == to.end()) to.push_back(what);
        };
        for (const auto &name : suites) {
            const cipher_suite *s = named(cipher_suites, name);
            if (!s) {
                problem = "tls_server_config: cipher_suites: unknown cipher " + shown(name) +
                          " (known: " + names_of(cipher_suites) + ")";
                return "";
            }
            add(kx, s->kx);
            add(ciphers, s->cipher);
            add(macs, s->mac);
        }
        // TLS 1.3's own suites are not chosen by the list, as in Go: they stay offered.
        if (high == 3)
            for (const auto &cs : cipher_suites)
                if (!cs.kx) {
                    add(ciphers, cs.cipher);
                    add(macs, cs.mac);
                }
        p += ":-KX-ALL:-CIPHER-ALL:-MAC-ALL";
        for (const auto &k : kx) p += ":+" + k;
        for (const auto &ci : ciphers) p += ":+" + ci;
        for (const auto &m : macs) p += ":+" + m;
    }
    if (groups.empty()) {
        // Go's own order (X25519 first), which the toolkit serves with: with GnuTLS's order
        // and the server's precedence, a client that sent its X25519 key share (Go, browsers)
        // would be asked again for a P-256 one, a round trip more on every new connection.
        p += ":-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1";
    } else {
        p += ":-GROUP-ALL";
        for (const auto &name : groups) {
            const curve *g = named(curves, name);
            if (!g) {
                problem = "tls_server_config: curve_preferences: unknown curve " + shown(name) +
                          " (known: " + names_of(curves) + ")";
                return "";
            }
            p += std::string(":+") + g->gnutls;
        }
    }
    return p;
}

}  // namespace

std::string tls_read(const YAML::Node &t, tls_settings &ts) {
    if (!t.IsMap()) return "tls_server_config: not a map of settings";
    std::string why = key_problem(t, "tls_server_config", tls_keys);
    if (!why.empty()) return why;
    for (auto [key, out] : {std::pair{"cert_file", &ts.cert_file},
                            {"key_file", &ts.key_file},
                            {"cert", &ts.cert},
                            {"key", &ts.key},
                            {"client_auth_type", &ts.auth},
                            {"client_ca_file", &ts.ca_file},
                            {"client_ca", &ts.ca},
                            {"min_version", &ts.min_version},
                            {"max_version", &ts.max_version}})
        if (!scalar(t, key, *out))
            return std::string("tls_server_config: ") + key + ": not a value";
    for (auto [key, out] : {std::pair{"cipher_suites", &ts.suites},
                            {"curve_preferences", &ts.groups},
                            {"client_allowed_sans", &ts.sans}})
        if (!names(t, key, *out))
            return std::string("tls_server_config: ") + key + ": not a list of names";
    if (!boolean(t, "prefer_server_cipher_suites", ts.server_order))
        return "tls_server_config: prefer_server_cipher_suites: not true or false";
    return "";
}

std::string tls_problem(const std::string &path, const tls_settings &ts, bool http2,
                        web_config &c) {
    int low = -1, high = -1;
    for (size_t i = 0; i < std::size(tls_versions); ++i) {
        if (tls_versions[i].name == ts.min_version) low = static_cast<int>(i);
        if (tls_versions[i].name == ts.max_version) high = static_cast<int>(i);
    }
    if (low < 0)
        return "tls_server_config: min_version " + shown(ts.min_version) + " is none of " +
               names_of(tls_versions);
    if (high < 0)
        return "tls_server_config: max_version " + shown(ts.max_version) + " is none of " +
               names_of(tls_versions);
    if (low > high) return "tls_server_config: min_version is above max_version";
    std::string why;
    c.priorities = priorities(low, high, ts.suites, ts.groups, ts.server_order, why);
    if (!why.empty()) return why;
    // Without a certificate, a key or anything of client certificates, the toolkit serves plain
    // HTTP, whatever else the section says.
    if (!ts.enabled()) return "";
    if (ts.cert_file.empty() && ts.cert.empty()) return "tls_server_config: cert_file is missing";
    if (ts.key_file.empty() && ts.key.empty()) return "tls_server_config: key_file is missing";
    c.tls = true;
    std::string cert_named = ts.cert_file.empty() ? "cert" : shown(ts.cert_file);
    if (!ts.cert_file.empty()) {
        c.cert_pem = read_pem(resolved(path, ts.cert_file), "cert_file", why);
        if (!why.empty()) return why;
    } else {
        c.cert_pem = ts.cert;
    }
    if (!ts.key_file.empty()) {
        // The key through the one reader of secrets: its permissions are checked as a
        // password file's are.
        secret s =
            read_secret({resolved(path, ts.key_file), nullptr, "key_file", secret_form::whole});
        if (!s.error.empty()) return "tls_server_config: " + s.error;
        if (!s.warning.empty()) c.notes.push_back("tls_server_config: " + s.warning);
        c.key_pem = s.value;
    } else {
        c.key_pem = ts.key;
    }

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
        return "tls_server_config: " +
               (ts.cert_file.empty() ? std::string("cert") : "cert_file " + shown(ts.cert_file)) +
               " and " +
               (ts.key_file.empty() ? std::string("key") : "key_file " + shown(ts.key_file)) +
               ": " + gnutls_strerror(rc);
    certificate_times(c.cert_pem, cert_named, c);

    c.client_auth_type = client_auth::none;
    if (!ts.auth.empty()) {
        const auth_type_name *a = named(auth_types, ts.auth);
        if (!a)
            return "tls_server_config: client_auth_type " + shown(ts.auth) + " is none of " +
                   names_of(auth_types);
        c.client_auth_type = a->type;
    }
    if (!ts.ca_file.empty() || !ts.ca.empty()) {
        const char *key = ts.ca_file.empty() ? "client_ca" : "client_ca_file";
        if (c.client_auth_type == client_auth::none)
            return std::string("tls_server_config: ") + key +
                   " is given, but client_auth_type is NoClientCert";
        if (!ts.ca_file.empty()) {
            c.client_ca_pem = read_pem(resolved(path, ts.ca_file), key, why);
            if (!why.empty()) return why;
        } else {
            c.client_ca_pem = ts.ca;
        }
        gnutls_x509_trust_list_t list = nullptr;
        if (gnutls_x509_trust_list_init(&list, 0) < 0) return "GnuTLS: out of memory";
        gnutls_datum_t ca_datum{reinterpret_cast<unsigned char *>(c.client_ca_pem.data()),
                                static_cast<unsigned>(c.client_ca_pem.size())};
        rc = gnutls_x509_trust_list_add_trust_mem(list, &ca_datum, nullptr, GNUTLS_X509_FMT_PEM, 0,
                                                  0);
        gnutls_x509_trust_list_deinit(list, 1);
        if (rc <= 0)
            return std::string("tls_server_config: ") + key +
                   (ts.ca_file.empty() ? "" : " " + shown(ts.ca_file)) + ": " +
                   "no certificate in it";
    } else {
        // As the toolkit does (Go's default): client certificates that are verified are
        // verified against the system's CAs.
        c.system_cas = true;
    }
    c.client_allowed_sans = ts.sans;
    // Go's HTTP/2 (on unless http2: false) refuses a list of TLS 1.2 suites without one it needs;
    // the toolkit then does not serve, and neither does this server, so that one file means the
    // same to both.
    if (http2 && !ts.suites.empty() && low < 3 &&
        std::none_of(ts.suites.begin(), ts.suites.end(),
                     [](const std::string &s) { return one_of(http2_suites, s); }))
        return "tls_server_config: cipher_suites: with http2 (the default) and TLS 1.2 or older, "
               "one of " +
               names_of(http2_suites) + " is needed (or http_server_config: http2: false)";
    const char *err = nullptr;
    gnutls_priority_t prio = nullptr;
    if (gnutls_priority_init(&prio, c.priorities.c_str(), &err) < 0)
        return "tls_server_config: GnuTLS does not take these versions, suites and curves";
    gnutls_priority_deinit(prio);
    return "";
}
}  // namespace tx::webconf
