// Test harness: pseudo-terminals, child processes with redirected streams, and a controller
// played by the test on the master side of a pseudo-terminal, byte for byte and in real time.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <termio.h>
#include <thread>
#include <vector>

namespace th {

double now();  // monotonic seconds

struct Pty {
    int master = -1;
    int slave = -1;  // kept open by the test, O_NOCTTY
    std::string path;
};
// A new pair; with `raw`, the slave gets raw settings so that no byte is translated.
Pty open_pty(bool raw = true);
void close_pty(Pty &p);
struct termio get_termio(int fd);
// Gives the slave settings that differ from a fresh pty's in flags the logger keeps and in
// control characters, so that a restore that forgets a field shows; returns them as applied.
struct termio distinctive_settings(int slave);

// An argument vector built from words, alive as long as the Argv.
struct Argv {
    explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
        for (auto &s : words) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char **argv() { return ptrs.data(); }
    std::vector<std::string> words;
    std::vector<char *> ptrs;
};

// A parameterised test's name from a case description: its letters and digits.
std::string test_name(const char *description);

// A fresh folder (mode 0700) under /tmp, removed with everything in it when the process that
// made it exits; each test runs in a process of its own.
std::string temp_dir();
// A copy of the program at `program`, in a folder that every user may enter and run it from;
// one copy per program and process, removed with the process's temporary folders.
std::string reachable_copy(const std::string &program);
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);
size_t count(const std::string &haystack, const std::string &needle);
std::vector<std::string> lines_of(const std::string &text);

struct Child {
    pid_t pid = -1;
    int status = -1;  // exit status, or 128 + signal
    double cpu_s = 0;  // user + system time once waited for
    long max_rss_kb = 0;  // peak resident memory once waited for
};

struct SpawnOptions {
    int stdout_fd = -1;  // -1: /dev/null
    int stderr_fd = -1;
    int stdin_fd = -2;   // -2: /dev/null, -1: closed
    // Run as nobody when we are root, from a copy of the program that nobody can reach (see
    // reachable_copy), in the root folder.
    bool drop_root = false;
    std::vector<std::string> env;  // extra NAME=value entries
};
Child spawn(const std::vector<std::string> &args, const SpawnOptions &opt);
// Waits for the child, blocked until it ends; after `timeout_s` it is killed and the status
// is -1.
void wait_child(Child &c, double timeout_s);
bool wait_until(const std::function<bool()> &cond, double timeout_s);

// templog run with standard output and error in files of `dir`.
struct Run {
    Child child;
    std::string dir, out_path, err_path;
    std::string out() const { return read_file(out_path); }
    std::string err() const { return read_file(err_path); }
};
Run start_templog(const std::vector<std::string> &args, const std::string &dir,
                  SpawnOptions opt = {});
// Runs templog to its end (at most `timeout_s`).
Run run_templog(const std::vector<std::string> &args, double timeout_s = 30,
                SpawnOptions opt = {});

// One piece of a reply: after `delay_ms`, `signal` (if nonzero) is sent to the controller's
// target, then `bytes` are written; with `hang_up`, the line then hangs up.
struct Chunk {
    std::string bytes;
    int delay_ms = 0;
    int signal = 0;
    bool hang_up = false;
};
// What the controller answers to command letter `cmd`, the `nth` time (from 1) it got it.
using Script = std::function<std::vector<Chunk>(char cmd, int nth)>;

// What a scripted controller answers: the nth command of a letter gets replies[letter][n-1],
// the last entry repeating; a letter without entries gets no answer.
using Replies = std::map<char, std::vector<std::vector<Chunk>>>;
Script scripted(Replies replies);

struct Received {
    char cmd;
    double at;  // monotonic time of arrival
};

// Plays the controller on a pty master in a thread of its own.
class Controller {
public:
    Controller(int master, Script script);
    ~Controller();
    void stop();
    void hang_up();  // closes the master: the line hangs up
    void set_target(pid_t pid);  // the process that signal chunks go to
    std::vector<Received> received();
    int count_of(char cmd);
    std::string raw_input();  // every byte received

private:
    void loop();
    int master_;
    Script script_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hangup_{false};
    std::atomic<pid_t> target_{0};
    std::mutex mu_;
    std::vector<Received> received_;
    std::string input_;
    std::thread thread_;
};

// Collects everything written to a pty master (a child's terminal) in a thread.
class PtyReader {
public:
    explicit PtyReader(int master);
    ~PtyReader();
    std::string text();
    // The text once nothing has come for `quiet_s` (at most `timeout_s` of waiting): what a
    // process wrote to the slave reaches the master a little later.
    std::string text_when_quiet(double quiet_s = 0.2, double timeout_s = 10);

private:
    int master_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::string text_;
    double last_ = 0;  // when text_ last grew
    std::thread thread_;
};

// Everything readable on `fd` until nothing has come for `quiet_s` (at most `timeout_s`).
std::string drain(int fd, double quiet_s = 0.2, double timeout_s = 10);

// Runs `body` in a forked child with standard output and error in files; the child exits 0
// when `body` returns.
struct Outcome {
    int status;  // exit status, or 128 + signal
    std::string out, err;
};
Outcome in_child(const std::function<void()> &body, double timeout_s = 30);

// The lines of `text` that are data lines: a time stamp, a tab, two values.
std::vector<std::string> data_lines(const std::string &text);

// The folder (for LOCPATH) of the decimal-comma locale de_DE.UTF-8 that the build makes.
inline constexpr const char *comma_locale_dir = TEMPLOG_COMMA_LOCALE_DIR;

// The line of `file` (under the source tree) where `text` first appears, or 0.
int source_line(const std::string &file, const std::string &text);

// The default calibration rows and readings of the tests.
inline constexpr const char *cal_both =
    "K00=24000\nK01=26000\nK02=31000\nK03=22000\nK04=27000\n"
    "K10=23800\nK11=26400\nK12=30600\nK13=22400\nK14=26800\n";
inline constexpr const char *reading_both = "T0=6500000\nT1=5480000\n";

// A controller that echoes I and R and answers C and T with the given replies.
Script good_controller(std::string calibration = cal_both, std::string reading = reading_both);

// Whether the line of `fd` is in exclusive mode (TIOCGEXCL): 1 or 0, -1 when it cannot be told.
int exclusive_mode(int fd);

// A data line without its line feed: "<digits>\t<value>\t<value>", each value an optional
// '-', digits, '.', four digits.
bool well_formed(const std::string &line);

}  // namespace th
