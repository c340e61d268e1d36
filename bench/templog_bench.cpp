// templog's benchmark: runs the built logger against the simulator and prints what it costs
// (CPU, memory, allocations) and how well it keeps time (poll period as the controller sees
// it, start-up, reaction to SIGINT). It prints figures; it asserts nothing.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <string>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

// main fills these from name and value pairs. An empty shim leaves out both allocation runs and
// their two rows.
struct Options {
    int period_polls = 100;   // polls at 1 s for the timing figures
    int default_polls = 12;   // polls at the default period (5 s) for the CPU share
    int signal_runs = 10;
    std::string shim;         // the allocation-counting shim
};

struct Outcome {
    th::Child logger;
    // For an interrupted run this holds the time from SIGINT to exit instead, which is what main
    // collects into to_exit.
    double wall = 0;           // spawn to end, seconds
    double first_line = -1;    // spawn to the first data line
    std::vector<double> t_arrivals;  // the simulator's clock, seconds
    // Stays -1 when the run left no count to read, as in runs without the shim.
    long allocations = -1;
};

// The simulator's traffic line for a reading request: "[    3.907] recv "T\n"".
std::vector<double> reading_requests(const std::string &traffic) {
    std::vector<double> at;
    for (const auto &l : th::lines_of(traffic)) {
        // The traffic shows the newline as a backslash and an n, so the needle holds those two
        // characters rather than a real line break.
        if (l.find("] recv \"T\\n\"") == std::string::npos) continue;
        // Dropping the "[" lets stod skip the padding and stop at "]": "[    3.907] recv" gives
        // 3.907.
        at.push_back(std::stod(l.substr(1)));
    }
    return at;
}

