// The option parser: table checks, getopt_long inputs, the option loop and value conversion.
#include "parseargs.h"

#include "usefull_macros.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

// A malformed option table is a fault of the program, not of its user: the checks stop the
// process in every build type.
#undef NDEBUG
#include <cassert>

namespace {

int compare_names(const void *a, const void *b) {
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

int compare_letters(const void *a, const void *b) {
    return *static_cast<const signed char *>(a) - *static_cast<const signed char *>(b);
}

bool needs_value(const cmdopt &o) {
    return o.has_arg == required_argument || o.has_arg == multiple_argument;
}

char *copy_text(const char *s) {
    size_t len = strlen(s);
    char *copy = static_cast<char *>(my_alloc(len + 1, 1));
    memcpy(copy, s, len);
    return copy;
}

// Checks the table rules of every option, in table order, so that the first faulty record is
// the one reported.
void check_table(const cmdopt *opts) {
    for (; opts->name; ++opts) {
        if (opts->has_arg != no_argument) {
            assert(opts->type != arg_none);
            assert(opts->argptr);
        } else if (opts->type != arg_none) {
            assert(opts->argptr);
        }
    }
}

// Fatal when two options share a long name or a short letter.
void check_duplicates(const cmdopt *opts, int n) {
    auto **names = static_cast<char **>(my_alloc(static_cast<size_t>(n), sizeof(char *)));
    auto *letters = static_cast<signed char *>(my_alloc(static_cast<size_t>(n), 1));
    for (int i = 0; i < n; ++i) {
        names[i] = copy_text(opts[i].name);
        if (has_short_letter(opts[i])) letters[i] = static_cast<signed char>(opts[i].val);
    }
    qsort(names, static_cast<size_t>(n), sizeof(char *), compare_names);
    qsort(letters, static_cast<size_t>(n), 1, compare_letters);
    signed char previous = letters[0];
    for (int i = 1; i < n; ++i) {
        if (strcmp(names[i], names[i - 1]) == 0) ERRX(9, "double long arguments: --%s", names[i]);
        if (letters[i] == 0) continue;
        if (letters[i] == previous) ERRX(9, "double short arguments: -%c", letters[i]);
        previous = letters[i];
    }
    for (int i = 0; i < n; ++i) free(names[i]);
    free(names);
    free(letters);
}

// Stores `text` into option `o` at `dest`; false when the value does not convert.
bool store_value(const cmdopt &o, void *dest, const char *text) {
    switch (o.type) {
        case arg_none:
            if (o.argptr) ++*static_cast<int *>(o.argptr);
            return true;
        case arg_int32:
        case arg_int64:
            return myatoll(dest, text, o.type);
        case arg_double:
        case arg_float:
            return myatod(dest, text, o.type);
        case arg_string: {
            char *copy = strdup(text);
            if (!copy) return false;
            *static_cast<char **>(dest) = copy;
            return true;
        }
        case arg_callback:
            return reinterpret_cast<arg_callback_fn>(o.argptr)(text);
        default:
            return false;
    }
}

char one_text[] = "1";  // the value of an option given without one

}  // namespace

void *get_aptr(void *arr, int type) {
    // The type is checked before the array is looked at: for a callback, argptr is the function
    // itself, not an array variable.
    size_t element;
    switch (type) {
        case arg_int32:
        case arg_float:
            element = 4;
            break;
        case arg_int64:
        case arg_double:
            element = 8;
            break;
        case arg_string:
            element = 0;
            break;
        default:
            ERRX(9, "Can't use multiple args with arg_none!");
    }
    auto **var = static_cast<void ***>(arr);
    size_t n = 0;
    if (*var)
        while ((*var)[n]) ++n;
    // Exactly one more slot per value, and the null end.
    auto **grown = static_cast<void **>(realloc(*var, (n + 2) * sizeof(void *)));
    if (!grown) ERR(9, "malloc");
    *var = grown;
    grown[n] = nullptr;
    grown[n + 1] = nullptr;
    if (type == arg_string) return &grown[n];
    grown[n] = my_alloc(1, element);
    return grown[n];
}

bool myatoll(void *num, const char *str, int type) {
    assert(str);
    assert(num);
    char *end = nullptr;
    errno = 0;
    long long value = strtoll(str, &end, 0);  // base 0: 0x.. hex, 0.. octal, else decimal
    // Beyond 64 bits strtoll gives the nearest limit, which an arg_int64 keeps.
    errno = 0;
    if (*str == '\0' || end == str || *end != '\0') return false;
    if (type == arg_int64) {
        *static_cast<long long *>(num) = value;
        return true;
    }
    if (value < INT_MIN || value > INT_MAX) {
        WARNX("Integer out of range");
        return false;
    }
    *static_cast<int *>(num) = static_cast<int>(value);
    return true;
}

bool myatod(void *num, const char *str, int type) {
    assert(str);
    assert(num);
    char *end = nullptr;
    double value = strtod(str, &end);  // "." as decimal point: the numeric locale is "C"
    errno = 0;
    if (*str == '\0' || end == str || *end != '\0') return false;
    if (type == arg_double) {
        *static_cast<double *>(num) = value;
        return true;
    }
    // A value beyond the float range becomes infinity (a plain cast would be undefined).
    float narrowed = (std::isfinite(value) && std::fabs(value) > FLT_MAX)
                         ? (std::signbit(value) ? -HUGE_VALF : HUGE_VALF)
                         : static_cast<float>(value);
    *static_cast<float *>(num) = narrowed;
    return true;
}

int get_optind(int val, cmdopt *opts) {
    assert(opts);
    for (int i = 0; opts[i].name; ++i)
        if (opts[i].val == val) return i;
    showhelp(-1, opts);
}

void parseargs(int *argc, char ***argv, cmdopt *opts) {
    assert(opts);
    assert(opts[0].name);
    int n = 0;
    while (opts[n].name) ++n;
    check_table(opts);

    auto *shortopts = static_cast<char *>(my_alloc(3 * static_cast<size_t>(n) + 1, 1));
    auto *longopts = static_cast<option *>(my_alloc(static_cast<size_t>(n) + 1, sizeof(option)));
    size_t pos = 0;
    for (int i = 0; i < n; ++i) {
        const cmdopt &o = opts[i];
        int has_arg = o.has_arg == multiple_argument ? required_argument : o.has_arg;
        longopts[i] = option{o.name, has_arg, o.flag, o.val};
        if (!has_short_letter(o)) continue;
        shortopts[pos++] = static_cast<char>(o.val);
        if (needs_value(o)) {
            shortopts[pos++] = ':';
        } else if (o.has_arg == optional_argument) {
            shortopts[pos++] = ':';
            shortopts[pos++] = ':';
        }
    }
    check_duplicates(opts, n);

    // Default getopt_long mode: free arguments are moved behind the options, getopt_long
    // complains on standard error itself and returns '?' for every kind of error.
    for (;;) {
        int long_index = 0;
        int r = getopt_long(*argc, *argv, shortopts, longopts, &long_index);
        if (r == -1) break;
        int index;
        if (r == '?') {
            index = get_optind(optopt, opts);
            if (needs_value(opts[index])) showhelp(index, opts);
            optarg = nullptr;  // e.g. --flag=x for a flag: taken as without a value
        } else {
            index = (r == 0 || long_index > 0) ? long_index : get_optind(r, opts);
            if (needs_value(opts[index]) && !optarg) showhelp(index, opts);
        }
        const cmdopt &o = opts[index];
        void *dest = o.argptr;
        if (o.has_arg == multiple_argument) dest = get_aptr(o.argptr, o.type);
        if (!optarg) optarg = one_text;
        if (!store_value(o, dest, optarg)) showhelp(index, opts);
    }
    *argc -= optind;
    *argv += optind;
    free(shortopts);
    free(longopts);
}
