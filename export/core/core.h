// The exporter's own plumbing, shared by every layer: the message layer (every message is one
// line on stderr, a lasting failure said once), systemd's notifications and watchdog, the
// process's own metrics, and the small helpers of time and writing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tx {

// ---- The exporter's own process (self.cpp) ----

// templog_export_build_info and the process_* families of Prometheus' client libraries (CPU
// seconds, resident and virtual memory, open and maximum descriptors, start time), read from
// /proc as they read it; a family whose file cannot be read is left out.
std::string self_metrics_text(const std::string &version);

// ---- systemd's service notifications (notify.cpp) ----
// Without NOTIFY_SOCKET in the environment nothing is sent and nothing changes.

// READY=1: the inputs are watched and the listeners open.
void notify_ready();
// STATUS=<text>, sent when it differs from the last one sent.
void notify_status(const std::string &text);
// Milliseconds until the next WATCHDOG=1 is due (half of WATCHDOG_USEC), -1 without a watchdog.
int notify_timeout_ms();
// Sends WATCHDOG=1 when it is due: called from the loop, so that a loop that stops (stuck in a
// library, in the kernel, stopped) stops the pings and systemd restarts the service.
void notify_service();

// ---- Shared helpers (util.cpp) ----

double monotonic_s();
// Milliseconds from now until the monotonic time `when` (0 when it has passed), for poll().
int ms_until(double when);
// The earlier of two poll time-outs, where -1 means none.
int earliest(int a, int b);

// Writes all of `text` to `fd`, resuming after short writes and signals; false (errno set,
// EIO when the descriptor takes nothing) when it could not. The exporter's one write loop:
// every file, pipe and stream it writes itself goes through it (an eventfd's wake-up aside).
bool write_all(int fd, const std::string &text);

// ---- Messages (message.cpp) ----
// Every message of the exporter is a line "templog-export: TEXT" on stderr, written in one
// write: lines from the loop and from the history's worker never mix. Safe from any thread.

void warn(std::string_view text);
// A failure of `target` (a file, a folder, a connection) said once: `text` is written unless
// the cause last said for `target` is `cause` and the target has not worked since. Another
// cause is said, and is the one remembered. Whether it wrote.
bool warn_once(std::string_view target, std::string_view cause, std::string_view text);
// Whether a failure of `target` was said and it has not worked since.
bool reported(std::string_view target);
// `target` worked: its next failure is said again. Whether a failure of it had been said (for
// a message that it works again).
bool worked(std::string_view target);

}  // namespace tx
