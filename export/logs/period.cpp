// The poll period as the data shows it, computed in one way for the live readings and the
// history: the median of a run's newest intervals (period_estimate), fed line by line by the
// device state, and run by run here for a window of the history.
#include <algorithm>

#include "export.h"

namespace tx {

void period_estimate::add(int64_t time) {
    ++readings;
    if (have_last && time > last_time) {
        recent[next] = time - last_time;
        next = (next + 1) % recent.size();
        count = std::min(count + 1, recent.size());
    }
    last_time = time;
    have_last = true;
}

void period_estimate::reset() {
    have_last = false;
    count = next = 0;
}

int64_t period_estimate::seconds() const {
    if (count == 0) return 0;
    std::array<int64_t, 15> sorted = recent;
    std::sort(sorted.begin(), sorted.begin() + static_cast<long>(count));
    return std::max<int64_t>(1, sorted[(count - 1) / 2]);
}

int64_t run_period(const history_run &run) {
    period_estimate p;
    for (const auto &point : run) p.add(point.time);
    return p.seconds();
}

std::vector<double> run_periods(const std::vector<history_run> &runs) {
    std::vector<double> out;
    out.reserve(runs.size());
    for (const auto &run : runs) out.push_back(static_cast<double>(run_period(run)));
    return out;
}

double history_period(const std::vector<history_run> &runs) {
    bool same_second = false;
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
        if (int64_t s = run_period(*run); s > 0) return static_cast<double>(s);
        for (size_t i = 1; i < run->size(); ++i)
            same_second = same_second || (*run)[i].time == (*run)[i - 1].time;
    }
    // No interval of a second or more: readings that share their second poll at 1 s at most.
    return same_second ? 1 : 0;
}

}  // namespace tx
