// The InfluxDB line protocol on standard output (--influx), for Telegraf's execd input: the
// lines of every reading of a read burst, written together at its end. Standard output that
// takes nothing (Telegraf gone) ends the exporter with status 1, the other sinks ended as at a
// stop: nobody would read what follows.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "export.h"

namespace tx {

namespace {

struct influx_stdout_lines : sink {
    std::string host;
    std::string lines;  // of this read burst
    bool failed = false;  // a write failed: nothing more is written
    explicit influx_stdout_lines(std::string machine) : host(std::move(machine)) {}
    const char *name() const override { return "influx"; }
    void reading(const device_state &d) override {
        if (!failed) lines += influx_lines(host, d.name, d.last);
    }
    void flush(const std::vector<const device_state *> &) override {
        if (lines.empty() || failed) return;
        if (!write_all(STDOUT_FILENO, lines)) {
            warn(std::string("cannot write to standard output: ") + strerror(errno));
            failed = true;
        }
        lines.clear();
    }
    bool broken() const override { return failed; }
    int shutdown() override { return failed ? 1 : 0; }
};

}  // namespace

std::unique_ptr<sink> influx_stdout_sink(const std::string &host) {
    return std::make_unique<influx_stdout_lines>(host);
}

}  // namespace tx
