// libFuzzer target: the option parser over an arbitrary argument vector (words separated by NUL
// bytes) with a fixed table of every kind of option. The parser ends the process for help and
// for every error of the user; here exit() jumps back to the target instead.
#include <algorithm>
#include <csetjmp>
#include <iterator>
#include <cstddef>
#include <cstdint>
#include <dlfcn.h>
#include <getopt.h>
#include <string>
#include <vector>

#include "parseargs.h"
#include "usefull_macros.h"

namespace {

jmp_buf escape;
bool in_target = false;

int counter, flag_int, int_val, long_only;
long long big;
double dbl;
float flt;
char *text, *opt_text, **texts;
int **nums;
bool accept(const char *t) { return t[0] != 'n'; }

cmdopt table[] = {
    {"count", no_argument, nullptr, 'c', arg_none, &counter, "count"},
    {"int", required_argument, nullptr, 'n', arg_int32, &int_val, "int"},
    {"flagint", no_argument, nullptr, 'f', arg_int32, &flag_int, "flag"},
    {"opt", optional_argument, nullptr, 'o', arg_string, &opt_text, "optional"},
    {"str", required_argument, nullptr, 's', arg_string, &text, "text"},
    {"many", multiple_argument, nullptr, 'm', arg_string, &texts, "texts"},
    {"nums", multiple_argument, nullptr, 'N', arg_int32, &nums, "numbers"},
    {"big", required_argument, nullptr, 'L', arg_int64, &big, "64 bits"},
    {"dbl", required_argument, nullptr, 'd', arg_double, &dbl, "double"},
    {"flt", required_argument, nullptr, 'F', arg_float, &flt, "float"},
    {"cb", required_argument, nullptr, 'k', arg_callback, reinterpret_cast<void *>(accept), "cb"},
    {"longonly", no_argument, nullptr, 0, arg_int32, &long_only, "long only"},
    {nullptr, 0, nullptr, 0, 0, nullptr, nullptr},
};

cmdopt pristine[std::size(table)];  // the table as written, kept by LLVMFuzzerInitialize

}  // namespace

extern "C" void exit(int status) noexcept {
    if (in_target) longjmp(escape, 1);
    auto real = reinterpret_cast<void (*)(int)>(dlsym(RTLD_NEXT, "exit"));
    real(status);
    __builtin_unreachable();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    initial_setup();
    std::copy(std::begin(table), std::end(table), pristine);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> words = {"prog"};
    std::string word;
    for (size_t i = 0; i < size && words.size() < 64; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (!word.empty()) words.push_back(word);
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());
    char **args = argv.data();
    // The help screen sorts the table in place: each input starts from the table as written.
    std::copy(std::begin(pristine), std::end(pristine), table);
    texts = nullptr;
    nums = nullptr;
    optind = 0;
    in_target = true;
    if (setjmp(escape) == 0) parseargs(&argc, &args, table);
    in_target = false;
    return 0;
}
