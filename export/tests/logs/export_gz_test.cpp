// templog-export and the compressed run files the service's retention leaves (NAME.log.gz):
// read by --once as plain ones are, alone and in a folder among plain ones, damaged ones
// refused; never followed.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include "export.h"
#include "http_client.h"
#include "scratch.h"

namespace {

struct gz_name_case {
    const char *file;
    bool compressed_log, compressed_run_file;
    const char *plain;
};

const gz_name_case gz_name_cases[] = {
    {"ttyUSB0-20261220-101500.log.gz", true, true, "ttyUSB0-20261220-101500.log"},
    {"serial_by-id_usb-X-if00-20261220-101500.log.gz", true, true,
     "serial_by-id_usb-X-if00-20261220-101500.log"},
    {"temps.log.gz", true, false, "temps.log"},
    {".log.gz", false, false, ".log.gz"},
    {"ttyUSB0-20261220-101500.log", false, false, "ttyUSB0-20261220-101500.log"},
    {"ttyUSB0-20261220-101500.gz", false, false, "ttyUSB0-20261220-101500.gz"},
    {"ttyUSB0-20261220-101500.log.gz.1", false, false, "ttyUSB0-20261220-101500.log.gz.1"},
    {"ttyUSB0-2026122-101500.log.gz", true, false, "ttyUSB0-2026122-101500.log"},
};

TEST(ExportGzNames, FromTheFileName) {
    for (const auto &c : gz_name_cases) {
        EXPECT_EQ(tx::is_compressed_log(c.file), c.compressed_log) << c.file;
        EXPECT_EQ(tx::is_compressed_run_file(c.file), c.compressed_run_file) << c.file;
        EXPECT_EQ(tx::without_gz(c.file), c.plain) << c.file;
    }
}

// Writes `text` gzip-compressed to `path`, as gzip(1) would.
void write_gz(const std::string &path, const std::string &text) {
    gzFile f = gzopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(gzwrite(f, text.data(), static_cast<unsigned>(text.size())),
              static_cast<int>(text.size()));
    ASSERT_EQ(gzclose(f), Z_OK);
}

// About 1.4 MB of gzip that expands to 1.4 GB of empty lines: one member of a MiB of them,
// a thousand times over (gzip reads members one after another as one stream).
std::string bomb_bytes() {
    std::string empty(1 << 20, '\n');
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string member(deflateBound(&z, empty.size()), '\0');
    z.next_in = reinterpret_cast<Bytef *>(empty.data());
    z.avail_in = static_cast<uInt>(empty.size());
    z.next_out = reinterpret_cast<Bytef *>(member.data());
    z.avail_out = static_cast<uInt>(member.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    member.resize(z.total_out);
    deflateEnd(&z);
    std::string out;
    while (out.size() < 1400000) out += member;
    return out;
}

// `count` data lines from Unix time `t0`, one a second, sensor 0 counting up from 0.0001.
std::string data_lines(long t0, int count) {
    std::string text;
    char line[64];
    for (int i = 1; i <= count; ++i) {
        snprintf(line, sizeof line, "%ld\t%d.%04d\t-300.0000\n", t0 + i, i / 10000, i % 10000);
        text += line;
    }
    return text;
}

std::string influx(const char *device, long time, const char *value) {
    return std::string("templog,device=") + device + ",host=lab1,sensor=0 temperature=" + value +
           " " +
           std::to_string(time) + "000000000\n";
}

TEST(ExportGzOnce, FolderReadsCompressedRunsAmongPlainOnesOldestFirst) {
    tt::scratch s;
    std::string logs = s.mkdir("logs");
    // 20000 lines (about 540 KiB): many chunks of the decompressed stream, lines cut across them.
    write_gz(logs + "/ttyUSB0-20261218-090000.log.gz", data_lines(1000, 20000));
    th::write_file(logs + "/ttyUSB0-20261219-090000.log", "30000\t3.0000\t-300.0000\n");
    write_gz(logs + "/ttyUSB0-20261220-090000.log.gz",
             "40000\t4.0000\t-300.0000\n\nExit on communication error\n");
    write_gz(logs + "/ttyACM0-20261217-090000.log.gz", "500\t5.0000\t-300.0000\n");
    write_gz(logs + "/notes.gz", "600\t6.0000\t-300.0000\n");
    tt::exporter_run r({"--once", "--host", "lab1", "--influx", logs}, s.dir);
    ASSERT_EQ(r.wait(30), 0) << r.err();
    std::string want = influx("ttyACM0", 500, "5.0000");
    for (int i = 1; i <= 20000; ++i) {
        char value[16];
        snprintf(value, sizeof value, "%d.%04d", i / 10000, i % 10000);
        want += influx("ttyUSB0", 1000 + i, value);
    }
    want += influx("ttyUSB0", 30000, "3.0000") + influx("ttyUSB0", 40000, "4.0000");
    // 20000 lines: compared whole, shown only where they begin to differ.
    std::string out = r.out();
    auto differ = std::mismatch(out.begin(), out.end(), want.begin(), want.end());
    EXPECT_TRUE(out == want) << "from byte " << differ.first - out.begin() << ": "
                             << std::string(differ.first, std::min(differ.first + 200, out.end()));
    EXPECT_FALSE(r.err().find("skipped") != std::string::npos) << r.err();
    EXPECT_TRUE(r.err().find("following " + logs + "/ttyUSB0-20261218-090000.log.gz") !=
                std::string::npos)
        << r.err();

    // One compressed file named on the command line: its device from its name, or --device.
    tt::exporter_run file({"--once", "--host", "lab1", "--influx", logs + "/ttyACM0-20261217-090000.log.gz"}, s.dir,
                          "file");
    ASSERT_EQ(file.wait(30), 0) << file.err();
    EXPECT_EQ(file.out(), influx("ttyACM0", 500, "5.0000"));
    tt::exporter_run named(
        {"--once", "--host", "lab1", "--influx", "--device", "freezer", logs + "/ttyACM0-20261217-090000.log.gz"},
        s.dir, "named");
    ASSERT_EQ(named.wait(30), 0) << named.err();
    EXPECT_EQ(named.out(), influx("freezer", 500, "5.0000"));
}

TEST(ExportGzOnce, DamagedFileIsRefusedWholeWithTheReason) {
    tt::scratch s;
    std::string whole = s.path("whole.log.gz");
    write_gz(whole, data_lines(1000, 20000));
    std::string gz = th::read_file(whole);
    std::string flipped = gz;
    flipped[gz.size() / 2] = static_cast<char>(flipped[gz.size() / 2] ^ 0x55);
    std::string bad_crc = gz;
    bad_crc[gz.size() - 6] = static_cast<char>(bad_crc[gz.size() - 6] ^ 0x01);
    struct damage {
        const char *name;
        std::string bytes;
        const char *reason;
    };
    // Cut in the middle of the stream, a byte of it changed, a wrong check sum at the end: a
    // file cut short and a corrupt one are told apart. A file that expands far beyond any log
    // is refused before it is read to its end.
    const damage cases[] = {
        {"cut", gz.substr(0, gz.size() / 2), "the compressed data end too early"},
        {"flipped", flipped, "the compressed data are damaged ("},
        {"crc", bad_crc, "the compressed data are damaged (incorrect data check)"},
        {"bomb", bomb_bytes(), "it expands to more than 100 times its size"}};
    for (const auto &c : cases) {
        std::string log = s.path(std::string("ttyUSB0-20261218-090000.") + c.name + ".log.gz");
        th::write_file(log, c.bytes);
        tt::exporter_run r({"--once", "--host", "lab1", "--influx", log}, s.dir, c.name);
        EXPECT_EQ(r.wait(30), 1) << c.name << ": " << r.err();
        EXPECT_TRUE(r.err().find("can't read " + log + ": " + c.reason) != std::string::npos)
            << c.name << ": " << r.err();
        // No reading at all from a damaged file, rather than wrong ones.
        EXPECT_EQ(r.out(), "") << c.name;
    }
}

TEST(ExportGzHistory, ReadInChunksWithinABoundAndDamageWarnedOncePerFile) {
    tt::scratch s;
    // The bomb: refused once it passes the bound, without the gigabyte in memory.
    std::string bomb = s.path("ttyUSB0-20261218-090000.log.gz");
    th::write_file(bomb, bomb_bytes());
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::string said =
        tt::stderr_of(s, [&] { EXPECT_TRUE(tx::history_read(bomb, 0, 2000000).empty()); });
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 200 * 1024) << "peak grew by KiB";
    EXPECT_TRUE(said.find("it expands to more than 100 times its size") != std::string::npos) << said;

    // A sound run: its window, whatever the request before it.
    std::string good = s.path("ttyUSB0-20261219-090000.log.gz");
    write_gz(good, data_lines(1000, 20000));
    EXPECT_EQ(tx::history_read(good, 1001, 1100).size(), 100u);
    EXPECT_EQ(tx::history_read(good, 50000, 60000).size(), 0u);
    EXPECT_EQ(tx::history_read(good, 20990, 30000).size(), 11u);

    // A damaged run: warned about once, however often it is asked for, and again once it
    // changed.
    std::string cut = s.path("ttyUSB0-20261220-090000.log.gz");
    std::string bytes = th::read_file(good);
    th::write_file(cut, bytes.substr(0, bytes.size() / 2));
    said = tt::stderr_of(s, [&] {
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx::history_read(cut, 0, 2000000).empty());
    });
    EXPECT_EQ(th::count(said, "can't read " + cut + ": the compressed data end too early"), 1u)
        << said;
    th::write_file(cut, bytes.substr(0, bytes.size() / 3));
    said = tt::stderr_of(s, [&] {
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx::history_read(cut, 0, 2000000).empty());
    });
    EXPECT_EQ(th::count(said, "can't read " + cut + ": "), 1u) << said;
}

