// The one reader of secrets: a password, a token or a TLS key, from a file or from the
// environment, never from the command line. A file every user can read is said, and used all
// the same; a value that could not be what its owner meant (a NUL byte, a line break where one
// line is taken, nothing at all) is refused, in a message that names the file or the variable,
// never the value.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "export.h"

namespace tx {

secret read_secret(const secret_source &source, const env_lookup &env) {
    secret s;
    std::string named = source.what + " " + source.path;  // the file as messages name it
    if (source.path.empty()) {
        const char *v = env(source.env);
        if (!v) return s;
        s.found = true;
        s.value = v;
    } else {
        int fd = open(source.path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            s.error = "cannot read the " + named + ": " + strerror(errno);
            if (fd >= 0) close(fd);
            return s;
        }
        if (st.st_mode & S_IROTH)
            s.warning = "the " + named + " can be read by every user (chmod 0600 or 0640)";
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0 && s.value.size() < 65536)
            s.value.append(buf, static_cast<size_t>(n));
        close(fd);
        s.found = true;
        // C strings end at a NUL: a password holding one would log in as its start.
        if (s.value.find('\0') != std::string::npos) {
            s.error = "the " + named + " holds a NUL byte";
            s.value.clear();
            return s;
        }
        if (source.form == secret_form::whole) {
            if (s.value.empty()) s.error = "the " + named + " is empty";
            return s;
        }
        if (source.form == secret_form::first_line) {
            // A file written with echo ends in a newline.
            s.value = s.value.substr(0, s.value.find_first_of("\r\n"));
            return s;
        }
        while (!s.value.empty() && (s.value.back() == '\n' || s.value.back() == '\r'))
            s.value.pop_back();
        if (s.value.empty()) {
            s.error = "the " + named + " is empty";
            return s;
        }
    }
    if (source.form == secret_form::one_line)
        for (unsigned char c : s.value)
            if (c < 0x20 || c == 0x7f) {
                s.error = "the " + (source.path.empty() ? std::string(source.env) : named) +
                          " holds a control character (a line break?)";
                break;
            }
    if (!s.error.empty()) s.value.clear();
    return s;
}

}  // namespace tx
