// templog-export with the web configurations of the Prometheus exporter toolkit's own tests
// (web/testdata of github.com/prometheus/exporter-toolkit), one row each: the files as the
// toolkit has them, beside certificates made here with openssl in their place (an RSA server
// certificate from a CA of the test's own; the two self-signed client certificates, the second
// naming test3). A configuration the toolkit takes starts the exporter, and the requests the
// toolkit's tests make get the same answer over the scheme it gives; one it refuses ends the
// start with status 2, naming the key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "web_door.h"

// The rows name only the fields they set, by designated initializers: the others keep their
// defaults, which GCC 12 warns about all the same.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using tt::contains;

// A self-signed client certificate NAME.pem and its key NAME.key, that is its own CA, naming
// `san` when given.
tt::test_ca self_signed_client(const tt::scratch &s, const std::string &name, const std::string &cn,
                               const std::string &san) {
    // The pair holds two paths of the same kind, key first and certificate second. Swapping them
    // would still compile, and openssl would then write the key into NAME.pem, which the rows name
    // as client_ca_file.
    tt::test_ca c{s.path(name + ".key"), s.path(name + ".pem")};
    // With -x509 one run makes both the key and the certificate signed by it, so no request file
    // is needed as in rsa_server. -nodes leaves the key without a passphrase and -subj gives the
    // name, so openssl has nothing to ask on a terminal. CA:TRUE lets the same file stand as
    // client_ca_file for the certificate it holds, and clientAuth marks it for the client's end of
    // a handshake.
    std::vector<std::string> args = {"openssl",
                                     "req",
                                     "-x509",
                                     "-newkey",
                                     "ec",
                                     "-pkeyopt",
                                     "ec_paramgen_curve:P-256",
                                     "-nodes",
                                     "-keyout",
                                     c.key,
                                     "-out",
                                     c.cert,
                                     "-days",
                                     "2",
                                     "-subj",
                                     "/CN=" + cn,
                                     "-addext",
                                     "basicConstraints=critical,CA:TRUE",
                                     "-addext",
                                     "extendedKeyUsage=clientAuth"};
    // With `san` empty, as for client_selfsigned, the certificate gets no subjectAltName at all.
    // Otherwise the value goes to openssl as it stands and must carry its type: client2 is given
    // DNS:test3, while the rows' client_allowed_sans list just test3.
    if (!san.empty()) {
        args.push_back("-addext");
        args.push_back("subjectAltName=" + san);
    }
    // This has to be EXPECT_TRUE: the ASSERT macros return from the function without a value,
    // which one that returns a test_ca cannot do. After a failure the paths are returned all the
    // same, though the files may not be there. The log's text is read only when the check fails.
    EXPECT_TRUE(tt::run_tool(args, s.path("openssl.log"))) << th::read_file(s.path("openssl.log"));
    return c;
}

// The toolkit's server certificate is RSA (its cipher suite cases are ECDHE-RSA ones): an RSA
// key, signed by `ca`, for 127.0.0.1 and localhost, as server.crt and server.key.
tt::test_ca rsa_server(const tt::scratch &s, const tt::test_ca &ca) {
    // These names are fixed by tls_part, which gives server.crt and server.key without a
    // directory. They lie in the same scratch directory as the web.yml each row writes.
    tt::test_ca c{s.path("server.key"), s.path("server.crt")};
    std::string csr = s.path("server.csr"), ext = s.path("server.ext");
    th::write_file(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
    // Step one of two: a new RSA key and a request for a certificate. Without -x509 nothing is
    // signed yet, so c.cert does not exist until the next command has run.
    EXPECT_TRUE(tt::run_tool({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", c.key,
                              "-out", csr, "-subj", "/CN=localhost"},
                             s.path("openssl.log")))
        << th::read_file(s.path("openssl.log"));
    // Step two: the CA signs the request, so `ca` must have been made before and the request must
    // be on disk. -CAcreateserial makes the CA's serial number file when there is none. Two days
    // of validity are enough, as the certificates are made anew on each run.
    EXPECT_TRUE(
        tt::run_tool({"openssl", "x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key,
                      "-CAcreateserial", "-out", c.cert, "-days", "2", "-extfile", ext},
                     s.path("openssl.log")))
        << th::read_file(s.path("openssl.log"));
    return c;
}

// A PEM file's text as a YAML block under a key at two spaces ("  cert: |").
std::string inline_pem(const std::string &key, const std::string &file) {
    // The "|" begins a YAML literal block, which keeps the line breaks a PEM text depends on. The
    // caller puts the result right under "tls_server_config:" or after another key of that
    // section, since the two spaces before the key make it a member of it.
    std::string text = th::read_file(file), out = "  " + key + ": |\n";
    size_t at = 0;
    // Copies line by line. For "A\nB\n", `at` goes 0, 2, 4 and stops at the size, 4, so the last
    // line break adds no empty line. For "A\nB" the second search finds nothing, `end` becomes the
    // size, 3, and `at` becomes 4, which also ends the loop. An empty file gives the key's line
    // alone.
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        // Every line needs the four spaces, deeper than the key's two: a line indented less would
        // end the block in the middle of the certificate.
        out += "    " + text.substr(at, end - at) + "\n";
        at = end + 1;
    }
    return out;
}