TEST(ExportGzHistory, RangesAreKeptInTheStateFolderAcrossARestart) {
    tt::scratch s;
    std::string logs = s.mkdir("logs"), state = s.mkdir("state");
    std::string gz = logs + "/ttyUSB0-20261219-090000.log.gz";
    write_gz(gz, data_lines(1000, 100));
    th::write_file(logs + "/ttyUSB0-20261220-090000.log", "30000\t3.0000\t-300.0000\n");
    auto ask = [&](const char *tag, std::vector<std::string> targets) {
        int port = tt::free_port();
        tt::exporter_run ex({"--listen", "127.0.0.1:" + std::to_string(port), "--state-dir", state,
                             logs},
                            s.dir, tag);
        EXPECT_TRUE(th::wait_until(
            [&] { return ex.err().find("listening on") != std::string::npos; }, 30))
            << ex.err();
        std::string bodies;
        for (const auto &t : targets) bodies += tt::exchange(port, tt::get_request(t));
        EXPECT_EQ(ex.stop(), 0);
        return std::make_pair(bodies, ex.err());
    };
    auto [first, first_err] = ask("first", {"/api/v1/readings?device=ttyUSB0&since=0&until=40000"});
    EXPECT_NE(first.find("[1001,0.0001]"), std::string::npos) << first;
    EXPECT_NE(th::read_file(state + "/history-ranges").find("ttyUSB0-20261219-090000.log.gz"),
              std::string::npos);
    // Damaged in place, with its inode, size and time kept: only a read would tell.
    struct stat st;
    ASSERT_EQ(stat(gz.c_str(), &st), 0);
    std::string bytes = th::read_file(gz);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
    int fd = open(gz.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
    timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, gz.c_str(), times, 0), 0);
    // Restarted: a window that misses the run leaves it unread; one that covers it reads it.
    auto [later, later_err] = ask("later", {"/api/v1/readings?device=ttyUSB0&since=20000&until=40000"});
    EXPECT_NE(later.find("[[30000,3.0]]"), std::string::npos) << later;
    EXPECT_EQ(later_err.find("can't read"), std::string::npos) << later_err;
    auto [covering, covering_err] =
        ask("covering", {"/api/v1/readings?device=ttyUSB0&since=0&until=40000"});
    EXPECT_NE(covering_err.find("can't read " + gz + ": the compressed data are damaged"),
              std::string::npos)
        << covering_err;
}

