// The one interface every sink implements (textfile, MQTT, InfluxDB, its lines on standard
// output, the HTTP server), and the factories of the sinks that live in one file each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/device.h"
#include "core/loop.h"

namespace tx {

// ---- The sinks: textfile.cpp, influx_stdout.cpp, and one folder each for mqtt/, influx/ (the
// POSTs, the backlog and its positions) and http/ ----
// Each warns where a failure happens and goes on; a failure is reported once, and again only
// after the sink has worked in between, so that a lasting fault does not flood the journal.

// What every sink is to the exporter, which holds the device states and hands each sink the
// ones that changed; a sink reads them and keeps only its own bookkeeping. Made once at the
// start (a factory below, null with a message when it cannot start).
struct sink {
    // Its `sink` label on /metrics (templog_export_sink_failures_total).
    virtual const char *name() const = 0;
    // The follower started a run of the device in the file `path`.
    virtual void new_run(const device_state &, const std::string &) {}
    // A data line of the device was read: its state holds it as `last`.
    virtual void reading(const device_state &) {}
    // The end of a read burst: the devices whose state changed in it.
    virtual void flush(const std::vector<const device_state *> &) {}
    // Once, before the loop runs (which outlives the sink): it registers its descriptors and
    // timers with their handlers, and changes them itself as its sockets come and go.
    virtual void attach(event_loop &) {}
    // Its registrations removed, so that it may be attached to another loop (a test's).
    virtual void detach() {}
    // Whether something it took is not delivered yet, and when it last delivered something
    // (monotonic seconds): --once waits while one delivers.
    virtual bool pending() const { return false; }
    virtual double progress() const { return 0; }
    // Hand-overs that failed, all told (what counts as one: templog-export(1)).
    virtual uint64_t failures() const { return 0; }
    // Its own families for /metrics, written with prom_write; "" for none.
    virtual std::string metrics_text() const { return ""; }
    // Whether it cannot go on (standard output that takes nothing): the loop ends, every sink
    // ends as at a stop, and its shutdown gives the status.
    virtual bool broken() const { return false; }
    // SIGHUP.
    virtual void reload() {}
    // Its part of systemd's status line; "" for none.
    virtual std::string status() const { return ""; }
    // The end begins: the seconds the loop may still run for what is pending to be delivered.
    virtual double stop() { return 0; }
    // The end: what is left said; its part of the exit status (0: all well).
    virtual int shutdown() { return 0; }
    virtual ~sink() = default;
};
using sink_list = std::vector<std::unique_ptr<sink>>;

// Writes DIR/templog-<device>.prom (textfile_name) for each device that changed, through a
// temporary file of its own and a rename, so that a reader sees the old file or the new one,
// never a part; holds DIR/.templog-<device>.prom.lock while it runs, and leaves the file
// alone (with a warning) while another process holds that lock. A failure: a file not
// written.
std::unique_ptr<sink> textfile_sink(const std::string &dir);

}  // namespace tx
