// Test harness implementation; see harness.h.
#include "harness.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace th {

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Pty open_pty(bool raw) {
    Pty p;
    p.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (p.master < 0 || grantpt(p.master) < 0 || unlockpt(p.master) < 0) abort();
    p.path = ptsname(p.master);
    p.slave = open(p.path.c_str(), O_RDWR | O_NOCTTY);
    if (p.slave < 0) abort();
    if (raw) {
        termios t;
        tcgetattr(p.slave, &t);
        cfmakeraw(&t);
        tcsetattr(p.slave, TCSANOW, &t);
    }
    return p;
}

void close_pty(Pty &p) {
    if (p.slave >= 0) close(p.slave);
    if (p.master >= 0) close(p.master);
    p.slave = p.master = -1;
}

struct termio get_termio(int fd) {
    struct termio t;
    memset(&t, 0, sizeof t);
    ioctl(fd, TCGETA, &t);
    return t;
}

struct termio distinctive_settings(int slave) {
    struct termio t = get_termio(slave);
    t.c_cc[VINTR] = 7;
    t.c_cc[VEOF] = 9;
    t.c_iflag |= IGNPAR;
    t.c_cflag |= PARENB | CSTOPB;
    ioctl(slave, TCSETA, &t);
    return get_termio(slave);
}

std::string test_name(const char *description) {
    std::string name;
    for (const char *p = description; *p; ++p)
        if (isalnum(static_cast<unsigned char>(*p))) name += *p;
    return name;
}

namespace {

// The folders this process made, removed when it exits. A forked child (a death test, in_child)
// that exits through exit() runs the same handler: only their maker removes them.
struct TempDirs {
    pid_t owner = getpid();
    std::vector<std::string> paths;
    ~TempDirs() {
        if (getpid() != owner) return;
        std::error_code ignored;
        for (const auto &p : paths) std::filesystem::remove_all(p, ignored);
    }
};

TempDirs &temp_dirs() {
    static TempDirs dirs;
    return dirs;
}

}  // namespace

std::string temp_dir() {
    char tmpl[] = "/tmp/templog-test.XXXXXX";
    if (!mkdtemp(tmpl)) abort();  // mode 0700
    temp_dirs().paths.push_back(tmpl);
    return tmpl;
}

namespace {

// The copies of programs that a child run as nobody executes, by the original's path.
std::map<std::string, std::string> reachable_copies;

}  // namespace

std::string reachable_copy(const std::string &program) {
    auto known = reachable_copies.find(program);
    if (known != reachable_copies.end()) return known->second;
    // The build folder may lie in a folder that only its owner can enter (a home directory of
    // mode 0700, /root, mktemp -d): nobody could not even reach the program there. The copy
    // lives in a folder of mode 0755 under /tmp, which everybody can enter.
    std::string dir = temp_dir();
    std::string copy = dir + "/" + std::filesystem::path(program).filename().string();
    std::error_code error;
    std::filesystem::copy_file(program, copy, error);
    if (error || chmod(dir.c_str(), 0755) != 0 || chmod(copy.c_str(), 0755) != 0) abort();
    reachable_copies[program] = copy;
    return copy;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

size_t count(const std::string &haystack, const std::string &needle) {
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + needle.size()))
        ++n;
    return n;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    return lines;
}

