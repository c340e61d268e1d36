// The page's first view of many devices in one answer: beside each device's state, a small
// picture of its window (a sparkline), a few dozen values a sensor sampled from its runs. Read
// on the HTTP server's history worker and written out a block at a time; the size of the whole
// is bounded by the number of values in all, not per device.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "export.h"

namespace tx {

int summary_points(size_t devices) {
    // 60 values a sensor up to 2,000 devices; beyond, fewer, so that the answer stays within
    // about 240,000 values (a few MB of JSON) however many devices there are.
    constexpr size_t values_max = 240000;
    constexpr size_t points_max = 60;
    size_t per_device = values_max / (sensors * std::max<size_t>(1, devices));
    return static_cast<int>(std::clamp<size_t>(per_device, 1, points_max));
}

nlohmann::ordered_json sparkline(const std::vector<std::string> &files, int64_t since,
                                 int64_t until, int points, const std::atomic<bool> *stop,
                                 history_ranges *ranges) {
    using json = nlohmann::ordered_json;
    std::array<json, sensors> series;
    for (auto &s : series) s = json::array();
    if (points <= 0 || until < since) return json(series);
    std::vector<const history_point *> first(static_cast<size_t>(points), nullptr);
    std::vector<history_run> runs;
    const int64_t span = until - since + 1;
    // The files come oldest first: a step keeps the first reading found for it.
    for (const auto &path : files) {
        runs.push_back(history_sample(path, since, until, points, stop, ranges));
        for (const auto &p : runs.back()) {
            auto k = static_cast<size_t>((p.time - since) * points / span);
            if (k < first.size() && !first[k]) first[k] = &p;
        }
    }
    for (int s = 0; s < sensors; ++s)
        for (const history_point *p : first) {
            // To a hundredth of a degree: enough for a line a few pixels high, and short.
            if (!p || !p->present[s]) {
                series[s].push_back(nullptr);
                continue;
            }
            series[s].push_back(std::round(p->value[s] / 100.0) / 100.0);
        }
    return json(series);
}

summary_writer::summary_writer(const nlohmann::ordered_json &head,
                               std::vector<nlohmann::ordered_json> devices,
                               std::vector<std::string> files, std::string picked,
                               const std::vector<input> &inputs, int64_t since, int64_t until,
                               history_ranges *ranges)
    : head_(json_text(head)),
      devices_(std::move(devices)),
      files_(std::move(files)),
      picked_(std::move(picked)),
      inputs_(inputs),
      since_(since),
      until_(until),
      ranges_(ranges),
      points_(summary_points(devices_.size())) {
    head_.pop_back();
    head_ += head.empty() ? "\"devices\":[" : ",\"devices\":[";
}

std::string summary_writer::next(const std::atomic<bool> *stop) {
    std::string out;
    if (done_) return out;
    if (!head_written_) {
        out = std::move(head_);
        head_written_ = true;
    }
    if (!listed_ && picked_.empty()) by_device_ = history_files_by_device(inputs_);
    listed_ = true;
    while (next_device_ < devices_.size() && out.size() < summary_block_bytes && !(stop && *stop)) {
        size_t i = next_device_++;
        const std::string &files = files_[i];
        nlohmann::ordered_json &d = devices_[i];
        d["spark"] =
            sparkline(picked_.empty() ? by_device_[files] : history_files(inputs_, picked_, files),
                      since_, until_, points_, stop, ranges_);
        if (i > 0) out += ',';
        out += json_text(d);
        // Written: what it held is let go now, not when the answer ends.
        d = nullptr;
    }
    if (next_device_ == devices_.size()) {
        out += "]}\n";
        done_ = true;
    }
    return out;
}

}  // namespace tx
