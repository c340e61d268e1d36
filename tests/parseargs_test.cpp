// The option parser and the help screen, with tables of their own.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <csignal>
#include <getopt.h>

#include "harness.h"
#include "parseargs.h"
#include "usefull_macros.h"

// Runs the option parser and the help screen over small option tables and checks the stored
// values, the arguments left over, the printed text and the exit status. Calls that return
// normally are checked in place. Those that end the process, or whose error text matters, go
// through th::in_child, and the test then compares the captured status and output. The full
// table's rows point at variables shared by the tests, and full_table() resets these as it builds
// the rows, so build the table before parsing and read the results before building another.
extern "C" char *__progname;

// The exit path the parser's fatal errors end in; the logger's own also puts its devices back.
void signals(int status) { exit(status); }

namespace {

// Runs parseargs over `words` (program name first) with getopt's state fresh.
void parse(std::vector<std::string> words, cmdopt *opts, int *argc_out = nullptr,
           std::vector<std::string> *free_out = nullptr) {
    auto *keep = new th::Argv(std::move(words));  // parsed values may point into it: kept
    int argc = keep->argc();
    char **argv = keep->argv();
    // With GNU getopt, 0 rather than 1 restarts the whole scan, including its hidden position
    // inside a group of short letters. Without it a second parse in the same process would start
    // where the last one stopped.
    optind = 0;
    // Both addresses are passed because the parser rewrites the pair: afterwards argc counts the
    // free arguments alone and argv[0] is the first of them, not the program name. {"prog", "-c"}
    // leaves argc at 0.
    parseargs(&argc, &argv, opts);
    if (argc_out) *argc_out = argc;
    // Appends without clearing, so the caller must hand in an empty vector.
    if (free_out)
        for (int i = 0; i < argc; ++i) free_out->push_back(argv[i]);
}

class Parser : public testing::Test {
protected:
    void SetUp() override { initial_setup(); }
};

TEST_F(Parser, Int32Conversions) {
    struct Case {
        const char *name;
        const char *text;
        bool ok;
        int value;
    };
    // The prefix picks the base and the whole text must be used up: "010" is 8 in octal, while
    // "08" fails because 8 is no octal digit. Blanks are accepted before the number but not after
    // it.
    const Case cases[] = {
        {"hexadecimal", "0x10", true, 16},
        {"octal", "010", true, 8},
        {"leading blank", " 7", true, 7},
        {"negative", "-12", true, -12},
        {"largest", "2147483647", true, INT_MAX},
        {"smallest", "-2147483648", true, INT_MIN},
        {"not an octal digit", "08", false, 0},
        {"trailing blank", "7 ", false, 0},
        {"empty", "", false, 0},
        {"letters", "abc", false, 0},
        {"one above the largest", "2147483648", false, 0},
        {"one below the smallest", "-2147483649", false, 0},
    };
    for (const auto &c : cases) {
        // No row expects -777, so finding it afterwards shows that a refused text leaves the
        // destination untouched.
        int v = -777;
        EXPECT_EQ(myatoll(&v, c.text, arg_int32), c.ok) << c.name;
        EXPECT_EQ(v, c.ok ? c.value : -777) << c.name;
    }
}

TEST_F(Parser, OutOfRangeInt32IsAnnounced) {
    auto o = th::in_child([] {
        int v;
        myatoll(&v, "2147483648", arg_int32);
    });
    EXPECT_NE(o.err.find("Integer out of range"), std::string::npos);
}

TEST_F(Parser, Int64SaturatesAtItsLimits) {
    long long v = 0;
    // Unlike the 32-bit conversion, which refuses a number out of range, this one accepts it and
    // stores the nearest limit. Twenty nines are about 1e20, well above LLONG_MAX at about 9.2e18.
    EXPECT_TRUE(myatoll(&v, "99999999999999999999", arg_int64));
    EXPECT_EQ(v, LLONG_MAX);
    EXPECT_TRUE(myatoll(&v, "-99999999999999999999", arg_int64));
    EXPECT_EQ(v, LLONG_MIN);
    // This is 2 to the power of 32, which would come out as 0 if the value passed through 32 bits
    // on its way.
    EXPECT_TRUE(myatoll(&v, "4294967296", arg_int64));
    EXPECT_EQ(v, 4294967296LL);
}

TEST_F(Parser, FloatingConversions) {
    double d = 0;
    EXPECT_TRUE(myatod(&d, "1e3", arg_double));
    EXPECT_EQ(d, 1000.0);
    // The conversion must reach the end of the text, so a comma after the 0 refuses the whole
    // value instead of yielding 0.
    EXPECT_FALSE(myatod(&d, "0,5", arg_double));
    EXPECT_FALSE(myatod(&d, "", arg_double));
    EXPECT_FALSE(myatod(&d, "1.5x", arg_double));
    float f = 0;
    // 1e300 fits a double but not a float, whose largest value is about 3.4e38. The overflow is
    // accepted and becomes an infinity that keeps its sign.
    EXPECT_TRUE(myatod(&f, "1e300", arg_float));
    EXPECT_TRUE(std::isinf(f) && f > 0);
    EXPECT_TRUE(myatod(&f, "-1e300", arg_float));
    EXPECT_TRUE(std::isinf(f) && f < 0);
    // 0.25 is exact in binary, so comparing with == is sound here.
    EXPECT_TRUE(myatod(&f, "0.25", arg_float));
    EXPECT_EQ(f, 0.25f);
}

// A table with every kind of option.
int counter, flag_int, long_only, flagged_var;
long long big;
double dbl;
float flt;
char *opt_text, **strs;
// A repeatable option builds an array of pointers closed by a null one. For numbers each element
// points to an int, hence *nums[0]; for texts the element is the string itself.
int **nums;
int int_val;
std::string cb_seen;
// Returning false refuses the value, which only "no" does. The text is recorded before that
// decision, and full_table() does not reset cb_seen.
bool accept_cb(const char *t) {
    cb_seen = t;
    return std::string(t) != "no";
}

// Every table made here points at the same variables, so a second call also wipes what an earlier
// parse stored. The last row, with a null name, marks the end of the table.
std::vector<cmdopt> full_table() {
    counter = flag_int = long_only = flagged_var = int_val = 0;
    big = 0;
    dbl = 0;
    flt = 0;
    opt_text = nullptr;
    strs = nullptr;
    nums = nullptr;
    return {
        {"count", no_argument, nullptr, 'c', arg_none, &counter, "count"},
        {"int", required_argument, nullptr, 'n', arg_int32, &int_val, "an int"},
        {"flagint", no_argument, nullptr, 'f', arg_int32, &flag_int, "flag int"},
        {"opt", optional_argument, nullptr, 'o', arg_string, &opt_text, "optional"},
        {"str", multiple_argument, nullptr, 's', arg_string, &strs, "texts"},
        {"num", multiple_argument, nullptr, 'm', arg_int32, &nums, "numbers"},
        {"big", required_argument, nullptr, 'L', arg_int64, &big, "64 bits"},
        {"dbl", required_argument, nullptr, 'd', arg_double, &dbl, "double"},
        {"flt", required_argument, nullptr, 'F', arg_float, &flt, "float"},
        {"cb", required_argument, nullptr, 'k', arg_callback,
         reinterpret_cast<void *>(accept_cb), "callback"},
        {"longonly", no_argument, nullptr, 0, arg_int32, &long_only, "long only"},
        // A flag whose val is another option's letter: no short letter, so no duplicate.
        {"flagged", no_argument, &flagged_var, 'c', arg_none, nullptr, "flagged"},
        {nullptr, 0, nullptr, 0, 0, nullptr, nullptr},
    };
}

TEST_F(Parser, EveryKindOfOptionAndFreeArgumentsInOrder) {
    auto t = full_table();
    int argc;
    std::vector<std::string> free;
    // Free words stand between the options to show that they are gathered in their order. After
    // "--" even "-x", a letter the table lacks, is a free word, which makes four.
    parse({"prog", "first", "-c", "-c", "-c", "-f", "-f", "middle", "--opt", "-s", "a", "-s",
           "b", "-m", "1", "--num=2", "-L", "0x7fffffffffff", "-d", "1e3", "-F", "2.5", "-k", "hi",
           "--longonly", "--flagged", "last", "--", "-x"},
          t.data(), &argc, &free);
    // A flag of type arg_none with a variable counts how often it is given. The 3 also shows that
    // --flagged, whose val is 'c' too, is not taken for another -c.
    EXPECT_EQ(counter, 3);
    EXPECT_EQ(flag_int, 1);  // a value type without a value stores 1, however often given
    ASSERT_NE(opt_text, nullptr);
    EXPECT_STREQ(opt_text, "1");  // optional value not given
    ASSERT_NE(strs, nullptr);
    EXPECT_STREQ(strs[0], "a");
    EXPECT_STREQ(strs[1], "b");
    EXPECT_EQ(strs[2], nullptr);
    ASSERT_NE(nums, nullptr);
    EXPECT_EQ(*nums[0], 1);
    EXPECT_EQ(*nums[1], 2);
    EXPECT_EQ(nums[2], nullptr);
    // The value needs 47 bits; cut to its low 32 bits it would read as -1.
    EXPECT_EQ(big, 0x7fffffffffffLL);
    EXPECT_EQ(dbl, 1000.0);
    EXPECT_EQ(flt, 2.5f);
    EXPECT_EQ(cb_seen, "hi");
    EXPECT_EQ(long_only, 1);
    // A row with a flag pointer has its val stored there, so the variable holds the letter's code
    // and not 1.
    EXPECT_EQ(flagged_var, 'c');
    EXPECT_EQ(argc, 4);
    EXPECT_EQ(free, (std::vector<std::string>{"first", "middle", "last", "-x"}));
}

TEST_F(Parser, OptionalValuesOnlyAttachedAndRepeatablesNotGivenStayNull) {
    auto t = full_table();
    std::vector<std::string> free;
    // An optional value counts only when attached, as in -oinline or --opt=v. So "word" stays a
    // free argument, and --opt replaces "inline" with "1".
    parse({"prog", "-oinline", "--opt", "word"}, t.data(), nullptr, &free);
    EXPECT_STREQ(opt_text, "1");  // the later --opt without a value wins
    EXPECT_EQ(free, (std::vector<std::string>{"word"}));
    EXPECT_EQ(strs, nullptr);
    EXPECT_EQ(nums, nullptr);
    auto t2 = full_table();
    parse({"prog", "--opt=v"}, t2.data());
    EXPECT_STREQ(opt_text, "v");
}

TEST_F(Parser, NoFreeArgumentsGivesZero) {
    auto t = full_table();
    // Starts at -1 so that the 0 checked below must have been written by the parse.
    int argc = -1;
    parse({"prog", "-c"}, t.data(), &argc);
    EXPECT_EQ(argc, 0);
}

TEST_F(Parser, LongFlagGivenAValueComplainsButTakesEffect) {
    auto o = th::in_child([] {
        // The table is built and the counter printed inside the child, since what the child stores
        // is not visible to the parent. --count=5 counts as one occurrence and -c as the second,
        // so the result is 2 and the 5 is dropped.
        auto t = full_table();
        parse({"prog", "--count=5", "-c"}, t.data());
        printf("counter=%d\n", counter);
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "counter=2\n");
    EXPECT_NE(o.err.find("doesn't allow an argument"), std::string::npos) << o.err;
}

// Builds the line shown for a single option: two blanks, the label, two blanks, the help text,
// with no padding to a column. "-n, --int=arg" and "an int" give "  -n, --int=arg  an int".
std::string line_of(const char *label, const char *help) {
    return std::string("  ") + label + "  " + help + "\n";
}

struct UserError {
    const char *name;
    std::vector<std::string> words;
    std::string out;      // expected standard output ("" = the full screen)
    const char *err_has;  // part of standard error
};

TEST_F(Parser, UserErrorsEndWithHelpAndStatus255) {
    const UserError cases[] = {
        {"unknown letter", {"prog", "-x"}, "", "invalid option -- 'x'"},
        // An unknown long name leaves optopt 0: the first option whose val is 0 takes it.
        {"unknown long name", {"prog", "--nosuch", "-n"}, line_of("-n, --int=arg", "an int"),
         "unrecognized option"},
        {"letter without its value", {"prog", "-n"}, line_of("-n, --int=arg", "an int"),
         "requires an argument"},
        {"long name without its value", {"prog", "--int"}, line_of("-n, --int=arg", "an int"),
         "requires an argument"},
        {"not a number", {"prog", "-n", "abc"}, line_of("-n, --int=arg", "an int"), ""},
        {"beyond 32 bits", {"prog", "-n", "2147483648"}, line_of("-n, --int=arg", "an int"),
         "Integer out of range"},
        {"decimal comma", {"prog", "-d", "0,5"}, line_of("-d, --dbl=arg", "double"), ""},
        {"refused by the callback", {"prog", "-k", "no"}, line_of("-k, --cb=arg", "callback"),
         ""},
        {"repeatable without a value", {"prog", "-m"}, line_of("-m, --num", "numbers"),
         "requires an argument"},
    };
    for (const auto &c : cases) {
        auto o = th::in_child([&] {
            auto t = full_table();
            parse(c.words, t.data());
        });
        EXPECT_EQ(o.status, 255) << c.name;
        // rfind with position 0 matches only at the very start, so this checks just the opening of
        // the full screen. Its rows and alignment are compared in
        // FullScreenOrderAlignmentAndFrame.
        if (c.out.empty())
            EXPECT_EQ(o.out.rfind(std::string("\n") + __progname + "\n\n", 0), 0u)
                << c.name << ": " << o.out;
        else
            EXPECT_EQ(o.out, c.out) << c.name;
        EXPECT_NE(o.err.find(c.err_has), std::string::npos) << c.name << ": " << o.err;
    }
}

// The status tells who stopped the child: 128 + SIGABRT for a failed assertion, 9 where the parser
// itself reports the table.
struct TableFault {
    const char *name;
    std::vector<cmdopt> table;
    int status;
    const char *err_has;
};

int some_int;
cmdopt end_row{nullptr, 0, nullptr, 0, 0, nullptr, nullptr};

// Some faults sit in the second row, behind a valid one, so the checks must go through the table
// and not stop at its first record. The "ok" row also shows that a flag of type arg_none may lack
// a variable.
TEST_F(Parser, MalformedAndAmbiguousTables) {
    const TableFault cases[] = {
        {"first record unnamed", {end_row}, 128 + SIGABRT, "Assertion `opts[0].name' failed"},
        {"value option of type none",
         {{"a", required_argument, nullptr, 'a', arg_none, &some_int, ""}, end_row},
         128 + SIGABRT, "Assertion `opts->type != arg_none' failed"},
        {"value option without argptr",
         {{"a", required_argument, nullptr, 'a', arg_int32, nullptr, ""}, end_row},
         128 + SIGABRT, "Assertion `opts->argptr' failed"},
        {"typed flag without argptr",
         {{"ok", no_argument, nullptr, 'o', arg_none, nullptr, ""},
          {"a", no_argument, nullptr, 'a', arg_int32, nullptr, ""},
          end_row},
         128 + SIGABRT, "Assertion `opts->argptr' failed"},
        {"same long name",
         {{"same", no_argument, nullptr, 'a', arg_none, nullptr, ""},
          {"same", no_argument, nullptr, 'b', arg_none, nullptr, ""},
          end_row},
         9, "double long arguments: --same"},
        {"same short letter",
         {{"one", no_argument, nullptr, 'a', arg_none, nullptr, ""},
          {"two", no_argument, nullptr, 'a', arg_none, nullptr, ""},
          end_row},
         9, "double short arguments: -a"},
        {"repeatable callback",
         {{"cb", multiple_argument, nullptr, 'k', arg_callback,
           reinterpret_cast<void *>(accept_cb), ""},
          end_row},
         9, "Can't use multiple args with arg_none!"},
    };
    for (const auto &c : cases) {
        auto o = th::in_child([&] {
            // The case is const and parseargs takes a pointer to changeable rows, so each run
            // works on a copy.
            auto t = c.table;
            parse({"prog", "-k", "x"}, t.data());
        });
        EXPECT_EQ(o.status, c.status) << c.name;
        EXPECT_NE(o.err.find(c.err_has), std::string::npos) << c.name << ": " << o.err;
    }
    // Tested apart because a TableFault holds a vector, which cannot reliably stand for a null
    // pointer.
    auto null_table = th::in_child([] { parse({"prog"}, nullptr); });
    EXPECT_EQ(null_table.status, 128 + SIGABRT);
    EXPECT_NE(null_table.err.find("Assertion `opts' failed"), std::string::npos);
}

// Only the program name is passed, so the duplicate must be found by looking at the table and not
// on meeting the letter q.
TEST_F(Parser, DuplicatesAreFoundWithoutAnyOption) {
    auto o = th::in_child([] {
        std::vector<cmdopt> t = {{"x", no_argument, nullptr, 'q', arg_none, nullptr, ""},
                                 {"y", no_argument, nullptr, 'q', arg_none, nullptr, ""},
                                 end_row};
        parse({"prog"}, t.data());
    });
    EXPECT_EQ(o.status, 9);
}

// ---- Help screen ----

int dummy;
// The rows are out of order so that sorting shows. &dummy merely fills the variable column:
// showhelp prints these rows and stores nothing. Do not parse with this table, as a text option
// would write a char pointer into an int.
std::vector<cmdopt> help_table() {
    return {
        {"zeta", no_argument, nullptr, 'a', arg_none, nullptr, "small a"},
        {"beta", no_argument, nullptr, 0, arg_none, nullptr, "long only beta"},
        {"digit", no_argument, nullptr, '1', arg_none, nullptr, "digit one"},
        {"alpha", optional_argument, nullptr, 0, arg_string, &dummy, "long only alpha"},
        {"capital", required_argument, nullptr, 'Z', arg_int32, &dummy, "capital Z"},
        {"flag", no_argument, &dummy, 'b', arg_none, nullptr, "flagged"},
        {"many", multiple_argument, nullptr, 'm', arg_string, &dummy, "repeatable"},
        {"longest-name", optional_argument, nullptr, 'l', arg_string, &dummy, "longest"},
        end_row,
    };
}

// Rows with a letter come first, by character code: '1' is 49, 'Z' 90, 'a' 97. Those without one
// follow by long name, and --flag is among them because a row with a flag pointer shows no letter.
TEST_F(Parser, FullScreenOrderAlignmentAndFrame) {
    auto o = th::in_child([] {
        auto t = help_table();
        // An index of -1 asks for the full screen; 0 or more asks for the line of that row. Either
        // way showhelp ends the process, hence the child.
        showhelp(-1, t.data());
    });
    EXPECT_EQ(o.status, 255);
    // max_opt_len = 12 + 14 = 26: labels padded to 27 columns.
    std::string expected = std::string("\n") + __progname + "\n\n" +
                           "  -1, --digit              digit one\n"
                           "  -Z, --capital=arg        capital Z\n"
                           "  -a, --zeta               small a\n"
                           "  -l, --longest-name[=arg] longest\n"
                           "  -m, --many               repeatable\n"
                           "  --alpha[=arg]            long only alpha\n"
                           "  --beta                   long only beta\n"
                           "  --flag                   flagged\n"
                           "\n\n";
    EXPECT_EQ(o.out, expected);
}

// The index counts rows as help_table() lists them, not in the sorted order of the full screen: 2
// is --digit, though that row is printed first there.
TEST_F(Parser, OneOptionLine) {
    struct Case {
        const char *name;
        int index;
        const char *line;
    };
    const Case cases[] = {
        {"letter and name", 0, "  -a, --zeta  small a\n"},
        // A digit is not shown on the option's own line.
        {"digit", 2, "  --digit  digit one\n"},
        {"required value", 4, "  -Z, --capital=arg  capital Z\n"},
        {"flag", 5, "  --flag  flagged\n"},
        {"repeatable", 6, "  -m, --many  repeatable\n"},
        {"optional value", 7, "  -l, --longest-name[=arg]  longest\n"},
    };
    for (const auto &c : cases) {
        auto o = th::in_child([&] {
            auto t = help_table();
            showhelp(c.index, t.data());
        });
        EXPECT_EQ(o.status, 255) << c.name;
        EXPECT_EQ(o.out, c.line) << c.name;
    }
}

TEST_F(Parser, LabelsOfAnyLength) {
    // The row keeps only a pointer to these characters, so the string must outlive the table.
    std::string name(300, 'n');
    auto o = th::in_child([&] {
        std::vector<cmdopt> t = {{name.c_str(), optional_argument, nullptr, 'x', arg_string,
                                  &dummy, "huge"},
                                 {"y", no_argument, nullptr, 'y', arg_none, nullptr, "short"},
                                 end_row};
        showhelp(-1, t.data());
    });
    EXPECT_EQ(o.status, 255);
    std::string label = "  -x, --" + name + "[=arg]";
    EXPECT_NE(o.out.find(label + " huge\n"), std::string::npos);
    std::string y = "  -y, --y";
    // 14 is the 8 characters of "  -x, --" plus the 6 of "[=arg]", so the longest label takes 314
    // and the help text starts after 315. The short label has 9 characters and is followed by 306
    // blanks.
    EXPECT_NE(o.out.find(y + std::string(300 + 14 + 1 - y.size(), ' ') + "short\n"),
              std::string::npos);
}

TEST_F(Parser, HeaderTexts) {
    struct Case {
        const char *name;
        const char *text;
        bool accepted;
        std::string header;  // as printed on the full screen
    };
    std::string prog = __progname;
    const Case cases[] = {
        {"the logger's own", "Usage: %s [args]\n\n\tWhere args are:\n", true,
         "Usage: " + prog + " [args]\n\n\tWhere args are:\n"},
        {"no conversion", "no percent at all", true, "no percent at all"},
        // No "%s": written unchanged.
        {"a doubled percent only", "100%% sure", true, "100%% sure"},
        // A format: "%%" is one "%".
        {"the name and a doubled percent", "%s is 100%% sure", true, prog + " is 100% sure"},
        {"two names", "%s and %s", false, ""},
        {"a number", "%d apples", false, ""},
        {"a width", "%10s wide", false, ""},
        {"a lone percent at the end", "ends in %", false, ""},
    };
    for (const auto &c : cases) {
        auto o = th::in_child([&] {
            // Must come before showhelp, which prints the text set here. A refused text ends the
            // child at this call with status 9.
            change_helpstring(c.text);
            std::vector<cmdopt> t = {{"y", no_argument, nullptr, 'y', arg_none, nullptr, "h"},
                                     end_row};
            showhelp(-1, t.data());
        });
        if (!c.accepted) {
            EXPECT_EQ(o.status, 9) << c.name;
            EXPECT_NE(o.err.find("Wrong helpstring!"), std::string::npos) << c.name;
            continue;
        }
        EXPECT_EQ(o.status, 255) << c.name;
        // The 2 covers the line feeds before and after the header: a header of 17 characters is
        // compared over 19, leaving out the option rows below.
        EXPECT_EQ(o.out.substr(0, c.header.size() + 2), "\n" + c.header + "\n") << c.name;
    }
}

}  // namespace