Child spawn(const std::vector<std::string> &args, const SpawnOptions &opt) {
    bool drop_root = opt.drop_root && geteuid() == 0;
    std::string program = drop_root ? reachable_copy(args.at(0)) : args.at(0);
    std::vector<char *> argv{program.data()};
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char *>(args[i].c_str()));
    argv.push_back(nullptr);
    // The environment is built here: between fork and exec the child of a process with threads
    // may call only async-signal-safe functions (no putenv, no allocation).
    std::vector<std::string> env_words;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto &x : opt.env) replaced |= x.substr(0, x.find('=')) == name;
        if (!replaced) env_words.push_back(entry);
    }
    env_words.insert(env_words.end(), opt.env.begin(), opt.env.end());
    std::vector<char *> envp;
    for (auto &e : env_words) envp.push_back(e.data());
    envp.push_back(nullptr);
    Child c;
    c.pid = fork();
    if (c.pid < 0) abort();
    if (c.pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(opt.stdout_fd >= 0 ? opt.stdout_fd : null, 1);
        dup2(opt.stderr_fd >= 0 ? opt.stderr_fd : null, 2);
        if (opt.stdin_fd == -1)
            close(0);
        else
            dup2(opt.stdin_fd >= 0 ? opt.stdin_fd : null, 0);
        // No descriptor of the test (pty sides, pipes) leaks into the child.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        setsid();  // own session: no controlling terminal, signals only from the test
        if (drop_root) {
            // Nor may its working folder be one that nobody cannot enter.
            if (chdir("/") != 0 || setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
                setuid(65534) != 0)
                _exit(127);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return c;
}

void wait_child(Child &c, double timeout_s) {
    double deadline = now() + timeout_s;
    int st = 0;
    rusage ru{};
    // A process descriptor becomes readable when the child ends: block on it until then.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, c.pid, 0));
    for (;;) {
        pid_t r = wait4(c.pid, &st, WNOHANG, &ru);
        if (r == c.pid) break;
        double left = deadline - now();
        if (left <= 0) {
            kill(c.pid, SIGKILL);
            wait4(c.pid, &st, 0, &ru);
            c.status = -1;
            if (pidfd >= 0) close(pidfd);
            return;
        }
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left * 1000) + 1);
        } else {
            usleep(1000);  // a kernel without process descriptors
        }
    }
    if (pidfd >= 0) close(pidfd);
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    c.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    c.max_rss_kb = ru.ru_maxrss;
}

bool wait_until(const std::function<bool()> &cond, double timeout_s) {
    double deadline = now() + timeout_s;
    while (!cond()) {
        if (now() > deadline) return false;
        usleep(10000);
    }
    return true;
}

Run start_templog(const std::vector<std::string> &args, const std::string &dir,
                  SpawnOptions opt) {
    Run r;
    r.dir = dir;
    r.out_path = dir + "/stdout";
    r.err_path = dir + "/stderr";
    int out = open(r.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = open(r.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (opt.stdout_fd < 0) opt.stdout_fd = out;
    if (opt.stderr_fd < 0) opt.stderr_fd = err;
    std::vector<std::string> full{TEMPLOG_BIN};
    full.insert(full.end(), args.begin(), args.end());
    r.child = spawn(full, opt);
    close(out);
    close(err);
    return r;
}

Run run_templog(const std::vector<std::string> &args, double timeout_s, SpawnOptions opt) {
    Run r = start_templog(args, temp_dir(), opt);
    wait_child(r.child, timeout_s);
    return r;
}

Outcome in_child(const std::function<void()> &body, double timeout_s) {
    std::string dir = temp_dir();
    std::string out_path = dir + "/out", err_path = dir + "/err";
    fflush(stdout);
    fflush(stderr);
    Child c;
    c.pid = fork();
    if (c.pid < 0) abort();
    if (c.pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        close(out);
        close(err);
        body();
        fflush(stdout);
        _exit(0);
    }
    wait_child(c, timeout_s);
    return {c.status, read_file(out_path), read_file(err_path)};
}

Controller::Controller(int master, Script script)
    : master_(master), script_(std::move(script)), thread_([this] { loop(); }) {}

Controller::~Controller() { stop(); }

void Controller::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void Controller::hang_up() { hangup_ = true; }

void Controller::set_target(pid_t pid) { target_ = pid; }

std::vector<Received> Controller::received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

int Controller::count_of(char cmd) {
    int n = 0;
    for (const auto &r : received())
        if (r.cmd == cmd) ++n;
    return n;
}

std::string Controller::raw_input() {
    std::lock_guard<std::mutex> lock(mu_);
    return input_;
}

void Controller::loop() {
    std::string pending;
    int nth[256] = {};
    while (!stop_) {
        if (hangup_) {
            close(master_);
            master_ = -1;
            return;
        }
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) {
            if (p.revents & (POLLHUP | POLLERR)) usleep(20000);
            continue;
        }
        char chunk[512];
        ssize_t n = read(master_, chunk, sizeof chunk);
        if (n <= 0) continue;
        double at = now();
        {
            std::lock_guard<std::mutex> lock(mu_);
            input_.append(chunk, static_cast<size_t>(n));
        }
        pending.append(chunk, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::string command = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (command.size() != 1) continue;
            char cmd = command[0];
            {
                std::lock_guard<std::mutex> lock(mu_);
                received_.push_back({cmd, at});
            }
            for (const Chunk &c : script_(cmd, ++nth[static_cast<unsigned char>(cmd)])) {
                if (c.delay_ms > 0) usleep(static_cast<useconds_t>(c.delay_ms) * 1000);
                if (stop_ || hangup_) break;
                if (c.signal != 0) {
                    // The target is set right after the spawn; a command cannot come before.
                    while (target_ == 0 && !stop_) usleep(1000);
                    if (target_ > 0) kill(target_, c.signal);
                }
                if (!c.bytes.empty() && write(master_, c.bytes.data(), c.bytes.size()) < 0) break;
                if (c.hang_up) {
                    hangup_ = true;
                    break;
                }
            }
        }
    }
}

PtyReader::PtyReader(int master)
    : master_(master), thread_([this] {
          while (!stop_) {
              pollfd p{master_, POLLIN, 0};
              if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) {
                  if (p.revents & (POLLHUP | POLLERR)) usleep(20000);
                  continue;
              }
              char chunk[4096];
              ssize_t n = read(master_, chunk, sizeof chunk);
              if (n <= 0) continue;
              std::lock_guard<std::mutex> lock(mu_);
              text_.append(chunk, static_cast<size_t>(n));
              last_ = now();
          }
      }) {}

