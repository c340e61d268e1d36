// The help screen: the usage header, the sorted and aligned option list, one option's line.
#include "parseargs.h"

#include "usefull_macros.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// A malformed option table is a fault of the program, not of its user: the checks stop the
// process in every build type.
#undef NDEBUG
#include <cassert>

extern "C" char *__progname;  // the program's short name, as the C library keeps it

const char *helpstring = "%s\n";

namespace {

// Widest decoration of a label: "  " + "-x, " + "--" + "[=arg]".
constexpr size_t label_decoration = 14;

const char *value_mark(const cmdopt &o) {
    if (o.has_arg == required_argument) return "=arg";
    if (o.has_arg == optional_argument) return "[=arg]";
    return "";
}

// Options with a short letter first, by letter value; then the others by long name.
int help_order(const void *a, const void *b) {
    const auto &x = *static_cast<const cmdopt *>(a);
    const auto &y = *static_cast<const cmdopt *>(b);
    bool xs = has_short_letter(x), ys = has_short_letter(y);
    if (xs != ys) return xs ? -1 : 1;
    if (xs) return x.val - y.val;
    return strcmp(x.name, y.name);
}

// The left-hand column of an option's line; a label may be of any length.
std::string label_of(const cmdopt &o) {
    std::string label = "  ";
    if (has_short_letter(o)) {
        label += '-';
        label += static_cast<char>(o.val);
        label += ", ";
    }
    label += "--";
    label += o.name;
    label += value_mark(o);
    return label;
}

const char *help_of(const cmdopt &o) { return o.help_text ? o.help_text : ""; }

}  // namespace

void change_helpstring(const char *s) {
    int conversions = 0, plain_s = 0;
    for (const char *p = strchr(s, '%'); p; p = strchr(p, '%')) {
        if (p[1] == '%') {  // a literal percent sign
            p += 2;
            continue;
        }
        ++conversions;
        if (p[1] == '\0') break;
        if (p[1] == 's') ++plain_s;
        if (conversions >= 2) break;
        p += 2;
    }
    if (conversions >= 2 || conversions != plain_s) ERRX(9, "Wrong helpstring!");
    helpstring = s;
}

void showhelp(int index, cmdopt *opts) {
    assert(opts);
    assert(opts[0].name);
    if (index >= 0) {
        const cmdopt &o = opts[index];
        printf("  ");
        // Only an alphabetic letter is shown here; the full screen shows any short letter.
        if (o.flag == nullptr && o.val > 0 && o.val <= UCHAR_MAX && isalpha(o.val))
            printf("-%c, ", o.val);
        printf("--%s%s", o.name, value_mark(o));
        printf("  %s\n", help_of(o));
        exit(255);
    }
    putchar('\n');
    if (strstr(helpstring, "%s"))
        printf(helpstring, __progname);
    else
        fputs(helpstring, stdout);
    putchar('\n');
    size_t n = 0, longest = 0;
    for (; opts[n].name; ++n) longest = std::max(longest, strlen(opts[n].name));
    size_t max_opt_len = longest + label_decoration;
    qsort(opts, n, sizeof(cmdopt), help_order);
    for (size_t i = 0; i < n; ++i)
        printf("%-*s%s\n", static_cast<int>(max_opt_len + 1), label_of(opts[i]).c_str(),
               help_of(opts[i]));
    puts("\n");
    exit(255);
}