// One request of a row and what it gets: the status (0: no answer, a failed handshake), or,
// with `not_ok`, anything but 200 (the toolkit fails the handshake where this server answers
// 403 for a missing or untrusted client certificate).
struct request {
    // Only a label for the failure messages. The defaults of the other fields describe the
    // commonest request, HTTPS without a client certificate or a login that gets 200, so a row
    // spells out just what differs.
    const char *what;
    bool plain = false;
    // What the client brings to the handshake: a certificate, a highest TLS version, ciphers or
    // curves. The certificate is held by pointer, so the test_ca it points to must outlive the
    // row.
    td::client_side side;
    std::string userpwd;
    long status = 200;
    // Looked at before `status`, which then has no effect: a request with not_ok set passes on 403
    // as well as on 0.
    bool not_ok = false;
    // Empty means that the headers are not looked at.
    std::string header;  // a header line the answer must have
};

// One configuration and what must come of it. `refused` chooses the path through the test: with a
// message the exporter has to end by itself, with null it has to listen and answer each of the
// requests.
struct toolkit_case {
    // The default for `q` lets the row of a refused configuration end after its message, as its
    // requests would never be sent.
    toolkit_case(const char *f, std::string y, const char *r, std::vector<request> q = {})
        : file(f), yaml(std::move(y)), refused(r), requests(std::move(q)) {}
    // Used as the label of the row, not as a path: the text is written to web.yml whichever name
    // stands here. One thing hangs on it, though: a name that begins with "somefile" leaves the
    // file unwritten.
    const char *file;  // in the toolkit's web/testdata
    std::string yaml;
    const char *refused;  // a part of the message; null: it starts
    std::vector<request> requests;
};

// The section is left open and ends with a line break, so a row can append further keys at two
// spaces. A key appended at the margin, such as basic_auth_users, closes the section, so all TLS
// keys have to come before it.
const char *const tls_part =
    "tls_server_config:\n  cert_file: \"server.crt\"\n"
    "  key_file: \"server.key\"\n";
// A further key of the section tls_part opens, so it must follow before any key at the margin.
const char *const verify_if_given = "  client_auth_type: \"VerifyClientCertIfGiven\"\n";
// The toolkit's users (web_config_users.good.yml): alice cost 12, bob 18, carol and dave 10.
const char *const users =
    "basic_auth_users:\n"
    "  alice: $2y$12$1DpfPeqF9HzHJt.EWswy1exHluGfbhnn3yXhR7Xes6m3WJqFg0Wby\n"
    "  bob: $2y$18$4VeFDzXIoPHKnKTU3O3GH.N.vZu06CVqczYZ8WvfzrddFU6tGqjR.\n"
    "  carol: $2y$10$qRTBuFoULoYNA7AQ/F3ck.trZBPyjV64.oA4ZsSBCIWvXuvQlQTuu\n"
    "  dave: $2y$10$2UXri9cIDdgeKjBo4Rlpx.U3ZLDV8X1IxKmsfOvhcM5oXQt/mLmXq\n";