// One run: the simulator sends `polls` readings and then leaves, which ends the logger.
Outcome run(int polls, const std::string &period, const std::string &shim = "",
            bool interrupt_after_first = false) {
    // main has several runs going at once, so the link, traffic, count and log paths must not be
    // shared between them.
    std::string dir = th::temp_dir();
    std::string link = dir + "/tty", traffic = dir + "/traffic";
    int traffic_fd = open(traffic.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    th::SpawnOptions sim_opt;
    sim_opt.stdout_fd = traffic_fd;
    th::Child sim = th::spawn({TEMPLOG_SIM_BIN, "--link", link, "--polls", std::to_string(polls)},
                              sim_opt);
    // Closed only after the spawn, which needs the descriptor open to hand it on as the
    // simulator's stdout.
    close(traffic_fd);
    // The logger is given this link as its device, so it is started after the wait for the link to
    // appear.
    th::wait_until([&] { return access(link.c_str(), F_OK) == 0; }, 10);
    th::SpawnOptions opt;
    std::string count_file = dir + "/allocations";
    // The variables go to the logger alone, so the simulator's own allocations stay out of the
    // count.
    if (!shim.empty()) opt.env = {"LD_PRELOAD=" + shim, "ALLOC_COUNT_FILE=" + count_file};
    Outcome o;
    double t0 = th::now();
    th::Run r = th::start_templog({"-i", link, "-t", period, "-o", dir + "/temps.log"}, dir, opt);
    // The signal goes out after this wait, so that an interrupted run times the exit of a logger
    // already taking readings, not one still starting.
    th::wait_until([&] { return !th::data_lines(r.out()).empty(); }, 60);
    o.first_line = th::now() - t0;
    if (interrupt_after_first) {
        double sent = th::now();
        kill(r.child.pid, SIGINT);
        th::wait_child(r.child, 30);
        o.wall = th::now() - sent;  // signal to exit
    } else {
        // The limit grows with the run: 12 polls give 12 * 10 + 60 = 180, well above the 60 s they
        // take at a 5 s period.
        th::wait_child(r.child, polls * 10.0 + 60);
        o.wall = th::now() - t0;
    }
    // Copied after the wait, because a process's exit status and total CPU time are known only
    // once it has ended.
    o.logger = r.child;
    // An interrupted run leaves the simulator with polls still to serve, so it is stopped here.
    // The traffic is read after it has ended, when no more lines can be added.
    kill(sim.pid, SIGTERM);
    th::wait_child(sim, 10);
    o.t_arrivals = reading_requests(th::read_file(traffic));
    std::string counted = th::read_file(count_file);
    if (!counted.empty()) o.allocations = std::stol(counted);
    return o;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper of the
// two middle values: with 10 runs, index 5, the sixth smallest. An empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string machine() {
    std::string model;
    std::ifstream cpu("/proc/cpuinfo");
    for (std::string l; std::getline(cpu, l);)
        if (l.rfind("model name", 0) == 0) {
            // Skips the colon and the space after it. The first match is enough, since the entry
            // is repeated for the other cores.
            model = l.substr(l.find(':') + 2);
            break;
        }
    utsname u{};
    uname(&u);
    char text[512];
    snprintf(text, sizeof text, "%s, %ld cores, Linux %s", model.c_str(),
             sysconf(_SC_NPROCESSORS_ONLN), u.release);
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    // Steps over pairs: a last option without a value is ignored, and an unknown name is skipped
    // along with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--polls") opt.period_polls = std::stoi(v);
        else if (k == "--default-polls") opt.default_polls = std::stoi(v);
        else if (k == "--signal-runs") opt.signal_runs = std::stoi(v);
        else if (k == "--shim") opt.shim = v;
    }
    printf("templog benchmark on %s\n", machine().c_str());
    // The runs overlap, so the estimate follows the longer of the two timed ones: max(100, 12 * 5)
    // + 10 = 110 s with the defaults.
    printf("running: %d polls at 1 s, %d at the default 5 s, allocation counts of 10 and 100 "
           "polls, %d SIGINT runs (about %d s)...\n\n",
           opt.period_polls, opt.default_polls, opt.signal_runs,
           std::max(opt.period_polls, opt.default_polls * 5) + 10);
    fflush(stdout);

    // The runs are independent: all at once.
    auto period = std::async(std::launch::async, [&] { return run(opt.period_polls, "1"); });
    auto deflt = std::async(std::launch::async, [&] { return run(opt.default_polls, "5"); });
    // Without a shim these hold no result, and get() on them would be undefined, so the printing
    // below tests the same condition.
    std::future<Outcome> a10, a100;
    if (!opt.shim.empty()) {
        // Start-up allocations fall in both counts, so (count of 100 - count of 10) / 90 estimates
        // the cost of one poll.
        a10 = std::async(std::launch::async, [&] { return run(10, "0", opt.shim); });
        a100 = std::async(std::launch::async, [&] { return run(100, "0", opt.shim); });
    }
    // These go one after another within a single thread. The 1000 polls keep the simulator from
    // leaving before the signal is sent.
    auto signals = std::async(std::launch::async, [&] {
        std::vector<Outcome> v;
        for (int i = 0; i < opt.signal_runs; ++i) v.push_back(run(1000, "1", "", true));
        return v;
    });
    Outcome p = period.get();
    long rss = p.logger.max_rss_kb;
    Outcome d = deflt.get();
    auto sig = signals.get();

    // Poll period as the controller sees it.
    std::vector<double> gaps;
    for (size_t i = 1; i < p.t_arrivals.size(); ++i) gaps.push_back(p.t_arrivals[i] - p.t_arrivals[i - 1]);
    double mean_error = 0, worst = 0;
    for (double g : gaps) {
        // Signed errors cancel while the worst takes absolute values: gaps of 1.002 and 0.998 s
        // give a mean of 0 and a worst of 2 ms.
        mean_error += g - 1.0;
        worst = std::max(worst, std::fabs(g - 1.0));
    }
    if (!gaps.empty()) mean_error /= static_cast<double>(gaps.size());
    // The gaps add up to last minus first, so 100 arrivals spanning 99.050 s have drifted by +50
    // ms. Fewer than two arrivals give 0.
    double drift = p.t_arrivals.size() > 1
                       ? (p.t_arrivals.back() - p.t_arrivals.front()) -
                             static_cast<double>(p.t_arrivals.size() - 1)
                       : 0;
    std::vector<double> to_exit, to_first;
    for (const auto &o : sig) {
        to_exit.push_back(o.wall);
        to_first.push_back(o.first_line);
    }
    // With no signal runs max_element would return end(), which must not be dereferenced.
    double max_exit = to_exit.empty() ? 0 : *std::max_element(to_exit.begin(), to_exit.end());

    printf("| figure | value |\n|---|---|\n");
    // The logger's whole CPU time is scaled, start-up included: 0.02 s over 100 requests prints as
    // 0.200 s. The floor of 1 avoids dividing by zero when no request was seen.
    printf("| CPU time (user + system) per 1,000 polls, at 1 s | %.3f s |\n",
           p.logger.cpu_s / std::max<size_t>(p.t_arrivals.size(), 1) * 1000);
    printf("| CPU share of wall time at 1 s (%zu reading requests) | %.4f %% |\n", p.t_arrivals.size(),
           100 * p.logger.cpu_s / p.wall);
    printf("| CPU share of wall time at the default 5 s (%zu reading requests) | %.4f %% |\n",
           d.t_arrivals.size(), 100 * d.logger.cpu_s / d.wall);
    printf("| peak resident memory | %ld KiB |\n", rss);
    if (!opt.shim.empty()) {
        Outcome x10 = a10.get(), x100 = a100.get();
        printf("| heap allocations, whole run of 10 polls | %ld |\n", x10.allocations);
        printf("| heap allocations, whole run of 100 polls | %ld |\n", x100.allocations);
    }
    printf("| poll period at 1 s: mean error (%zu intervals) | %+.3f ms |\n", gaps.size(),
           mean_error * 1000);
    printf("| poll period at 1 s: worst deviation | %.3f ms |\n", worst * 1000);
    printf("| drift over the run (last - first - (n-1) periods) | %+.3f ms |\n", drift * 1000);
    printf("| start to first data line (median of %zu) | %.3f s |\n", to_first.size(),
           median(to_first));
    printf("| SIGINT to exit (median / worst of %zu) | %.2f ms / %.2f ms |\n", to_exit.size(),
           median(to_exit) * 1000, max_exit * 1000);
    printf("\nstatuses: period run %d, default-period run %d (9: the simulator left)\n",
           p.logger.status, d.logger.status);
    // The result is 0 whatever the loggers returned; the statuses printed above are the place to
    // see how the two timed runs ended.
    return 0;
}