// Two holders of ranges in one process (two HTTP sinks, each with its state folder): each
// keeps the runs it read in its own file.
TEST(ExportGzHistory, EachHolderKeepsItsRangesInItsOwnFolder) {
    tt::scratch s;
    std::string logs = s.mkdir("logs"), one_dir = s.mkdir("one"), two_dir = s.mkdir("two");
    std::string one_gz = logs + "/ttyUSB0-20261219-090000.log.gz";
    std::string two_gz = logs + "/ttyUSB1-20261219-090000.log.gz";
    write_gz(one_gz, data_lines(1000, 100));
    write_gz(two_gz, data_lines(5000, 50));
    tx::history_ranges one(one_dir), two(two_dir);
    EXPECT_EQ(tx::history_read(one_gz, 0, 2000000, nullptr, &one).size(), 100u);
    EXPECT_EQ(tx::history_read(two_gz, 0, 2000000, nullptr, &two).size(), 50u);
    std::string one_file = th::read_file(one_dir + "/history-ranges");
    std::string two_file = th::read_file(two_dir + "/history-ranges");
    EXPECT_NE(one_file.find("\t1001\t1100\t" + one_gz + "\n"), std::string::npos) << one_file;
    EXPECT_EQ(one_file.find(two_gz), std::string::npos) << one_file;
    EXPECT_NE(two_file.find("\t5001\t5050\t" + two_gz + "\n"), std::string::npos) << two_file;
    EXPECT_EQ(two_file.find(one_gz), std::string::npos) << two_file;
}

