// The exporter's loop, in short, for tests that hold sinks in their own process: the sinks
// attached to an event loop of the test's, its passes run until a condition holds.
#pragma once

#include <functional>
#include <vector>

#include "export.h"

namespace tt {

// Passes until `done` holds (looked at after each pass, at least every 0.1 s); false when it
// did not within `bound_s`. The sinks are detached again either way.
inline bool drive(const std::vector<tx::sink *> &sinks, const std::function<bool()> &done,
                  double bound_s = 60) {
    double end = tx::monotonic_s() + bound_s;
    tx::event_loop loop;
    for (auto *s : sinks) s->attach(loop);
    bool ok = true;
    while (!done()) {
        if (tx::monotonic_s() > end) {
            ok = false;
            break;
        }
        loop.pass(tx::monotonic_s() + 0.1, nullptr);
    }
    for (auto *s : sinks) s->detach();
    return ok;
}

}  // namespace tt
