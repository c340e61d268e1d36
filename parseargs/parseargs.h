// A table-driven command-line parser over getopt_long, and its help screen.
//
// Principles of operation
// - A program describes each option once, in a table of `cmdopt` records ended by a record
//   whose `name` is null. `parseargs` checks the table, runs getopt_long over the command line,
//   converts each value to the record's type and stores it through `argptr`. On return the
//   caller's count and vector describe only the free arguments, in their order.
// - A malformed table stops the process through the assertion facility (in every build type);
//   two options sharing a long name or a short letter are fatal (status 9).
// - Every error of the user ends in help on standard output and status 255: the full screen for
//   an unknown option, the option's own line for a missing or bad value.
// - Not reentrant: getopt_long's state is process-wide; call `parseargs` once per process.
// - Everything stored into the caller's variables lives until the process ends.
#pragma once

#include <cstddef>
#include <getopt.h>

// has_arg: whether an option takes a value. The first three are getopt's own macros, with the
// values 0 (no_argument), 1 (required_argument) and 2 (optional_argument: only attached,
// --name=value or -xvalue).
enum {
    multiple_argument = 3,  // required, may be repeated; values gathered in a null-ended array
};

// type: how a value is stored, and what argptr points to.
enum {
    arg_none = 0,      // int counter (or null): incremented each time
    arg_int32 = 1,     // int
    arg_int64 = 2,     // long long
    arg_double = 3,    // double
    arg_float = 4,     // float
    arg_string = 5,    // char *: receives a heap copy
    arg_callback = 6,  // argptr is a bool (*)(const char *) that accepts or refuses the text
};

// One option. The first four fields are those of getopt's struct option.
struct cmdopt {
    const char *name;  // long name without "--"; null ends the table
    int has_arg;
    int *flag;  // as in getopt_long; an option with a flag has no short letter
    int val;    // short letter (flag null), 0 for long-only, or the value stored through flag
    int type;
    void *argptr;
    const char *help_text;
};

using arg_callback_fn = bool (*)(const char *text);

// Parses the command line into the table's variables; see above.
void parseargs(int *argc, char ***argv, cmdopt *opts);

// Adds one slot to a multiple_argument option's null-ended array `*arr` (null at first) and
// returns where the new value goes. Fatal "Can't use multiple args with arg_none!" (status 9)
// for a type that cannot be repeated.
void *get_aptr(void *arr, int type);

// The usage header of the full help screen; "%s" in it becomes the program's short name.
extern const char *helpstring;

// Installs a new header. Accepted: no conversion, or exactly one plain "%s" ("%%" is a literal
// percent). Otherwise fatal "Wrong helpstring!" (status 9). The text itself is kept.
void change_helpstring(const char *s);

// index < 0: the full help screen (sorting the table in place); index >= 0: the line of the
// option at that index. Either way exits with status 255.
[[noreturn]] void showhelp(int index, cmdopt *opts);

// Internal to the module, public for its tests.
// Whether an option has a short letter: a flag option never has one.
inline bool has_short_letter(const cmdopt &o) { return o.flag == nullptr && o.val != 0; }
bool myatoll(void *num, const char *str, int type);
bool myatod(void *num, const char *str, int type);
int get_optind(int val, cmdopt *opts);
