// systemd's service notifications through libsystemd's sd_notify: READY=1 once the exporter
// serves, STATUS= with its state, WATCHDOG=1 from the loop at half the unit's WatchdogSec=.
// Without NOTIFY_SOCKET (not run by systemd, or Type=simple) sd_notify sends nothing.
#include <systemd/sd-daemon.h>

#include "export.h"

namespace tx {

namespace {

bool watchdog_checked = false;
double ping_interval_s = 0;  // 0: no watchdog
double next_ping = 0;        // monotonic time of the next WATCHDOG=1
std::string status_sent;

void check_watchdog() {
    if (watchdog_checked) return;
    watchdog_checked = true;
    uint64_t usec = 0;
    // > 0 only when WATCHDOG_USEC is set (and WATCHDOG_PID, if set, is this process).
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        ping_interval_s = static_cast<double>(usec) / 2e6;
        next_ping = monotonic_s();
    }
}

}  // namespace

void notify_ready() {
    check_watchdog();
    sd_notify(0, "READY=1");
    notify_service();
}

void notify_status(const std::string &text) {
    if (text == status_sent) return;
    status_sent = text;
    sd_notify(0, ("STATUS=" + text).c_str());
}

int notify_timeout_ms() {
    check_watchdog();
    return ping_interval_s > 0 ? ms_until(next_ping) : -1;
}

void notify_service() {
    check_watchdog();
    if (ping_interval_s <= 0 || monotonic_s() < next_ping) return;
    sd_notify(0, "WATCHDOG=1");
    next_ping = monotonic_s() + ping_interval_s;
}

}  // namespace tx
