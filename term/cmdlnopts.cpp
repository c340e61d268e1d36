// The program's own options and the reading of the command line into G.
#include "term.h"

#include "parseargs.h"

namespace {

int help;

cmdopt cmdlnopts[] = {
    {"help", no_argument, nullptr, 'h', arg_int32, &help, "show this help"},
    {"device", required_argument, nullptr, 'i', arg_string, &G.device,
     "serial device name (default: /dev/ttyUSB0)"},
    {"baudrate", required_argument, nullptr, 'b', arg_int32, &G.speed,
     "connect at given baudrate (115200 by default)"},
    {"poll-time", required_argument, nullptr, 't', arg_double, &G.poll_time,
     "pause between subsequent readings (default: 5sec)"},
    {"output", required_argument, nullptr, 'o', arg_string, &G.logfile, "output file name"},
    {"rewrite", no_argument, nullptr, 'r', arg_int32, &G.rewrite, "rewrite existing log file"},
    {nullptr, 0, nullptr, 0, 0, nullptr, nullptr},
};

}  // namespace

run_params *parse_args(int argc, char **argv) {
    G = Gdefault;
    change_helpstring("Usage: %s [args]\n\n\tWhere args are:\n");
    parseargs(&argc, &argv, cmdlnopts);
    // After every option was read: -h wins wherever it stands, but not over an earlier error.
    if (help) showhelp(-1, cmdlnopts);
    if (argc > 0) {
        G.nfree = argc;
        G.free_args = static_cast<char **>(my_alloc(static_cast<size_t>(argc), sizeof(char *)));
        for (int i = 0; i < argc; ++i) {
            size_t len = strlen(argv[i]);
            G.free_args[i] = static_cast<char *>(my_alloc(len + 1, 1));
            memcpy(G.free_args[i], argv[i], len);
        }
    }
    return &G;
}
