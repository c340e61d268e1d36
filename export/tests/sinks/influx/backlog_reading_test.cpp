// The InfluxDB backlog's reading of the runs, in this process and without a server: batches
// taken and acknowledged as a server that takes everything would, the backlog made anew from
// its positions file after each batch (as after a stop), over plain and compressed runs with
// lines too long to be data lines, lines cut across the 64 KiB reads, and a live line written
// in two pieces. Every reading reaches the batches once, in the order of the logs, and each
// position saved is the run's own bytes at a line's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "export.h"
#include "scratch.h"
#include "sinks/influx/backlog.h"

namespace {

constexpr int64_t t0 = 1797700000;

// The data line of reading `k`: 5 s apart, the second sensor only on every third.
std::string data_line(int64_t k) {
    char b[96];
    if (k % 3 == 0)
        snprintf(b, sizeof b, "%lld\t%d.%04d\t20.%04d\n", static_cast<long long>(t0 + 5 * k),
                 static_cast<int>(k % 50), static_cast<int>(k % 10000), static_cast<int>(k % 7));
    else
        snprintf(b, sizeof b, "%lld\t%d.%04d\t-300.0000\n", static_cast<long long>(t0 + 5 * k),
                 static_cast<int>(k % 50), static_cast<int>(k % 10000));
    return b;
}

// The points reading `k` gives, as "TIME SENSOR" each.
std::string points_of(int64_t k) {
    std::string t = std::to_string(t0 + 5 * k);
    return t + " 0\n" + (k % 3 == 0 ? t + " 1\n" : "");
}

// The points of line protocol `lines`, as "TIME SENSOR" each.
std::string points_in(const std::string &lines) {
    std::string out;
    size_t at = 0;
    while (at < lines.size()) {
        size_t nl = lines.find('\n', at);
        std::string line = lines.substr(at, nl - at);
        at = nl + 1;
        size_t s = line.find(",sensor=");
        if (s == std::string::npos) return out + "(not a point: " + line + ")\n";
        out += line.substr(line.rfind(' ') + 1) + " " + line.substr(s + 8, 1) + "\n";
    }
    return out;
}

// Readings [from, to) of a run, with what templog never writes in between: a line of 5000
// bytes across the end of the run's first 64 KiB read, one of 300 in one piece, garbage.
std::string run_text(int64_t from, int64_t to, std::string &points) {
    std::string t;
    for (int64_t k = from; k < to; ++k) {
        if (k == from + 2300) t += std::string(5000, 'x') + "\n";
        if (k == from + 7) t += std::string(300, '7') + "\n";
        if (k == from + 11) t += "\n1797700001\t21.0\t-300.0000\nnot a line\n";
        t += data_line(k);
        points += points_of(k);
    }
    return t;
}

struct drained {
    std::string sent;  // the batches' lines, in order
    size_t batches = 0;
};

// Takes batches of at most `max_lines` from `b` (attached to `loop`) and acknowledges each,
// waiting in the loop for the saves that they wait for; ends after `most` batches, or when no
// more lines are there.
void drain(tx::event_loop &loop, tx::backlog &b, size_t max_lines, size_t most, drained &d) {
    const double until = tx::monotonic_s() + 60;
    size_t taken = 0;
    while (tx::monotonic_s() < until) {
        std::string batch, device;
        if (b.next_batch(batch, max_lines, device) > 0) {
            EXPECT_EQ(device, "ttyUSB0");
            EXPECT_LE(static_cast<size_t>(std::count(batch.begin(), batch.end(), '\n')), max_lines);
            d.sent += batch;
            ++d.batches;
            b.batch_done(device);
            if (++taken == most) return;
            continue;
        }
        if (b.saving()) {
            // The end of the save comes through the saver's eventfd, registered by `b`.
            loop.pass(tx::monotonic_s() + 1, nullptr);
        } else if (b.timeout_ms() != 0) {
            return;  // every line read
        }
        b.service();
    }
    ADD_FAILURE() << "the backlog did not run dry within 60 s";
}

// Whether the positions saved in `state` stand at a line's end in the run they name, with the
// run's first bytes and the bytes just before the offset, as `runs` (by name) hold them.
void expect_positions_of(const std::string &state, const std::string &sink,
                         const std::map<std::string, std::string> &runs) {
    std::vector<tx::backlog_cursor> saved;
    std::string text = th::read_file(state + "/influx-positions");
    ASSERT_EQ(tx::parse_positions(text, sink, saved), "") << text;
    ASSERT_EQ(saved.size(), 1u) << text;
    const tx::file_cursor &cur = saved[0].cur;
    auto run = runs.find(saved[0].file);
    ASSERT_NE(run, runs.end()) << text;
    const std::string &content = run->second;
    ASSERT_LE(cur.offset, content.size()) << text;
    if (cur.offset == 0) return;
    EXPECT_TRUE(content[cur.offset - 1] == '\n' || cur.offset == content.size()) << text;
    EXPECT_EQ(cur.head, content.substr(0, tx::cursor_check_bytes)) << text;
    size_t tail = std::min<size_t>(cur.offset, tx::cursor_check_bytes);
    EXPECT_EQ(cur.tail, content.substr(cur.offset - tail, tail)) << text;
}

struct reading_case {
    const char *name;
    bool first_compressed;  // the older run compressed, as the retention leaves it
    bool live_run;          // a second, plain run that grows while it is read
    size_t max_lines;
};

const reading_case reading_cases[] = {
    {"a plain run, small batches", false, false, 40},
    {"a plain run, batches over a read", false, false, 3500},
    {"a compressed run, small batches", true, false, 40},
    {"a compressed run, batches over a piece", true, false, 3500},
    {"a compressed run, then the live run", true, true, 40},
    {"a plain run, then the live run", false, true, 3500},
};

TEST(BacklogReading, EveryReadingOnceAcrossStopsOverLongLinesAndCompressedRuns) {
    for (const auto &c : reading_cases) {
        SCOPED_TRACE(c.name);
        tt::scratch s;
        std::string logs = s.mkdir("logs"), state = s.mkdir("state");
        tx::backlog_conf conf;
        conf.inputs = {{logs, true}};
        conf.host = "lab";
        conf.precision = tx::influx_precision::s;
        conf.state_dir = state;
        conf.sink = "http://127.0.0.1:8086/write?db=test";
        std::string want;
        // About 120 KiB: two reads and more, two pieces of the decompressed stream.
        std::string first = run_text(0, 4000, want);
        const std::string first_path = logs + "/ttyUSB0-20261101-090000.log";
        std::map<std::string, std::string> runs;
        if (c.first_compressed) {
            // A run cut off at its end: the half line is no reading.
            first += "1797800000\t21.0";
            th::write_file(first_path + ".gz", tx::gzip_text(first));
        } else {
            th::write_file(first_path, first);
        }
        const std::string live_path = logs + "/ttyUSB0-20261101-150000.log";
        std::string live_rest;
        if (c.live_run) {
            std::string live = run_text(4000, 4400, want);
            // Written up to the middle of a line; the rest comes after the first reads.
            size_t cut = live.size() - 15;
            th::write_file(live_path, live.substr(0, cut));
            live_rest = live.substr(cut);
            runs[tx::base_name(live_path)] = live.substr(0, cut);
        }
        runs[tx::base_name(first_path)] = first;
        drained d;
        std::string said = tt::stderr_of(s, [&] {
            // A stop after each batch: the next backlog goes on from the positions saved.
            for (int start = 0; start < 2000; ++start) {
                tx::event_loop loop;  // before `b`: it outlives b's registrations
                tx::backlog b(conf, [] {});
                b.attach(loop);
                b.new_run("ttyUSB0", c.live_run ? live_path : first_path);
                size_t before = d.batches;
                drain(loop, b, c.max_lines, 1, d);
                if (!live_rest.empty() && d.batches == before) {
                    tt::append(live_path, live_rest);
                    runs[tx::base_name(live_path)] += live_rest;
                    live_rest.clear();
                    b.appended("ttyUSB0");
                    drain(loop, b, c.max_lines, 1, d);
                }
                EXPECT_TRUE(b.save_at_end());
                expect_positions_of(state, conf.sink, runs);
                if (d.batches == before) break;
            }
        });
        EXPECT_EQ(points_in(d.sent), want);
        EXPECT_GE(d.batches, 2u);  // stopped in the middle of a run
        EXPECT_EQ(said.find("from its start"), std::string::npos) << said;
    }
}

}  // namespace
