// Certificates for the tests of templog-export's HTTPS: a CA of the test's own and server
// certificates it signs for 127.0.0.1 and localhost, made with openssl in the scratch folder;
// and a bcrypt hash for a password, made with htpasswd as an admin makes one.
#pragma once

#include <gtest/gtest.h>

#include "servers.h"

namespace tt {

// Runs a command (its output into `log`) to its end; true when it ended with status 0.
inline bool run_tool(const std::vector<std::string> &args, const std::string &log) {
    process p(args, log);
    return p.wait(60) && p.status == 0;
}

struct test_ca {
    std::string key, cert;  // PEM files
};

// A CA named `name`: NAME-ca.key and NAME-ca.pem in the scratch folder.
inline test_ca make_ca(const scratch &s, const std::string &name) {
    test_ca ca{s.path(name + "-ca.key"), s.path(name + "-ca.pem")};
    EXPECT_TRUE(run_tool({"openssl",
                          "req",
                          "-x509",
                          "-newkey",
                          "ec",
                          "-pkeyopt",
                          "ec_paramgen_curve:P-256",
                          "-nodes",
                          "-keyout",
                          ca.key,
                          "-out",
                          ca.cert,
                          "-days",
                          "2",
                          "-subj",
                          "/CN=templog test " + name,
                          "-addext",
                          "basicConstraints=critical,CA:TRUE",
                          "-addext",
                          "keyUsage=keyCertSign"},
                         s.path("openssl.log")))
        << th::read_file(s.path("openssl.log"));
    return ca;
}

// A server certificate for 127.0.0.1 and localhost signed by `ca`: NAME.key and NAME.pem; with
// `client`, a client's certificate instead.
inline test_ca make_server_cert(const scratch &s, const test_ca &ca, const std::string &name,
                                bool client = false) {
    test_ca c{s.path(name + ".key"), s.path(name + ".pem")};
    std::string csr = s.path(name + ".csr"), ext = s.path(name + ".ext");
    th::write_file(ext, client ? "extendedKeyUsage=clientAuth\n"
                               : "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                 "extendedKeyUsage=serverAuth\n");
    EXPECT_TRUE(run_tool({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                          "-nodes", "-keyout", c.key, "-out", csr, "-subj", "/CN=127.0.0.1"},
                         s.path("openssl.log")))
        << th::read_file(s.path("openssl.log"));
    EXPECT_TRUE(run_tool({"openssl", "x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key,
                          "-CAcreateserial", "-out", c.cert, "-days", "2", "-extfile", ext},
                         s.path("openssl.log")))
        << th::read_file(s.path("openssl.log"));
    return c;
}

// The bcrypt hash of `password` (cost 4: as good for a test as 10, and quicker), as
// `htpasswd -nbBC 4 "" PASSWORD` prints it, without the empty name's ':'.
inline std::string bcrypt_hash(const scratch &s, const std::string &password) {
    std::string out = s.path("htpasswd.out");
    unlink(out.c_str());
    EXPECT_TRUE(run_tool({"htpasswd", "-nbBC", "4", "", password}, out));
    std::string h = th::read_file(out);
    while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
    if (!h.empty() && h.front() == ':') h.erase(0, 1);
    return h;
}

}  // namespace tt
