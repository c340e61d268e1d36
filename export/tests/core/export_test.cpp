// templog-export without servers: the line parser, the names and formats it writes, and the
// follower (appends, partial lines, truncation, replacement, a folder moving to a newer
// per-run file) seen through the textfile it writes.
#include "export.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "scratch.h"

namespace {

using tx::line_kind;

// One line of a log and what the parser must make of it. text0 and text1 are the sensors' values
// as text; for a sensor without a value the expected text is empty.
struct line_case {
    const char *name;
    std::string line;
    line_kind kind;
    // Rows that are no data lines leave these out, and so does the data row in which neither
    // sensor has a value: no sensor present and no text is what both mean.
    bool present0 = false, present1 = false;
    const char *text0 = "", *text1 = "";
};

// A data line is a time and two values with four decimals each, parted by single tabs. The text
// -300.0000 means no value, while its neighbours -299.9999 and -300.0001 are ordinary values. In
// the nul row the literal is split after \0, because the 0 that follows would otherwise be read as
// part of the octal escape, and the length is given as 26 (10 + 1 + 8 + 1 + 6) because a C string
// would end at the nul.
const line_case line_cases[] = {
    {"both sensors", "1797731978\t21.5085\t4.4805", line_kind::data, true, true, "21.5085",
     "4.4805"},
    {"sensor 1 without value", "1797731978\t21.5085\t-300.0000", line_kind::data, true, false,
     "21.5085"},
    {"sensor 0 without value", "1797731978\t-300.0000\t4.4805", line_kind::data, false, true, "",
     "4.4805"},
    {"neither has a value", "1797731978\t-300.0000\t-300.0000", line_kind::data},
    {"negative values", "1797731978\t-12.3456\t-0.0000", line_kind::data, true, true, "-12.3456",
     "-0.0000"},
    {"just above no value", "1797731978\t-299.9999\t-300.0001", line_kind::data, true, true,
     "-299.9999", "-300.0001"},
    {"end notice", "Exit on communication error", line_kind::notice},
    {"empty line before the notice", "", line_kind::blank},
    {"notice with trailing blank", "Exit on communication error ", line_kind::skipped},
    {"three decimals", "1797731978\t21.508\t4.4805", line_kind::skipped},
    {"five decimals", "1797731978\t21.50850\t4.4805", line_kind::skipped},
    {"no decimals", "1797731978\t21\t4.4805", line_kind::skipped},
    {"decimal comma", "1797731978\t21,5085\t4,4805", line_kind::skipped},
    {"two fields", "1797731978\t21.5085", line_kind::skipped},
    {"four fields", "1797731978\t21.5085\t4.4805\t1.0000", line_kind::skipped},
    {"cut off mid value", "1797731978\t21.5085\t4.48", line_kind::skipped},
    {"cut off after the time", "1797731978\t", line_kind::skipped},
    {"carriage return", "1797731978\t21.5085\t4.4805\r", line_kind::skipped},
    {"leading blank", " 1797731978\t21.5085\t4.4805", line_kind::skipped},
    {"spaces for tabs", "1797731978 21.5085 4.4805", line_kind::skipped},
    {"time not a number", "17977x1978\t21.5085\t4.4805", line_kind::skipped},
    {"time with 19 digits", "1797731978000000000\t21.5085\t4.4805", line_kind::skipped},
    {"time with 11 digits", "17977319780\t21.5085\t4.4805", line_kind::skipped},
    {"time beyond nanoseconds in 64 bits", "9223372037\t21.5085\t4.4805", line_kind::skipped},
    {"time with a leading zero", "01797731978\t21.5085\t4.4805", line_kind::skipped},
    {"value with a leading zero", "1797731978\t021.5085\t4.4805", line_kind::skipped},
    {"negative value with a leading zero", "1797731978\t21.5085\t-01.0000", line_kind::skipped},
    {"zero point five", "1797731978\t0.5000\t-0.5000", line_kind::data, true, true, "0.5000",
     "-0.5000"},
    {"plus sign", "1797731978\t+21.5085\t4.4805", line_kind::skipped},
    {"not a number", "1797731978\tnan\t4.4805", line_kind::skipped},
    {"huge value", "1797731978\t12345678.0000\t4.4805", line_kind::skipped},
    {"nul byte",
     std::string("1797731978\t21.5\0"
                 "085\t4.4805",
                 26),
     line_kind::skipped},
    {"binary", "\x01\xff\xfe\t\x80\x81\t\x7f", line_kind::skipped},
    {"progress message", "Connected to /dev/ttyUSB0, try to get coefficients", line_kind::skipped},
};

// gtest finds this by the type's namespace and prints the row's name in a failure's report;
// without it the report would show the struct's raw bytes.
void PrintTo(const line_case &c, std::ostream *os) { *os << c.name; }

// Empty, as the rows carry all the state; the class is there to give TEST_P its parameter type.
class ExportLine : public testing::TestWithParam<line_case> {};

// Runs once for each row of line_cases. A data row goes on to the time, presence and text checks,
// and any other row ends after showing that the reading was left as it was.
TEST_P(ExportLine, Classifies) {
    const line_case &c = GetParam();
    tx::reading r;
    // A marker that no data row's time equals, so that a parser which stores the time before it
    // has refused the line is caught below.
    r.time = -1;
    // An ASSERT, since the checks that follow depend on the kind: with the wrong kind they would
    // report noise about a reading that was not filled.
    ASSERT_EQ(tx::parse_line(c.line, r), c.kind);
    if (c.kind != line_kind::data) {
        EXPECT_EQ(r.time, -1) << "a line that is no data line must leave the reading alone";
        return;
    }
    // The data rows all share this time, which is why the table has no field for it.
    EXPECT_EQ(r.time, 1797731978);
    EXPECT_EQ(r.present[0], c.present0);
    EXPECT_EQ(r.present[1], c.present1);
    // The text is compared as it stood in the line, so -0.0000 must keep its sign and 0.5000 its
    // trailing zeros. The textfile and influx tests below expect the same digits in their output.
    EXPECT_EQ(r.text[0], c.text0);
    EXPECT_EQ(r.text[1], c.text1);
}

// gtest takes only letters, digits and underscores in a parameter's name, and the row names hold
// blanks, so they go through th::test_name. The suite registers as Export/ExportLine, apart from
// the plain ExportLine test below; gtest would refuse two fixture classes under one suite name.
INSTANTIATE_TEST_SUITE_P(Export, ExportLine, testing::ValuesIn(line_cases),
                         [](const auto &info) { return th::test_name(info.param.name); });

// Covers what the table leaves out: times other than the shared one, and the values as numbers
// rather than as text.
TEST(ExportLine, ValuesAreExact) {
    tx::reading r;
    // The last time whose nanoseconds fit in 64 bits, and its negative.
    ASSERT_EQ(tx::parse_line("9223372036\t1.0000\t2.0000", r), line_kind::data);
    // 9223372036 s is 9223372036000000000 ns, just under the 64-bit limit of 9223372036854775807.
    // One second more goes over it, and the table expects that line to be skipped.
    EXPECT_EQ(r.time, 9223372036);
    ASSERT_EQ(tx::parse_line("-9223372036\t1.0000\t2.0000", r), line_kind::data);
    EXPECT_EQ(r.time, -9223372036);
    ASSERT_EQ(tx::parse_line("-5\t-12.3456\t37.5000", r), line_kind::data);
    EXPECT_EQ(r.time, -5);
    // Compared with plain equality on purpose: the parser must give the same double as the literal
    // -12.3456. Adding up a whole part and a fraction could differ in the last bit and would fail
    // here.
    EXPECT_EQ(r.celsius[0], -12.3456);
    EXPECT_EQ(r.celsius[1], 37.5);
}

// A log's file name, the device it must give, and whether it counts as one run's file.
struct name_case {
    const char *file, *device;
    bool run_file;
};

// A run file is DEVICE-, eight digits, a dash, six digits and .log, with a DEVICE that is not
// empty. The device may hold dashes of its own, so the stamp is taken from the end:
// serial_by-id_usb-FTDI_X-if00 stays whole. A name that misses the pattern, for instance with
// seven digits in the date, loses just a final .log, and temps.log.1 style names lose nothing.
const name_case name_cases[] = {
    {"ttyUSB0-20261220-101500.log", "ttyUSB0", true},
    {"serial_by-id_usb-FTDI_X-if00-20261220-101500.log", "serial_by-id_usb-FTDI_X-if00", true},
    {"temps.log", "temps", false},
    {"temps", "temps", false},
    {"ttyUSB0-2026122-101500.log", "ttyUSB0-2026122-101500", false},
    {"ttyUSB0-20261220-101500.log.1", "ttyUSB0-20261220-101500.log.1", false},
    {"-20261220-101500.log", "-20261220-101500", false},
    {"ttyUSB0-2026122x-101500.log", "ttyUSB0-2026122x-101500", false},
};

// Both functions are asked about the same name, so they cannot drift apart on what a run file is:
// where is_run_file says no, the stamp must still be part of the device.
TEST(ExportNames, FromTheFileName) {
    for (const auto &c : name_cases) {
        EXPECT_EQ(tx::device_of_file(c.file), c.device) << c.file;
        EXPECT_EQ(tx::is_run_file(c.file), c.run_file) << c.file;
    }
}

// The state the format tests start from: sensor 0 at 21.5085, sensor 1 without a value, three
// skipped lines, and no limits, names or poll period. Several exact texts below depend on these
// values, so a change here has to be carried into them.
tx::device_state sample_state() {
    tx::device_state d;
    d.name = "ttyUSB0";
    // Set by hand because parse_line is given just the reading inside the state, not the state
    // around it. A state without this flag gets no temperature or presence families, as a later
    // test shows.
    d.have_reading = true;
    tx::parse_line("1797731978\t21.5085\t-300.0000", d.last);
    d.skipped = 3;
    return d;
}

// Compares the whole text, so the order of the families, their HELP and TYPE lines and the final
// newline are pinned as well. Sensor 1 has no temperature line at all, just a presence of 0: a
// missing value must not appear as -300.
TEST(ExportFormats, Textfile) {
    EXPECT_EQ(tx::textfile_text(sample_state()),
              "# HELP templog_temperature_celsius Temperature of a sensor in the newest data "
              "line of the log.\n"
              "# TYPE templog_temperature_celsius gauge\n"
              "templog_temperature_celsius{device=\"ttyUSB0\",sensor=\"0\"} 21.5085\n"
              "# HELP templog_sensor_present Whether the sensor had a value in the newest data "
              "line (1) or not (0).\n"
              "# TYPE templog_sensor_present gauge\n"
              "templog_sensor_present{device=\"ttyUSB0\",sensor=\"0\"} 1\n"
              "templog_sensor_present{device=\"ttyUSB0\",sensor=\"1\"} 0\n"
              "# HELP templog_last_reading_timestamp_seconds Unix time of the newest data line "
              "of the log.\n"
              "# TYPE templog_last_reading_timestamp_seconds gauge\n"
              "templog_last_reading_timestamp_seconds{device=\"ttyUSB0\"} 1797731978\n"
              "# HELP templog_run_ended Whether the followed run ended on a communication error "
              "(1) or not (0).\n"
              "# TYPE templog_run_ended gauge\n"
              "templog_run_ended{device=\"ttyUSB0\"} 0\n"
              "# HELP templog_skipped_lines_total Lines of the log that were neither data lines "
              "nor the end notice.\n"
              "# TYPE templog_skipped_lines_total counter\n"
              "templog_skipped_lines_total{device=\"ttyUSB0\"} 3\n"
              "# HELP templog_run_stopped Whether the logger let go of the followed run's log "
              "without an end notice (1): stopped, not stalled.\n"
              "# TYPE templog_run_stopped gauge\n"
              "templog_run_stopped{device=\"ttyUSB0\"} 0\n");
}

// Two textfile sinks in one process keep their own files and locks: two folders are
// written side by side; on one folder the second sink leaves the file to the first, and takes
// it once the first is gone.
TEST(ExportSinks, TwoTextfileSinksInOneProcess) {
    tt::scratch s;
    std::string a = s.mkdir("a"), b = s.mkdir("b");
    tx::device_state d = sample_state();
    // first and beside stay alive together, each on its own folder. The device has the same name
    // in both, so the folder is what must keep their files and locks apart.
    auto first = tx::textfile_sink(a);
    auto beside = tx::textfile_sink(b);
    first->flush({&d});
    beside->flush({&d});
    EXPECT_EQ(th::read_file(a + "/templog-ttyUSB0.prom"), tx::textfile_text(d));
    EXPECT_EQ(th::read_file(b + "/templog-ttyUSB0.prom"), tx::textfile_text(d));
    EXPECT_EQ(first->failures() + beside->failures(), 0u);

    // Made while first still holds the file in the same folder. Both sinks live in one process, so
    // a lock that belongs to the process as a whole would not tell them apart here.
    auto second = tx::textfile_sink(a);
    // The refusal is said on standard error, which is captured just around this flush so that
    // nothing else mixes into the text.
    std::string said = tt::stderr_of(s, [&] { second->flush({&d}); });
    EXPECT_NE(said.find("another templog-export writes " + a + "/templog-ttyUSB0.prom"),
              std::string::npos)
        << said;
    // The refused flush counts as one failure of the second sink; the check after the next flush
    // expects the same 1, which shows that the later write went through.
    EXPECT_EQ(second->failures(), 1u);
    // Destroying the first sink is what gives its file up; the second does not have to be made
    // anew to take it over.
    first.reset();
    // Moves the reading on so that the text differs from what the first sink left behind. Without
    // this the last comparison would hold even if the second sink wrote nothing.
    d.last.time += 5;
    second->flush({&d});
    EXPECT_EQ(second->failures(), 1u);
    EXPECT_EQ(th::read_file(a + "/templog-ttyUSB0.prom"), tx::textfile_text(d));
}

// The run's own families do not wait for a reading: run_ended is written while temperature and
// presence are left out, HELP and TYPE lines included.
TEST(ExportFormats, TextfileBeforeTheFirstReadingAndWithAnOddName) {
    tx::device_state d;
    // The name is a"b\c. In a label value the quote and the backslash each get a backslash in
    // front, giving a\"b\\c; unescaped, the quote would end the label early.
    d.name = "a\"b\\c";
    d.run_ended = true;
    std::string t = tx::textfile_text(d);
    EXPECT_EQ(t.find("templog_temperature_celsius"), std::string::npos) << t;
    EXPECT_EQ(t.find("templog_sensor_present"), std::string::npos) << t;
    EXPECT_NE(t.find("templog_run_ended{device=\"a\\\"b\\\\c\"} 1\n"), std::string::npos) << t;
}

// Limits and names go beside the temperature with its labels; the period once known.
TEST(ExportFormats, TextfileWithLimitsNamesAndThePollPeriod) {
    tx::device_state d = sample_state();
    // Three times 5 s apart, ending at the sample's own reading time, make the period 5.
    d.period.add(1797731968);
    d.period.add(1797731973);
    d.period.add(1797731978);
    // An empty return means the limit was taken. Sensor 0 gets both ends and sensor 1 just the
    // upper one, so one state covers a closed and a half-open range.
    ASSERT_EQ(tx::parse_limit("-30..-15", d.settings.limit[0]), "");
    ASSERT_EQ(tx::parse_limit("..8.5", d.settings.limit[1]), "");
    d.settings.name[1] = "Room \"east\"";
    std::string t = tx::textfile_text(d);
    // The HELP line of the next family is part of the text looked for: it must follow sensor 0's
    // line directly, which proves that sensor 1, whose lower end is open, has no low line. The
    // limit is printed as -30, as it was typed, not as -30.0000.
    EXPECT_NE(t.find("# TYPE templog_limit_low_celsius gauge\n"
                     "templog_limit_low_celsius{device=\"ttyUSB0\",sensor=\"0\"} -30\n"
                     "# HELP templog_limit_high_celsius"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("# TYPE templog_limit_high_celsius gauge\n"
                     "templog_limit_high_celsius{device=\"ttyUSB0\",sensor=\"0\"} -15\n"
                     "templog_limit_high_celsius{device=\"ttyUSB0\",sensor=\"1\"} 8.5\n"),
              std::string::npos)
        << t;
    // Here the TYPE line is followed at once by sensor 1, so the unnamed sensor 0 has no info
    // line. The quotes in the name are escaped as those in a device name are.
    EXPECT_NE(t.find("# TYPE templog_sensor_info gauge\n"
                     "templog_sensor_info{device=\"ttyUSB0\",sensor=\"1\",name=\"Room "
                     "\\\"east\\\"\"} 1\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("# TYPE templog_poll_period_seconds gauge\n"
                     "templog_poll_period_seconds{device=\"ttyUSB0\"} 5\n"),
              std::string::npos)
        << t;
    // The name never becomes a label of the temperature series.
    EXPECT_NE(t.find("templog_temperature_celsius{device=\"ttyUSB0\",sensor=\"0\"} 21.5085\n"),
              std::string::npos)
        << t;
    // Without settings and before two readings: none of these families.
    std::string plain = tx::textfile_text(sample_state());
    // These are the starts of family names, so templog_limit_ stands for the low and the high
    // family alike, and a bare HELP or TYPE line would be caught too.
    for (const char *f : {"templog_limit_", "templog_sensor_info", "templog_poll_period"})
        EXPECT_EQ(plain.find(f), std::string::npos) << f;
}

// An argument of a per-sensor option and the device, sensor number and value it must split into,
// or a part of the message that refuses it.
struct sensor_option_case {
    const char *arg;
    const char *device;  // nullptr: refused, with `why` in the message
    int sensor;
    const char *value;
    const char *why;
};

// The split is at the first :0= or :1=, so colons and equals signs may stand in the device before
// it and in the value after it. In ttyUSB0:1=a:1=b the second :1= therefore belongs to the value.
// A sensor number of 2 is no split point, and an empty device or an empty value is refused.
const sensor_option_case sensor_option_cases[] = {
    {"freezer:0=Top shelf", "freezer", 0, "Top shelf", ""},
    {"ttyUSB0:1=a:1=b", "ttyUSB0", 1, "a:1=b", ""},  // split at the first ":N="
    {"serial:by-id:0=x", "serial:by-id", 0, "x", ""},
    {"dev=x:1=y", "dev=x", 1, "y", ""},
    {"freezer:2=x", nullptr, 0, "", "not DEVICE:N=VALUE"},
    {"freezer=x", nullptr, 0, "", "not DEVICE:N=VALUE"},
    {":0=x", nullptr, 0, "", "not DEVICE:N=VALUE"},
    {"freezer:0=", nullptr, 0, "", "nothing after '='"},
    {"", nullptr, 0, "", "not DEVICE:N=VALUE"},
};

TEST(ExportSettings, SensorOptionsSplitAtTheFirstSensorNumber) {
    for (const auto &c : sensor_option_cases) {
        SCOPED_TRACE(c.arg);
        std::string device, value;
        // Starts at a number no sensor has, so a parser that reports success without setting it
        // fails the comparison.
        int sensor = -1;
        // The returned text is the reason for a refusal, and empty on success.
        std::string why = tx::parse_sensor_option(c.arg, device, sensor, value);
        // For a refused argument just the message is checked; nothing is asked of the three
        // outputs.
        if (!c.device) {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
            continue;
        }
        EXPECT_EQ(why, "");
        EXPECT_EQ(device, c.device);
        EXPECT_EQ(sensor, c.sensor);
        EXPECT_EQ(value, c.value);
    }
}

// A limit as typed and its two ends as text, or a part of the message that refuses it.
struct limit_case {
    const char *text;
    const char *low, *high;  // nullptr: that end open
    const char *why;         // "" when taken
};

// Either end may be left out but not both, and equal ends such as 0..0 are taken. The ends follow
// a strict spelling: no exponent, plus sign, leading zero or five decimals. The order is judged by
// number, so 8..-30 is refused while -30..8 is taken. In 5... the dot left over after the
// separator spoils an end, whichever way it is split.
const limit_case limit_cases[] = {
    {"-30..8", "-30", "8", ""},
    {"-30.5..-15.25", "-30.5", "-15.25", ""},
    {"..8", nullptr, "8", ""},
    {"15..", "15", nullptr, ""},
    {"0..0", "0", "0", ""},
    {"..", nullptr, nullptr, "neither LOW nor HIGH"},
    {"8", nullptr, nullptr, "not LOW..HIGH"},
    {"8..-30", nullptr, nullptr, "LOW above HIGH"},
    {"1e3..", nullptr, nullptr, "not a temperature"},
    {"+5..", nullptr, nullptr, "not a temperature"},
    {"05..", nullptr, nullptr, "not a temperature"},
    {"5...", nullptr, nullptr, "not a temperature"},
    {"nan..", nullptr, nullptr, "not a temperature"},
    {"5. ..", nullptr, nullptr, "not a temperature"},
    {"1.23456..", nullptr, nullptr, "not a temperature"},
};

// Each row gets a fresh sensor_limit, so an end or a set flag left over from the row before cannot
// hide a mistake.
TEST(ExportSettings, LimitsWithEitherEndOpen) {
    for (const auto &c : limit_cases) {
        SCOPED_TRACE(c.text);
        tx::sensor_limit l;
        std::string why = tx::parse_limit(c.text, l);
        // A reason that is not empty marks a refused row.
        if (*c.why) {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
            // A refused text must not leave a limit in force, not even a half-filled one.
            EXPECT_FALSE(l.set);
            continue;
        }
        EXPECT_EQ(why, "");
        EXPECT_TRUE(l.set);
        // An open end is told by its flag and not by a special number, since any temperature could
        // be a real limit.
        EXPECT_EQ(l.has_low, c.low != nullptr);
        EXPECT_EQ(l.has_high, c.high != nullptr);
        // nullptr stands for the open end and cannot be compared as text, so the end is looked at
        // just when the row has one.
        if (c.low) {
            EXPECT_EQ(l.low, c.low);
        }
        if (c.high) {
            EXPECT_EQ(l.high, c.high);
        }
    }
}

// The first call uses the default precision, nanoseconds: 1797731978 with nine zeros after it.
// Sensor 1 has no value in the sample, so there is one line and not two.
TEST(ExportFormats, Influx) {
    tx::device_state d = sample_state();
    EXPECT_EQ(tx::influx_lines("lab1", "ttyUSB0", d.last),
              "templog,device=ttyUSB0,host=lab1,sensor=0 temperature=21.5085 "
              "1797731978000000000\n");
    // Refills the same reading with both sensors present; a presence flag or text kept from the
    // earlier parse would show in the lines below.
    tx::parse_line("1797731978\t-1.0000\t4.4805", d.last);
    EXPECT_EQ(tx::influx_lines("lab1", "my dev,1", d.last, tx::influx_precision::s),
              "templog,device=my\\ dev\\,1,host=lab1,sensor=0 temperature=-1.0000 1797731978\n"
              "templog,device=my\\ dev\\,1,host=lab1,sensor=1 temperature=4.4805 1797731978\n");
}

// ---- The program ----

std::string prom_of(const tt::scratch &s, const std::string &device = "ttyUSB0") {
    // Reads from the folder prom inside the scratch folder, so a test that uses this has to make
    // that folder and pass it to --textfile.
    return th::read_file(s.path("prom/templog-" + device + ".prom"));
}

bool contains(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

std::string temp_line(const std::string &device, const char *value) {
    return "templog_temperature_celsius{device=\"" + device + "\",sensor=\"0\"} " + value + "\n";
}

// Feeds one file with all sorts of lines to two sinks at once and shows how they differ: the
// textfile holds the state at the end, influx gets each reading on the way.
TEST(ExportOnce, ReadsEveryLineAndCountsWhatIsNoDataLine) {
    tt::scratch s;
    s.mkdir("prom");
    std::string log = s.path("ttyUSB0-20261220-101500.log");
    // The binary line is built with its length, 4, because it begins with a nul and would
    // otherwise be an empty string. The line of 5000 characters must not upset the reading of
    // those after it, and the last line has no newline.
    th::write_file(log,
                   "1797731970\t20.0000\t4.0000\n"
                   "garbage\n" +
                       std::string(5000, 'x') + "\n" + std::string("\x00\x01\xff\n", 4) +
                       "1797731975\t21.5085\t-300.0000\n"
                       "\nExit on communication error\n"
                       "1797731980\t22.0");  // cut off: not a complete line
    tt::exporter_run r({"--once", "--textfile", s.path("prom"), "--influx", "--host", "lab1", log},
                       s.dir);
    ASSERT_EQ(r.wait(30), 0) << r.err();
    std::string prom = prom_of(s);
    EXPECT_TRUE(contains(prom, temp_line("ttyUSB0", "21.5085"))) << prom;
    // The first reading had 4.0000 for sensor 1 and the newest has no value. The old value must go
    // instead of standing there as if it were current, and the presence turns to 0.
    EXPECT_FALSE(contains(prom, "sensor=\"1\"} 4")) << prom;
    EXPECT_TRUE(contains(prom, "templog_sensor_present{device=\"ttyUSB0\",sensor=\"1\"} 0\n"));
    // The time of the newest complete data line. The 1797731980 in the cut-off last line must not
    // count.
    EXPECT_TRUE(contains(prom,
                         "templog_last_reading_timestamp_seconds{device=\"ttyUSB0\"} "
                         "1797731975\n"));
    // The notice still stands although the cut-off line comes after it: that piece does not start
    // the run again.
    EXPECT_TRUE(contains(prom, "templog_run_ended{device=\"ttyUSB0\"} 1\n")) << prom;
    EXPECT_TRUE(contains(prom, "templog_skipped_lines_total{device=\"ttyUSB0\"} 4\n")) << prom;
    // Two lines for the first reading and one for the second, whose sensor 1 has no value. Neither
    // the skipped lines nor the cut-off one leave a trace here.
    EXPECT_EQ(
        r.out(),
        "templog,device=ttyUSB0,host=lab1,sensor=0 temperature=20.0000 1797731970000000000\n"
        "templog,device=ttyUSB0,host=lab1,sensor=1 temperature=4.0000 1797731970000000000\n"
        "templog,device=ttyUSB0,host=lab1,sensor=0 temperature=21.5085 1797731975000000000\n");
    EXPECT_TRUE(contains(r.err(), "skipped")) << r.err();
}

// Telegraf gone: standard output takes nothing (here /dev/full). The exporter ends with status
// 1 and says why once; the other sinks got what was read and end as at a stop.
TEST(ExportStdout, StandardOutputThatTakesNothingEndsTheExporter) {
    tt::scratch s;
    s.mkdir("prom");
    std::string log = s.path("ttyUSB0-20261220-101500.log");
    th::write_file(log, "1797731970\t20.0000\t4.0000\n");
    // Opening /dev/full succeeds and writes to it fail as on a full disk, so the failure comes at
    // the first output and not at the start.
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    int err = open(s.path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    th::SpawnOptions o;
    o.stdout_fd = full;
    o.stderr_fd = err;
    // Spawned by hand, since this test needs a standard output of its own choice. There is no
    // --once: the exporter would go on following, so its ending is due to the failed output.
    th::Child c = th::spawn({TEMPLOG_EXPORT_BIN, "--influx", "--textfile", s.path("prom"), log}, o);
    // The child has its own copies of both descriptors by now, so the test's can go.
    close(full);
    close(err);
    th::wait_child(c, 30);
    EXPECT_EQ(c.status, 1);
    std::string said = th::read_file(s.path("err"));
    size_t at = said.find("templog-export: cannot write to standard output: ");
    EXPECT_NE(at, std::string::npos) << said;
    // The message starts with the 16 characters of "templog-export: ", so at + 20 lies inside the
    // phrase just found, and the search can only hit a second message.
    EXPECT_EQ(said.find("cannot write to standard output", at + 20), std::string::npos) << said;
    // The reading that standard output refused must still reach the textfile.
    EXPECT_TRUE(contains(prom_of(s), temp_line("ttyUSB0", "20.0000")));
}

// The files are made in an order that is neither by name nor by time, so the order of the output
// has to come from the exporter's own sorting.
TEST(ExportOnce, FolderBackFillsEveryRunOldestFirstAndDeviceNames) {
    tt::scratch s;
    std::string logs = s.mkdir("logs");
    th::write_file(logs + "/ttyUSB0-20261220-110000.log", "200\t2.0000\t-300.0000\n");
    th::write_file(logs + "/ttyUSB0-20261219-090000.log", "100\t1.0000\t-300.0000\n");
    th::write_file(logs + "/ttyACM0-20261220-100000.log", "150\t5.0000\t-300.0000\n");
    th::write_file(logs + "/notes.txt", "not a log\n");
    tt::exporter_run r({"--once", "--influx", "--host", "lab1", logs}, s.dir);
    ASSERT_EQ(r.wait(30), 0) << r.err();
    // Sorted by device first and by run within a device: ttyACM0's reading at 150 comes before
    // ttyUSB0's at 100. notes.txt gives neither a device nor a line.
    EXPECT_EQ(r.out(),
              "templog,device=ttyACM0,host=lab1,sensor=0 temperature=5.0000 150000000000\n"
              "templog,device=ttyUSB0,host=lab1,sensor=0 temperature=1.0000 100000000000\n"
              "templog,device=ttyUSB0,host=lab1,sensor=0 temperature=2.0000 200000000000\n");
    // With a single file, --device replaces the name taken from the file: the log of ttyACM0 goes
    // out as freezer.
    tt::exporter_run named({"--once", "--influx", "--host", "lab1", "--device", "freezer",
                            logs + "/ttyACM0-20261220-100000.log"},
                           s.dir, "named");
    ASSERT_EQ(named.wait(30), 0) << named.err();
    EXPECT_EQ(named.out(),
              "templog,device=freezer,host=lab1,sensor=0 temperature=5.0000 150000000000\n");
    // In a folder, a named device picks its own files.
    tt::exporter_run one({"--once", "--influx", "--host", "lab1", "--device", "ttyUSB0", logs},
                         s.dir, "one");
    ASSERT_EQ(one.wait(30), 0) << one.err();
    // ttyACM0's file is left out, and both of ttyUSB0's runs are still back-filled, oldest first.
    EXPECT_EQ(one.out(),
              "templog,device=ttyUSB0,host=lab1,sensor=0 temperature=1.0000 100000000000\n"
              "templog,device=ttyUSB0,host=lab1,sensor=0 temperature=2.0000 200000000000\n");
}

// A --limit or --sensor-name for a device that no input holds is said once after the first
// scan, with --once and while following; the devices that are there say nothing.
TEST(ExportOnce, SettingsForADeviceNeverSeenAreSaidOnce) {
    for (bool once : {true, false}) {
        SCOPED_TRACE(once ? "--once" : "following");
        tt::scratch s;
        std::string logs = s.mkdir("logs");
        th::write_file(logs + "/ttyUSB0-20261220-110000.log", "200\t2.0000\t-300.0000\n");
        // frezer matches no log and gets one option of each kind; ttyUSB0 has a log and also gets
        // both. So the test covers the two options for a device that is missing and for one that
        // is there.
        std::vector<std::string> args = {"--influx",     "--host",       "lab1",
                                         "--limit",      "frezer:0=-30..-15",
                                         "--sensor-name", "frezer:1=Door",
                                         "--sensor-name", "ttyUSB0:0=Room",
                                         "--limit",      "ttyUSB0:0=15..25",
                                         logs};
        if (once) args.insert(args.begin(), "--once");
        tt::exporter_run r(args, s.dir);
        // One sentence covers both options given for frezer; a message for each option would make
        // the count below 2.
        const std::string said = "templog-export: --sensor-name or --limit for frezer, which no "
                                 "followed log belongs to (yet)\n";
        if (once) {
            ASSERT_EQ(r.wait(30), 0) << r.err();
        } else {
            // While following there is no exit to wait for, so the test waits for the message
            // itself before it adds a line.
            ASSERT_TRUE(th::wait_until([&] { return contains(r.err(), said); }, 30)) << r.err();
            // Later lines say nothing more.
            tt::append(logs + "/ttyUSB0-20261220-110000.log", "201\t2.0000\t-300.0000\n");
            // Each reading has one sensor with a value and so gives one line of output. Two lines
            // mean that the appended reading has been handled, and a repeated message would have
            // had its chance before the count below.
            ASSERT_TRUE(th::wait_until([&] { return th::count(r.out(), "\n") == 2; }, 30))
                << r.out();
            EXPECT_EQ(r.stop(), 0) << r.err();
        }
        EXPECT_EQ(th::count(r.err(), said), 1u) << r.err();
        EXPECT_FALSE(contains(r.err(), "for ttyUSB0")) << r.err();
    }
}

// With --once a named file that does not exist is an error with status 1; there is no waiting for
// it to appear.
TEST(ExportOnce, MissingFileFailsWithAMessage) {
    tt::scratch s;
    tt::exporter_run r({"--once", "--influx", s.path("none.log")}, s.dir);
    EXPECT_EQ(r.wait(30), 1);
    EXPECT_TRUE(contains(r.err(), "open(" + s.path("none.log") + ") failed: No such file"))
        << r.err();
}

// An unreadable folder is a failure of --once, not an empty back-fill. Root reads any folder
// it is denied, so the test takes the folder away once it has been checked.
TEST(ExportOnce, FolderThatCannotBeReadFails) {
    // Takes the lines and does nothing with them: what matters here is the result of once(), not
    // what it hands on.
    struct null_handler : tx::line_handler {
        void line(const std::string &, std::string_view) override {}
        void skipped(const std::string &) override {}
        void new_run(const std::string &, const std::string &) override {}
        void burst_end() override {}
    } h;
    tt::scratch s;
    std::string logs = s.mkdir("logs");
    tx::follower f;
    // init must succeed while the folder is still there, so that the failure checked below comes
    // from the reading and not from the setup. The flag beside the path is true for a folder; the
    // next test passes false for files.
    ASSERT_TRUE(f.init({{logs, true}}, "", true));
    ASSERT_EQ(rmdir(logs.c_str()), 0);
    EXPECT_FALSE(f.once(h));
}

// Two followers in one process: each watches its own folder, with its own inotify
// descriptor, and hands on only its own files' lines.
TEST(ExportFollowers, TwoFollowersFollowApart) {
    // Keeps each line as the device, a blank and the text, so one comparison shows both whose line
    // it was and what it held. The text is copied because a string_view does not own its
    // characters.
    struct lines_handler : tx::line_handler {
        std::vector<std::string> got;
        void line(const std::string &device, std::string_view text) override {
            got.push_back(device + " " + std::string(text));
        }
        void skipped(const std::string &) override {}
        void new_run(const std::string &, const std::string &) override {}
        void burst_end() override {}
    } ha, hb;
    tt::scratch s;
    std::string a = s.mkdir("a"), b = s.mkdir("b");
    // Both logs exist and are empty before the followers start, so whatever the handlers record
    // was appended later.
    th::write_file(a + "/left.log", "");
    th::write_file(b + "/right.log", "");
    tx::follower fa, fb;
    ASSERT_TRUE(fa.init({{a + "/left.log", false}}, "", false));
    ASSERT_TRUE(fb.init({{b + "/right.log", false}}, "", false));
    EXPECT_NE(fa.fd(), fb.fd());
    fa.drain(ha);
    fb.drain(hb);
    // Appends the line and drains both followers until `h` has it (bounded).
    auto append_until = [&](const std::string &path, const std::string &line, lines_handler &h) {
        // Opened without O_CREAT: the log has to be the file that is already followed. The line
        // goes out in one write, so it arrives whole. An ASSERT that fails in here leaves the
        // lambda and not the test; the comparisons at the end then fail as well.
        int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        close(fd);
        ASSERT_TRUE(th::wait_until(
            [&] {
                // Both are drained in each try, not just the one waited for, so that a line that
                // came to the wrong follower is recorded too.
                fa.drain(ha);
                fb.drain(hb);
                // Any recorded line ends the wait, so this works for the first line of a handler;
                // a second call with the same handler would return at once.
                return !h.got.empty();
            },
            20));
    };
    append_until(a + "/left.log", "1797731978\t21.5085\t-300.0000\n", ha);
    append_until(b + "/right.log", "1797731983\t22.0000\t-300.0000\n", hb);
    // Gives the left follower one more look after the right log's line was written, so that a
    // stray line would be in ha before the comparison.
    fa.drain(ha);
    // The whole list is compared, so a line handed on twice or one from the other folder fails as
    // well.
    EXPECT_EQ(ha.got, std::vector<std::string>{"left 1797731978\t21.5085\t-300.0000"});
    EXPECT_EQ(hb.got, std::vector<std::string>{"right 1797731983\t22.0000\t-300.0000"});
}

// The follower, watched through the textfile: each step waits (bounded) for the file to show it.
class ExportFollow : public testing::Test {
protected:
    // Declared before prom_dir, whose initialiser uses it: members are initialised in the order of
    // their declaration.
    tt::scratch s;
    std::string prom_dir = s.mkdir("prom");
    // Gives false when 20 s pass without the text. The callers assert on it themselves and so can
    // print the exporter's errors.
    bool shows(const std::string &text, const std::string &device = "ttyUSB0") {
        return th::wait_until([&] { return contains(prom_of(s, device), text); }, 20);
    }
};

// One exporter lives through all the steps, so each step starts from the state the step before
// left, and their order matters.
TEST_F(ExportFollow, AppendsPartialLinesTruncationAndReplacement) {
    std::string log = s.path("ttyUSB0.log");
    th::write_file(log, "100\t1.0000\t2.0000\n");
    tt::exporter_run r({"--textfile", prom_dir, log}, s.dir);
    ASSERT_TRUE(shows(temp_line("ttyUSB0", "1.0000"))) << r.err();

    tt::append(log, "101\t1.5000\t2.0000\n");
    ASSERT_TRUE(shows(temp_line("ttyUSB0", "1.5000"))) << r.err();

    // A line written in two pieces counts once, complete.
    tt::append(log, "102\t3.12");
    // Waits until the exporter's read position is at the end of the file, which means it has taken
    // the half line. If the rest were appended sooner, both halves might be read together and the
    // split would not be tested.
    ASSERT_TRUE(th::wait_until(
        [&] { return tt::read_offset(r.child.pid, log) == tt::file_size(log); }, 20));
    tt::append(log, "34\t2.0000\n");
    ASSERT_TRUE(shows(temp_line("ttyUSB0", "3.1234"))) << r.err();
    // Neither 102 with 3.12 nor the rest on its own was judged as a line, as either would have
    // been counted as skipped.
    EXPECT_TRUE(contains(prom_of(s), "templog_skipped_lines_total{device=\"ttyUSB0\"} 0\n"));

    tt::append(log, "\nExit on communication error\n");
    ASSERT_TRUE(shows("templog_run_ended{device=\"ttyUSB0\"} 1\n")) << r.err();

    // Truncated (templog -r): read again from the start, a new run.
    th::write_file(log, "200\t-4.0000\t2.0000\n");
    // The new text is 19 bytes, shorter than what had been read before, so going on from the old
    // position would find nothing.
    ASSERT_TRUE(shows(temp_line("ttyUSB0", "-4.0000"))) << r.err();
    // Starting again also clears the end notice of the run before.
    EXPECT_TRUE(contains(prom_of(s), "templog_run_ended{device=\"ttyUSB0\"} 0\n"));

    // Replaced by another file under the same name.
    th::write_file(s.path("new.tmp"), "300\t7.0000\t2.0000\n");
    // The rename puts a finished file in place in one step. The name stays while the file behind
    // it is another, and the old one does not change, so watching the open file alone would not
    // show it.
    ASSERT_EQ(rename(s.path("new.tmp").c_str(), log.c_str()), 0);
    ASSERT_TRUE(shows(temp_line("ttyUSB0", "7.0000"))) << r.err();
    // A further line shows that the exporter now follows the new file, and did not just read it
    // once.
    tt::append(log, "301\t7.5000\t2.0000\n");
    ASSERT_TRUE(shows(temp_line("ttyUSB0", "7.5000"))) << r.err();

    EXPECT_TRUE(contains(prom_of(s), "templog_skipped_lines_total{device=\"ttyUSB0\"} 0\n"));
    EXPECT_EQ(r.stop(), 0) << r.err();
}

TEST_F(ExportFollow, FolderMovesToTheNewerRunFile) {
    std::string logs = s.mkdir("logs");
    tt::exporter_run r({"--textfile", prom_dir, logs}, s.dir);
    // The message shows that the exporter has looked at the folder while it was empty, so the file
    // made next is one that appears while it is running.
    ASSERT_TRUE(th::wait_until(
        [&] { return contains(r.err(), "no run file (DEVICE-YYYYmmdd-HHMMSS.log) in " + logs); },
        20))
        << r.err();
    std::string first = logs + "/ttyUSB0-20261220-101500.log";
    th::write_file(first, "100\t1.0000\t2.0000\n");
    ASSERT_TRUE(shows(temp_line("ttyUSB0", "1.0000"))) << r.err();
    tt::append(first, "\nExit on communication error\n");
    ASSERT_TRUE(shows("templog_run_ended{device=\"ttyUSB0\"} 1\n")) << r.err();

    // A second device in the same folder has a file of its own.
    th::write_file(logs + "/ttyACM0-20261220-101600.log", "100\t9.0000\t2.0000\n");
    // The new file belongs to another device, so it gets a textfile of its own beside ttyUSB0's.
    ASSERT_TRUE(shows(temp_line("ttyACM0", "9.0000"), "ttyACM0")) << r.err();

    std::string second = logs + "/ttyUSB0-20261220-111500.log";
    th::write_file(second, "200\t2.0000\t2.0000\n");
    // A newer stamp for the same device moves the following over without a restart, though the
    // exporter has the older run's file on record as ended.
    ASSERT_TRUE(shows(temp_line("ttyUSB0", "2.0000"))) << r.err();
    EXPECT_TRUE(contains(prom_of(s), "templog_run_ended{device=\"ttyUSB0\"} 0\n"));
    // The older run is no longer followed.
    tt::append(first, "300\t-9.0000\t2.0000\n");
    // Written after the line for the older run, so that by the time 2.5000 shows, the exporter has
    // had its chance to pick up -9.0000. That line also bears the later time, 300 against 201, so
    // it would look like the newest reading.
    tt::append(second, "201\t2.5000\t2.0000\n");
    ASSERT_TRUE(shows(temp_line("ttyUSB0", "2.5000"))) << r.err();
    EXPECT_FALSE(contains(prom_of(s), "-9.0000"));
}

TEST_F(ExportFollow, UnwritableTextfileFolderNeverLeavesAPartialFile) {
    std::string log = s.path("ttyUSB0.log");
    th::write_file(log, "100\t1.0000\t2.0000\n");
    // The textfile's name taken by a folder: no rename there can succeed, not even as root.
    std::string blocker = prom_dir + "/templog-ttyUSB0.prom";
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
    tt::exporter_run r({"--textfile", prom_dir, log}, s.dir);
    // Waits for the first failed write before the next line is added, so that the two readings
    // cannot melt into one attempt.
    ASSERT_TRUE(th::wait_until([&] { return contains(r.err(), "cannot write"); }, 20)) << r.err();
    EXPECT_TRUE(contains(r.err(), prom_dir + "/templog-ttyUSB0.prom (rename: Is a directory)"))
        << r.err();
    tt::append(log, "101\t1.5000\t2.0000\n");
    // Nothing but the folder in the way and the lock: no temporary file is left behind.
    auto left = [&] {
        // Lists the visible names and those hidden ones that contain .prom. with a dot after it,
        // which leaves out . and .. but keeps the lock. The list is sorted because readdir gives
        // no fixed order.
        std::vector<std::string> names;
        DIR *d = opendir(prom_dir.c_str());
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.' || std::string(e->d_name).find(".prom.") != std::string::npos)
                names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    };
    // Each of the two lines is 18 bytes, so a read position of 36 means the second one has been
    // taken as well.
    ASSERT_TRUE(th::wait_until([&] { return tt::read_offset(r.child.pid, log) == 36; }, 20));
    const std::vector<std::string> expected{".templog-ttyUSB0.prom.lock", "templog-ttyUSB0.prom"};
    // Polled and not checked once, since a temporary file may exist for a moment while a write is
    // being tried.
    EXPECT_TRUE(th::wait_until([&] { return left() == expected; }, 20))
        << testing::PrintToString(left());
    // Writable again: the next line gets through, with the newest value.
    rmdir(blocker.c_str());
    // The folder in the way is gone, but nothing tells the exporter so; the new line is what makes
    // it write again.
    tt::append(log, "102\t1.7500\t2.0000\n");
    ASSERT_TRUE(shows(temp_line("ttyUSB0", "1.7500"))) << r.err();
    // Two readings came while the name was blocked, yet the complaint is said once and not for
    // each of them.
    EXPECT_EQ(th::count(r.err(), "cannot write"), 1u) << r.err();
    EXPECT_EQ(r.stop(), 0);
}

}  // namespace