TEST(ExportGzFollow, CompressedFilesAreNeverFollowed) {
    tt::scratch s;
    std::string logs = s.mkdir("logs");
    std::string prom = s.mkdir("prom");
    th::write_file(logs + "/ttyUSB0-20261219-090000.log", "30000\t3.0000\t-300.0000\n");
    // Newer by its stamp, but compressed: a finished run, not the one being written.
    write_gz(logs + "/ttyUSB0-20261220-090000.log.gz", "40000\t4.0000\t-300.0000\n");
    tt::exporter_run r({"--textfile", prom, logs}, s.dir);
    std::string textfile = prom + "/templog-ttyUSB0.prom";
    auto shows = [&](const std::string &text) {
        return th::wait_until(
            [&] { return th::read_file(textfile).find(text) != std::string::npos; }, 20);
    };
    ASSERT_TRUE(shows("{device=\"ttyUSB0\",sensor=\"0\"} 3.0000\n")) << r.err();
    // A newer compressed file appearing does not take over either.
    write_gz(logs + "/ttyUSB0-20261221-090000.log.gz", "50000\t5.0000\t-300.0000\n");
    tt::append(logs + "/ttyUSB0-20261219-090000.log", "30001\t3.5000\t-300.0000\n");
    ASSERT_TRUE(shows("{device=\"ttyUSB0\",sensor=\"0\"} 3.5000\n")) << r.err();
    EXPECT_EQ(r.err().find(".log.gz"), std::string::npos) << r.err();

    // Named on the command line without --once: refused, with the reason.
    tt::exporter_run file({"--textfile", prom, logs + "/ttyUSB0-20261220-090000.log.gz"}, s.dir,
                          "file");
    EXPECT_EQ(file.wait(30), 1);
    EXPECT_TRUE(file.err().find("is compressed: it is read with --once only") != std::string::npos)
        << file.err();
}

}  // namespace
