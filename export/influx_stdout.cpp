// The InfluxDB line protocol on standard output (--influx), for Telegraf's execd input: the
// lines of every reading of a read burst, written together at its end. Standard output that
// takes nothing (Telegraf gone) ends the exporter: nobody would read what follows.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "export.h"

namespace tx {

namespace {

struct influx_stdout_sink_impl : sink {
    std::string host;
    std::string lines;  // of this read burst
    const char *name() const override { return "influx"; }
    void reading(const device_state &d) override { lines += influx_lines(host, d.name, d.last); }
    void flush(const std::vector<const device_state *> &) override {
        if (lines.empty()) return;
        if (!write_all(STDOUT_FILENO, lines)) {
            warn(std::string("cannot write to standard output: ") + strerror(errno));
            exit(1);
        }
        lines.clear();
    }
    int shutdown() override { return 0; }
};

}  // namespace

std::unique_ptr<sink> influx_stdout_sink(const std::string &host) {
    auto s = std::make_unique<influx_stdout_sink_impl>();
    s->host = host;
    return s;
}

}  // namespace tx
