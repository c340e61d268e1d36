// What templog-export's tests and benchmark share: a private scratch folder (0700, removed
// with everything in it at the end), templog-export run as a child with its standard streams
// in files there, and free ports on the loopback address for the servers they start.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness.h"

namespace tt {

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

struct scratch {
    std::string dir;
    scratch() {
        char tmpl[] = "/tmp/templog-export-test.XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        dir = tmpl;  // mkdtemp makes it 0700
    }
    ~scratch() { nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;
    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::string mkdir(const std::string &name) const {
        std::string p = path(name);
        ::mkdir(p.c_str(), 0700);
        return p;
    }
};

// templog-export with its output in `out` and `err` files of a folder; stopped (SIGTERM, then
// SIGKILL) when it goes out of scope, whatever the test did.
struct exporter_run {
    th::Child child;
    bool reaped = false;
    std::string out_path, err_path;
    std::string out() const { return th::read_file(out_path); }
    std::string err() const { return th::read_file(err_path); }
    // With `drop_root`, it runs as nobody (when the test is root), for files it may not read.
    exporter_run(const std::vector<std::string> &args, const std::string &dir,
                 const std::string &tag = "export", bool drop_root = false,
                 const std::vector<std::string> &env = {}) {
        out_path = dir + "/" + tag + ".out";
        err_path = dir + "/" + tag + ".err";
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> full{TEMPLOG_EXPORT_BIN};
        full.insert(full.end(), args.begin(), args.end());
        th::SpawnOptions o;
        o.stdout_fd = out;
        o.stderr_fd = err;
        o.drop_root = drop_root;
        // Straight to the servers on 127.0.0.1, never through a proxy of the environment.
        o.env = {"no_proxy=*", "NO_PROXY=*"};
        o.env.insert(o.env.end(), env.begin(), env.end());
        child = th::spawn(full, o);
        close(out);
        close(err);
    }
    // Ends it by `sig`; returns its status.
    int stop(int sig = SIGTERM, double timeout_s = 20) {
        if (!reaped) {
            kill(child.pid, sig);
            th::wait_child(child, timeout_s);
            reaped = true;
        }
        return child.status;
    }
    // Waits for its end (killed after `timeout_s`: status -1); returns its status.
    int wait(double timeout_s) {
        if (!reaped) th::wait_child(child, timeout_s);
        reaped = true;
        return child.status;
    }
    ~exporter_run() { stop(SIGKILL, 5); }
};

// How far the process `pid` has read the file `path` (-1 if it has it not open): lets a test
// wait until the exporter has read a piece before it writes the next.
inline long read_offset(pid_t pid, const std::string &path) {
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (int fd = 0; fd < 64; ++fd) {
        char target[4096];
        std::string link = fds + "/" + std::to_string(fd);
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, static_cast<size_t>(n)) != path) continue;
        std::string info =
            th::read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
        return std::stol(info.substr(info.find("pos:") + 4));
    }
    return -1;
}

inline long file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// A port nobody listens on now (the kernel's choice for a socket bound to port 0).
inline int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// A socket listening on 127.0.0.1 on a port of the kernel's choice (into `port`), for the
// stand-ins of servers that take a connection and answer as a test wants, or never.
inline int listen_loopback(int backlog, int &port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd, backlog);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

inline void append(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "a");
    fputs(text.c_str(), f);
    fclose(f);
}

// A log held as templog holds its log while it runs (an exclusive flock, made if missing; never
// through a link, nor waiting for a FIFO), so
// that the exporter takes its logger for running, not stopped; let go with `release` or at the
// end of its scope. Lines written to the path later (write_file, append) keep the same file.
// `held` is false when another holds it already.
struct held_log {
    int fd = -1;
    bool held = false;
    explicit held_log(const std::string &path) {
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW,
                  0600);
        held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    void release() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    ~held_log() { release(); }
    held_log(const held_log &) = delete;
    held_log &operator=(const held_log &) = delete;
};

// What `fn` writes to stderr (this process's own: an in-process test of a message).
template <typename Fn>
std::string stderr_of(const scratch &s, Fn fn) {
    std::string path = s.path("stderr.txt");
    fflush(stderr);
    int saved = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return th::read_file(path);
}

}  // namespace tt