PtyReader::~PtyReader() {
    stop_ = true;
    thread_.join();
}

std::string PtyReader::text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
}

std::string PtyReader::text_when_quiet(double quiet_s, double timeout_s) {
    double deadline = now() + timeout_s, since = now();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            double t = now(), quiet_from = std::max(last_, since);
            if (t - quiet_from >= quiet_s || t > deadline) return text_;
        }
        usleep(10000);
    }
}

std::string drain(int fd, double quiet_s, double timeout_s) {
    std::string text;
    double deadline = now() + timeout_s;
    for (;;) {
        double left = deadline - now();
        if (left <= 0) return text;
        pollfd p{fd, POLLIN, 0};
        int wait_ms = static_cast<int>(std::min(quiet_s, left) * 1000) + 1;
        if (poll(&p, 1, wait_ms) <= 0 || !(p.revents & POLLIN)) return text;  // quiet
        char chunk[4096];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return text;
        text.append(chunk, static_cast<size_t>(n));
    }
}

std::vector<std::string> data_lines(const std::string &text) {
    std::vector<std::string> out;
    for (const auto &l : lines_of(text))
        if (!l.empty() && isdigit(static_cast<unsigned char>(l[0])) &&
            l.find('\t') != std::string::npos)
            out.push_back(l);
    return out;
}

int source_line(const std::string &file, const std::string &text) {
    auto lines = lines_of(read_file(std::string(TEMPLOG_SOURCE_DIR) + "/" + file));
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return static_cast<int>(i + 1);
    return 0;
}

Script scripted(Replies replies) {
    // The script runs in the controller's thread only: its copy of the table is its own.
    return [replies = std::move(replies)](char cmd, int nth) -> std::vector<Chunk> {
        auto it = replies.find(cmd);
        if (it == replies.end() || it->second.empty()) return {};
        const auto &list = it->second;
        return list[std::min(static_cast<size_t>(nth), list.size()) - 1];
    };
}

Script good_controller(std::string calibration, std::string reading) {
    return [calibration, reading](char cmd, int) -> std::vector<Chunk> {
        switch (cmd) {
            case 'I': return {{"I\n"}};
            case 'R': return {{"R\n"}};
            case 'C': return {{calibration}};
            case 'T': return {{reading}};
            default: return {};
        }
    };
}

int exclusive_mode(int fd) {
    int on = -1;
    if (ioctl(fd, TIOCGEXCL, &on) != 0) return -1;
    return on;
}

bool well_formed(const std::string &l) {
    size_t i = 0;
    auto digits = [&] {
        size_t from = i;
        while (i < l.size() && isdigit(static_cast<unsigned char>(l[i]))) ++i;
        return i - from;
    };
    auto value = [&] {
        if (i < l.size() && l[i] == '-') ++i;
        if (digits() == 0 || i >= l.size() || l[i++] != '.') return false;
        return digits() == 4;
    };
    if (digits() == 0 || i >= l.size() || l[i++] != '\t' || !value()) return false;
    if (i >= l.size() || l[i++] != '\t' || !value()) return false;
    return i == l.size();
}

}  // namespace th
