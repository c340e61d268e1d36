// The escaping forms and the writer of Prometheus families, called directly: each form on the
// bytes that tell it from the others (controls, '%', bytes that are not UTF-8, a backslash
// that reads as an escape), with the text expected written out.
#include <gtest/gtest.h>

#include <functional>

#include "export.h"

namespace {

struct form_case {
    const char *form;
    std::function<std::string(std::string_view)> escape;
    std::string in, out;
};

std::string utf8_text(std::string_view v) {
    return tx::percent_escaped(v, tx::percent_keep::utf8_text);
}
std::string ascii_word(std::string_view v) {
    return tx::percent_escaped(v, tx::percent_keep::ascii_word);
}
std::string shown(std::string_view v) { return tx::shown(std::string(v)); }

TEST(ExportEscape, EachFormKeepsItsBytesAndWritesTheRest) {
    const form_case cases[] = {
        {"valid_utf8", tx::valid_utf8, "caf\xc3\xa9\t\xff", "caf\xc3\xa9\t\\xff"},
        {"valid_utf8", tx::valid_utf8, "\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
        {"shown", shown, "a\tb\nc\x7f", "a\\x09b\\x0ac\\x7f"},
        {"shown", shown, "caf\xc3\xa9 \xff", "caf\xc3\xa9 \\xff"},
        {"api_name", tx::api_name, "bad\xff", "bad\\xff"},
        {"api_name", tx::api_name, "bad\\xff", "bad\\x5cxff"},
        {"api_name", tx::api_name, "a\\b \\x4 \\xFF", "a\\b \\x4 \\xFF"},
        {"utf8_text", utf8_text, "a%b\xff\t", "a%25b%FF%09"},
        {"utf8_text", utf8_text, "caf\xc3\xa9 x", "caf\xc3\xa9 x"},
        {"ascii_word", ascii_word, "a b%\x7f", "a%20b%25%7F"},
        {"ascii_word", ascii_word, "caf\xc3\xa9~!", "caf%C3%A9~!"},
        {"prom_label_value", tx::prom_label_value, "a\"b\\c\nd\te", "a\\\"b\\\\c\\nd\te"},
        {"prom_label_value", tx::prom_label_value, "\xff", "\\\\xff"},
        {"influx_tag", tx::influx_tag, "a b,c=d\\", "a\\ b\\,c\\=d_"},
        {"id_chars", tx::id_chars, "a.b-c_D9 \xc3\xa9", "a_b-c_D9___"},
        {"id_part", tx::id_part, "a_b-C9", "a_b-C9"},
        {"topic_part", tx::topic_part, "freezer", "freezer"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.escape(c.in), c.out) << c.form << ": " << c.in;
}

// A name that needed a replacement keeps a hash of itself: two names never become one id.
TEST(ExportEscape, ReplacedNamesStayApart) {
    const std::pair<std::function<std::string(std::string_view)>, const char *> forms[] = {
        {tx::id_part, "a_b"}, {tx::topic_part, "a_b"}};
    for (const auto &[escape, plain] : forms) {
        std::string replaced = escape("a/b.");
        EXPECT_NE(escape("a/b"), escape("a.b"));
        EXPECT_NE(escape("a/b"), plain);
        EXPECT_EQ(replaced.size(), 4 + 9u) << replaced;
    }
    EXPECT_EQ(tx::name_hash(""), "811c9dc5");
}

// What either %HH form wrote reads back as the bytes it was; a cut or foreign escape does not.
TEST(ExportEscape, PercentFormsReadBack) {
    const std::string names[] = {"a b%c", "caf\xc3\xa9\t\xff\x7f", "%25", std::string("a\0b", 3)};
    for (const auto &n : names)
        for (auto keep : {tx::percent_keep::utf8_text, tx::percent_keep::ascii_word}) {
            std::string back;
            EXPECT_TRUE(tx::percent_decoded(tx::percent_escaped(n, keep), back)) << n;
            EXPECT_EQ(back, n);
        }
    std::string out;
    EXPECT_TRUE(tx::percent_decoded("%c3%A9x", out));
    EXPECT_EQ(out, "\xc3\xa9x");
    for (const char *bad : {"%", "a%4", "%zz", "%-1", "%+1"})
        EXPECT_FALSE(tx::percent_decoded(bad, out)) << bad;
}

TEST(ExportEscape, APrometheusFamilyIsItsHelpItsTypeAndItsSamples) {
    std::string out;
    tx::prom_write(out, {"templog_x_total", tx::prom_type::counter, "Things counted."},
                   {{tx::prom_labels({{"device", "a\"b"}, {"sensor", "0"}}), "3"}, {"", "4"}});
    tx::prom_write(out, {"templog_y", tx::prom_type::gauge, "A gauge without samples."}, {});
    EXPECT_EQ(out,
              "# HELP templog_x_total Things counted.\n"
              "# TYPE templog_x_total counter\n"
              "templog_x_total{device=\"a\\\"b\",sensor=\"0\"} 3\n"
              "templog_x_total 4\n"
              "# HELP templog_y A gauge without samples.\n"
              "# TYPE templog_y gauge\n");
}

}  // namespace
