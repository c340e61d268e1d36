// The textfile sink in this process: two of them side by side, each with its own folder, files
// and locks, and a second one on the same folder, which leaves the file to the first (said
// once) until the first is gone.
#include <gtest/gtest.h>

#include "export.h"
#include "scratch.h"

namespace {

tx::device_state device(const std::string &name, const char *line) {
    tx::device_state d;
    d.name = name;
    EXPECT_EQ(tx::parse_line(line, d.last), tx::line_kind::data);
    d.have_reading = true;
    return d;
}

TEST(ExportTextfile, TwoSinksKeepTheirOwnFilesAndLocks) {
    tt::scratch s;
    std::string a = s.mkdir("a"), b = s.mkdir("b");
    tx::device_state d = device("freezer", "1767520800\t-18.5000\t-300.0000");
    auto first = tx::textfile_sink(a), other = tx::textfile_sink(b);
    first->flush({&d});
    other->flush({&d});
    EXPECT_EQ(th::read_file(a + "/templog-freezer.prom"), tx::textfile_text(d));
    EXPECT_EQ(th::read_file(b + "/templog-freezer.prom"), tx::textfile_text(d));
    EXPECT_EQ(first->failures() + other->failures(), 0u);

    // A second sink on the first's folder: the file stays the first's, said once.
    auto second = tx::textfile_sink(a);
    tx::device_state newer = device("freezer", "1767520805\t-18.2500\t-300.0000");
    std::string err = tt::stderr_of(s, [&] {
        second->flush({&newer});
        second->flush({&newer});
    });
    EXPECT_EQ(th::count(err, "another templog-export writes " + a + "/templog-freezer.prom"), 1u)
        << err;
    EXPECT_EQ(second->failures(), 2u);
    EXPECT_EQ(th::read_file(a + "/templog-freezer.prom"), tx::textfile_text(d));

    // The first gone (its lock with it), the second takes the file and says so.
    first.reset();
    err = tt::stderr_of(s, [&] { second->flush({&newer}); });
    EXPECT_EQ(th::read_file(a + "/templog-freezer.prom"), tx::textfile_text(newer));
    EXPECT_TRUE(err.find(a + "/templog-freezer.prom written again") != std::string::npos) << err;
    EXPECT_EQ(second->failures(), 2u);
    EXPECT_EQ(th::read_file(b + "/templog-freezer.prom"), tx::textfile_text(d));
}

}  // namespace