// The certificates are made once and shared, while each row gets its own web.yml, port and
// exporter process. No row depends on what another did, so they can be added or moved freely.
TEST(ExporterToolkit, EachTestdataConfigurationStartsAndAnswersOrIsRefusedAsTheToolkitDoes) {
    tt::scratch s;
    std::string logs = td::one_log(s);
    tt::test_ca ca = tt::make_ca(s, "toolkit");
    // Needs `ca` made first, whose key signs it. The same CA's certificate is handed to every
    // request below as the one to check the server by.
    tt::test_ca server = rsa_server(s, ca);
    // Neither client certificate is signed by `ca` or by the other. So client2 can play the
    // stranger where client_selfsigned.pem is the client CA, and be the one accepted where its own
    // file is.
    tt::test_ca client = self_signed_client(s, "client_selfsigned", "test", "");
    tt::test_ca client2 = self_signed_client(s, "client2_selfsigned", "test3", "DNS:test3");
    // A std::string, because the rows add string literals and other `const char *` parts to it,
    // and two such pointers cannot be added to each other.
    const std::string tls = tls_part;
    const request https_ok{.what = "https"};
    // Any outcome but 200 will do here, whether the server answers with an error or the client
    // gets no answer at all.
    const request plain_to_https{
        .what = "plain HTTP to the HTTPS server", .plain = true, .not_ok = true};
    const request with_client{.what = "with the self-signed client certificate",
                              .side = {.cert = &client}};
    const request without_client{.what = "without a client certificate", .not_ok = true};
    // The expected message also tells which check comes first. With both paths empty and
    // client_auth_type "x", it is cert_file that is reported missing. In the keyPath_invalid row
    // cert_file is "server.cert", but the file made here is server.crt, so the message names
    // cert_file although the key's file is absent too.
    const std::vector<toolkit_case> cases = {
        {"web_config_empty.yml", "", nullptr, {{.what = "plain", .plain = true}}},
        {"web_config_junk.yml",
         "hWkNKCp3fvIx3jKnsaBI\nTuEjdwNS8A2vYdFbiKqr\nay3RiOtykgt4m6m3KOol\n",
         "not a map of settings"},
        {"web_config_junk_key.yml", "tls_server_config:\n  cert_filse: \"server.crt\"\n",
         "unknown key cert_filse"},
        {"web_config_noAuth_certPath_empty.bad.yml",
         "tls_server_config:\n  cert_file: \"\"\n  key_file: \"server.key\"\n",
         "cert_file is missing"},
        {"web_config_noAuth_cert_empty.bad.yml",
         "tls_server_config:\n  cert: \"\"\n  key_file: \"server.key\"\n", "cert_file is missing"},
        {"web_config_noAuth_keyPath_empty.bad.yml",
         "tls_server_config:\n  cert_file: \"server.crt\"\n  key_file: \"\"\n",
         "key_file is missing"},
        {"web_config_noAuth_key_empty.bad.yml",
         "tls_server_config:\n  cert_file: \"server.crt\"\n  key: \"\"\n", "key_file is missing"},
        {"web_config_noAuth_certPath_keyPath_empty.bad.yml",
         "tls_server_config:\n  cert_file: \"\"\n  key_file: \"\"\n  client_auth_type: \"x\"\n",
         "cert_file is missing"},
        {"web_config_noAuth_certPath_invalid.bad.yml",
         "tls_server_config:\n  cert_file: \"somefile\"\n  key_file: \"server.key\"\n",
         "cert_file"},
        {"web_config_noAuth_keyPath_invalid.bad.yml",
         "tls_server_config:\n  cert_file: \"server.cert\"\n  key_file: \"somefile\"\n",
         "cert_file"},
        {"web_config_noAuth_certPath_keyPath_invalid.bad.yml",
         "tls_server_config:\n  cert_file: \"somefile\"\n  key_file: \"somefile\"\n", "cert_file"},
        {"web_config_noAuth.bad.yml", tls + "  client_ca_file: \"/dev/null\"\n",
         "client_ca_file is given, but client_auth_type is NoClientCert"},
        {"web_config_auth_clientCAs_invalid.bad.yml", tls + "  client_ca_file: \"somefile\"\n",
         "client_ca_file"},
        {"web_config_auth_user_list_invalid.bad.yml", tls + "basic_auth_users:\n  john: doe\n",
         "john: not a bcrypt hash"},
        {"web_config_noAuth_inventedCiphers.bad.yml",
         tls + verify_if_given + "  cipher_suites:\n  - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA2048\n",
         "unknown cipher TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA2048"},
        {"web_config_noAuth_inventedCurves.bad.yml",
         tls + verify_if_given + "  curve_preferences:\n    - CurveP257\n",
         "unknown curve CurveP257"},
        {"web_config_noAuth_wrongTLSVersion.bad.yml",
         tls + verify_if_given + "  min_version: TLS111\n", "min_version TLS111 is none of"},
        {"web_config_noAuth.good.yml",
         tls + verify_if_given,
         nullptr,
         {https_ok,
          plain_to_https,
          {.what = "TLS 1.1 at most",
           .side = {.max_version = CURL_SSLVERSION_MAX_TLSv1_1},
           .status = 0},
          // Checked against the system's CAs, which never signed it.
          {.what = "an untrusted client certificate", .side = {.cert = &client}, .status = 403}}},
        {"web_config_noAuth_tlsInline.good.yml",
         "tls_server_config:\n" + inline_pem("cert", server.cert) + inline_pem("key", server.key),
         nullptr,
         {https_ok}},
        {"web_config_noAuth_allCiphers.good.yml",
         tls + verify_if_given +
             "  cipher_suites:\n"
             "  - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\n"
             "  - TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384\n"
             "  - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n"
             "  - TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\n"
             "  - TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256\n"
             "  - TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256\n"
             "  - TLS_AES_128_GCM_SHA256\n"
             "  - TLS_AES_256_GCM_SHA384\n"
             "  - TLS_CHACHA20_POLY1305_SHA256\n"
             "  - TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA\n"
             "  - TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA\n"
             "  - TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA\n"
             "  - TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA\n",
         nullptr,
         {https_ok,
          {.what = "TLS 1.2 with ECDHE-RSA-AES256-SHA",
           .side = {.max_version = CURL_SSLVERSION_MAX_TLSv1_2,
                    .ciphers = "ECDHE-RSA-AES256-SHA"}}}},
        {"web_config_noAuth_someCiphers.good.yml",
         tls + verify_if_given +
             "  cipher_suites:\n  - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n"
             "  - TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\n  min_version: TLS12\n"
             "  max_version: TLS12\n",
         nullptr,
         {{.what = "ECDHE-RSA-AES128-GCM-SHA256",
           .side = {.ciphers = "ECDHE-RSA-AES128-GCM-SHA256"}},
          {.what = "ECDHE-RSA-AES256-SHA, not listed",
           .side = {.ciphers = "ECDHE-RSA-AES256-SHA"},
           .status = 0}}},
        {"web_config_noAuth_someCiphers_noOrder.good.yml",
         tls + verify_if_given +
             "  cipher_suites:\n  - TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\n"
             "  - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n  prefer_server_cipher_suites: false\n"
             "  min_version: TLS12\n  max_version: TLS12\n",
         nullptr,
         {{.what = "ECDHE-RSA-AES128-GCM-SHA256",
           .side = {.ciphers = "ECDHE-RSA-AES128-GCM-SHA256"}}}},
        {"web_config_noAuth_allCurves.good.yml",
         tls + verify_if_given +
             "  curve_preferences:\n    - CurveP256\n    - CurveP384\n    - CurveP521\n"
             "    - X25519\n",
         nullptr,
         {https_ok}},
        {"web_config_noAuth_someCurves.good.yml",
         tls + verify_if_given + "  min_version: TLS13\n  curve_preferences:\n  - CurveP521\n",
         nullptr,
         {{.what = "P-521", .side = {.curves = "P-521"}},
          {.what = "P-384, not listed", .side = {.curves = "P-384"}, .status = 0}}},
        {"web_config_noAuth_noHTTP2.good.yml",
         tls + verify_if_given +
             "  cipher_suites:\n    - TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\n"
             "  max_version: TLS12\nhttp_server_config:\n  http2: false\n",
         nullptr,
         {https_ok}},
        {"web_config_noAuth_noHTTP2Cipher.bad.yml",
         tls + verify_if_given +
             "  cipher_suites:\n    - TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\n"
             "  max_version: TLS12\n",
         "cipher_suites: with http2"},
        {"web_config_headers.good.yml",
         "http_server_config:\n  headers:\n    X-Frame-Options: deny\n"
         "    Strict-Transport-Security: max-age=31536000; includeSubDomains\n"
         "    X-Content-Type-Options: nosniff\n    X-XSS-Protection: 1\n"
         "    Content-Security-Policy: \"default-src 'self' *.test.example.net\"\n",
         nullptr,
         {{.what = "plain, X-Frame-Options", .plain = true, .header = "X-Frame-Options: deny"},
          {.what = "plain, the CSP given",
           .plain = true,
           .header = "Content-Security-Policy: default-src 'self' *.test.example.net"},
          {.what = "plain, HSTS",
           .plain = true,
           .header = "Strict-Transport-Security: max-age=31536000; includeSubDomains"}}},
        {"web_config_headers_content_type_options.bad.yml",
         "http_server_config:\n  headers:\n    X-Content-Type-Options: sniff\n",
         "X-Content-Type-Options is none of nosniff"},
        {"web_config_headers_frame_options.bad.yml",
         "http_server_config:\n  headers:\n    X-Frame-Options: foo\n",
         "X-Frame-Options is none of deny, sameorigin"},
        {"web_config_headers_extra_header.bad.yml",
         "http_server_config:\n  headers:\n    Content-Type: foo\n", "Content-Type cannot be set"},
        {"tls_config_noAuth.requireanyclientcert.good.yml",
         tls + "  client_auth_type: \"RequireAnyClientCert\"\n",
         nullptr,
         {with_client, without_client}},
        {"tls_config_noAuth.requireanyclientcertkeyinline.good.yml",
         "tls_server_config:\n  cert_file: \"server.crt\"\n" + inline_pem("key", server.key) +
             "  client_auth_type: \"RequireAnyClientCert\"\n",
         nullptr,
         {with_client, without_client}},
        {"tls_config_noAuth.requireandverifyclientcert.good.yml",
         tls + "  client_auth_type: \"RequireAndVerifyClientCert\"\n"
               "  client_ca_file: \"client_selfsigned.pem\"\n",
         nullptr,
         {with_client,
          without_client,
          {.what = "another client certificate", .side = {.cert = &client2}, .not_ok = true}}},
        {"web_config_noAuth.good.blocking.yml",
         tls + "  client_auth_type: \"RequireAndVerifyClientCert\"\n",
         nullptr,
         {without_client,
          {.what = "a client certificate no system CA signed",
           .side = {.cert = &client},
           .status = 403}}},
        {"web_config_auth_client_san.good.yaml",
         tls + "  client_auth_type: \"RequireAndVerifyClientCert\"\n"
               "  client_ca_file: \"client2_selfsigned.pem\"\n"
               "  client_allowed_sans:\n    - \"one\"\n    - \"test3\"\n    - \"two\"\n",
         nullptr,
         {{.what = "a certificate naming test3", .side = {.cert = &client2}}}},
        {"web_config_auth_client_san.bad.yaml",
         tls + "  client_auth_type: \"RequireAndVerifyClientCert\"\n"
               "  client_ca_file: \"client2_selfsigned.pem\"\n"
               "  client_allowed_sans:\n    - \"bad\"\n",
         nullptr,
         {{.what = "a certificate naming only test3", .side = {.cert = &client2}, .not_ok = true}}},
        {"web_config_rate_limiter_nonblocking.yaml",
         "rate_limit:\n  interval: 0\n  burst: 0\n",
         nullptr,
         {{.what = "plain", .plain = true}}},
        // Go's limiter with no burst lets nothing through.
        {"web_config_rate_limiter_one_second.yaml",
         "rate_limit:\n  interval: \"1s\"\n  burst: 0\n",
         nullptr,
         {{.what = "plain", .plain = true, .status = 429, .header = "Retry-After: "}}},
        {"web_config_users_noTLS.good.yml",
         users,
         nullptr,
         {{.what = "no login", .plain = true, .status = 401},
          {.what = "dave", .plain = true, .userpwd = "dave:dave123"},
          {.what = "dave, a wrong password", .plain = true, .userpwd = "dave:bad", .status = 401}}},
        {"web_config_users.good.yml",
         tls + users,
         nullptr,
         {{.what = "no login", .status = 401},
          {.what = "dave", .userpwd = "dave:dave123"},
          {.what = "carol", .userpwd = "carol:carol123"},
          {.what = "an unknown user", .userpwd = "nonexistent:nonexistent", .status = 401}}},
        {"somefile (no such file)", "", "No such file or directory"},
        // Not among the files, but as the toolkit reads them (its TLSConfig.IsEnabled): a TLS
        // section without a certificate, a key or client certificates is plain HTTP.
        {"tls_server_config: {}",
         "tls_server_config: {}\n",
         nullptr,
         {{.what = "plain", .plain = true}}},
        {"min_version alone",
         "tls_server_config:\n  min_version: TLS13\n",
         nullptr,
         {{.what = "plain", .plain = true}}},
        {"http2: true",
         "http_server_config:\n  http2: true\n",
         nullptr,
         {{.what = "plain", .plain = true}}},
    };
    for (const auto &c : cases) {
        // All rows run through the same few checks, so without this a failure would not tell which
        // configuration it belongs to.
        SCOPED_TRACE(c.file);
        std::string file = s.path("web.yml");
        // Takes away the file of the row before. Without it the "somefile" row, which writes none,
        // would start with the previous configuration. On the first pass there is nothing to
        // remove and the failure is ignored.
        unlink(file.c_str());
        // rfind with position 0 can match only at the start, so it gives 0 for "somefile (no such
        // file)" and npos for "web_config_empty.yml". The latter is therefore written, with no
        // text in it: an empty file must start the exporter, a missing one must not.
        if (std::string_view(c.file).rfind("somefile", 0) != 0) th::write_file(file, c.yaml);
        // Sets the mode whatever the umask made of it, readable by the owner alone, as the text
        // may hold a private key or password hashes. It has to come before the exporter starts.
        // Where no file was written it fails, and that is ignored.
        chmod(file.c_str(), 0600);
        int port = tt::free_port();
        tt::exporter_run ex(
            {"--listen", "127.0.0.1:" + std::to_string(port), "--web-config", file, logs}, s.dir);
        if (c.refused) {
            // The exporter must end by itself within the 30 s given. Waiting first also means that
            // its message is complete when the next two checks read it.
            EXPECT_EQ(ex.wait(30), 2) << ex.err();
            // The message has to name the option and the full path handed over, so the missing
            // file is reported as web.yml too, not as "somefile".
            EXPECT_TRUE(contains(ex.err(), "templog-export: --web-config " + file + ": "))
                << ex.err();
            // Found anywhere in the output, so a row may give as little as "cert_file" where the
            // rest of the wording does not matter.
            EXPECT_TRUE(contains(ex.err(), c.refused)) << ex.err();
            continue;
        }
        // Requests sent before the port is open would get no answer and look like failed
        // handshakes, status 0. A failure here leaves the whole test, not just this row, so the
        // rows after it are not run.
        ASSERT_TRUE(td::listens(port)) << ex.err();
        for (const auto &r : c.requests) {
            // Every request asks for /metrics, so the rows differ only in how the client connects
            // and logs in. The CA is passed for plain requests as well, which have no certificate
            // to check.
            td::reply got = td::get(port, "/metrics", ca.cert, r.userpwd, r.side, r.plain);
            if (r.not_ok) {
                EXPECT_NE(got.status, 200) << r.what << ": " << ex.err();
            } else {
                EXPECT_EQ(got.status, r.status) << r.what << ": " << got.body << ex.err();
            }
            // The text is looked for as a part of the headers, so "Retry-After: " in the rate
            // limit row accepts whatever delay the server gives, while "X-Frame-Options: deny"
            // fixes the value as well.
            if (!r.header.empty()) {
                EXPECT_TRUE(contains(got.headers, r.header)) << r.what << ": " << got.headers;
            }
        }
        // Status 0 shows that the exporter was still running after the refused handshakes and
        // logins of the row and ended in good order when told to. Refused configurations never
        // come here, their process having ended already.
        EXPECT_EQ(ex.stop(), 0) << ex.err();
    }
}

}  // namespace
