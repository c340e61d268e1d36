// What the tests against real servers share: a server (or client) process started by the test
// and always stopped, a check for a listening port, and an MQTT subscriber that writes what it
// gets into a file.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "scratch.h"

namespace tt {

inline bool contains(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

inline bool port_open(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// A child process with its output in a log file, killed when the test process dies, and
// stopped (SIGTERM, then SIGKILL after a bound) when it goes out of scope.
struct process {
    pid_t pid = -1;
    std::string log;
    int status = -1;
    process(const std::vector<std::string> &args, std::string log_path) : log(std::move(log_path)) {
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid_t parent = getpid();
        pid = fork();
        if (pid < 0) abort();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            for (int i = 3; i < 1024; ++i) close(i);
            setpgid(0, 0);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    process(const process &) = delete;
    process &operator=(const process &) = delete;
    std::string output() const { return th::read_file(log); }
    bool running() {
        if (pid < 0) return false;
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) != pid) return true;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid = -1;
        return false;
    }
    // Waits (bounded) for its end.
    bool wait(double timeout_s) {
        return th::wait_until([&] { return !running(); }, timeout_s);
    }
    int stop(int sig = SIGTERM, double timeout_s = 15) {
        if (!running()) return status;
        kill(pid, sig);
        if (!wait(timeout_s)) {
            kill(pid, SIGKILL);
            wait(10);
        }
        return status;
    }
    ~process() { stop(); }
};

// A subscriber that prints "topic payload" lines into a file.
struct subscriber : process {
    subscriber(const scratch &s, int port, const std::string &name, std::vector<std::string> topics,
               std::vector<std::string> extra = {})
        : process(args(port, topics, extra), s.path(name)) {}
    static std::vector<std::string> args(int port, const std::vector<std::string> &topics,
                                         const std::vector<std::string> &extra) {
        std::vector<std::string> a = {"mosquitto_sub",      "-h", "127.0.0.1", "-p",
                                      std::to_string(port), "-v", "-q",        "1"};
        for (const auto &t : topics) a.insert(a.end(), {"-t", t});
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    bool got(const std::string &line, double bound_s = 30) {
        return th::wait_until([&] { return contains(output(), line); }, bound_s);
    }
};

}  // namespace tt
