// templog-export: follows templog's log files and hands each data line on to the monitoring
// people already run (node_exporter's textfile collector, an MQTT broker, InfluxDB, its own
// page and /metrics).
//
// The rooms, one folder each, its header the contract:
//   core/     the loop and the exporter's device states (main.cpp), the one state rule and the
//             lock watching (device.cpp, device.h), the options table (options.h) and the
//             one reader of secrets (secret.cpp), messages, systemd's notifications, the
//             process's own metrics (core.h);
//   logs/     the line parser, the one line splitter and file cursor, the run files with their
//             one naming rule and their order, the one period estimate, the follower, compressed
//             runs, the history read from the files (logs.h);
//   formats/  what the sinks write: escaping, one function per form (escape.cpp), Prometheus'
//             families through their one writer (prometheus.cpp), InfluxDB lines, MQTT and
//             Home Assistant, JSON (format.cpp; formats.h);
//   sinks/    the one interface (sink.h) and the sinks: textfile.cpp, influx_stdout.cpp,
//             mqtt/, influx/ (the POSTs, the backlog and its positions), http/ (one object
//             holding all the server keeps, server.h, its files one job each: the daemons,
//             routes, API, live stream, history jobs, CSV, /metrics, the door; the web
//             configuration; the summary; the page's files in web/).
// The tests mirror the folders under tests/.
//
// Principles of operation: one thread, one event loop (core/loop.h, in the form of Redis'
// ae.c): the follower's inotify descriptor, every sink's descriptors and the timers are
// registered with their handlers, each pass waits once in ppoll() and calls the handlers of
// what fired, naming no sink (core/main.cpp's run_until drives it, the one loop: every wait of
// the exporter, the --once wait for delivery and the end's included, is a call of it from the
// top, never from inside a read). The follower reads what was appended to each followed file,
// splits it into lines, and the parser turns each line into a reading, the run's end notice,
// or a skipped line. The lines of one read (up to 64 KiB) update the device's state, held once
// by the exporter (device_state); after it every sink is flushed once with the devices that
// changed, so that a back-fill of a million lines renames the textfile a few hundred times,
// not a million, while a line appended on its own goes out at once. What each device's run is
// doing (running, stale, stopped, ended: one rule on the wall clock, with the watching of the
// loggers' locks) is set by the exporter alone, which hands a change that no line brings (a
// stop, a reading turned stale) to the sinks as a change of the device.
// The threads beside the loop (the HTTP server's history reader and password checks, the
// InfluxDB positions' saver) report through an eventfd in the loop's poll. libcurl's sockets
// and time-out are registered as its callbacks report them; libmosquitto and libmicrohttpd,
// which hand theirs over per pass, go through the loop's polled_set.
// Nothing here keeps the history: each device holds only its newest reading and its counters.
#pragma once

// The layers, each a folder with a header that states its contract, in the order they build
// on each other.
#include "core/core.h"
#include "core/device.h"
#include "core/loop.h"
#include "core/options.h"
#include "formats/formats.h"
#include "logs/logs.h"
#include "sinks/http/http.h"
#include "sinks/influx/influx.h"
#include "sinks/mqtt/mqtt.h"
#include "sinks/sink.h"
