// The command line and the environment turned into the checked options, each option one row
// of a table; and the one reader of secrets.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sinks/http/http.h"
#include "sinks/influx/influx.h"
#include "sinks/mqtt/mqtt.h"

namespace tx {

// ---- The command line (options.cpp) ----
// Parsing prints nothing and ends nothing: main() prints what comes back and returns its
// status, and the tests call the parser in their own process.

// What the command line and the environment say, checked.
struct options {
    std::string textfile;
    std::string mqtt;
    tx::mqtt_conf mqtt_conf;
    bool influx = false;
    std::string influx_url;
    // Credentials for InfluxDB, from files or the environment (never the command line).
    std::string influx_user, influx_password_file, influx_token_file;
    tx::influx_conf influx_conf;
    std::string device;
    // In a folder, the device whose per-run files are followed when --device is to name it
    // otherwise (the service's wrapper: the instance's files, the user's name).
    std::string run_files;
    // This machine's name in what leaves it (MQTT topics and ids, InfluxDB's host tag), so
    // that two hosts with a ttyUSB0 each stay apart on one broker or database.
    std::string host;
    bool once = false;
    // Where the InfluxDB sink keeps its positions: --state-dir, else systemd's
    // $STATE_DIRECTORY; none when empty.
    std::string state_dir;
    std::vector<input> inputs;
    http_conf http;
    // Names and limits of sensors (--sensor-name, --limit), by device.
    settings_table settings;
    std::string public_url;
    std::string forget;  // --forget DEVICE: clear its retained MQTT topics and end
};

// What an option's argument names, for the bash completion: nothing (the option takes
// none), a word of the user's, a file or a folder.
enum class option_arg { none, word, file, folder };
// One option as its row of the table describes it (options.cpp): the help screen and the
// parser are made from the rows, and the tests check the manual and the completion against
// them.
struct option_spec {
    const char *name;  // without "--"
    char letter;       // its short form, 0 for none
    option_arg kind;
    const char *arg;   // the argument as the help names it ("DIR"); nullptr for none
    bool repeats;      // may be given more than once
    const char *help;  // its lines in --help ('\n' between them)
};
// Every option, in the order of the help screen.
std::vector<option_spec> option_specs();

// The value of an environment variable, nullptr when it is not set (getenv, or a test's own).
using env_lookup = std::function<const char *(const char *)>;

// The options, or the end of the run: without `opt`, `text` is printed (on standard output
// with status 0, --help and --version; on standard error otherwise) and the program ends
// with `status`. `warnings` (whole lines, or "") go to standard error before the run starts.
struct parsed_options {
    std::optional<options> opt;
    int status = 0;
    std::string text;
    std::string warnings;
};
// Reads argv (permuting it, as getopt_long does) and the environment through `env`. Every
// message and status is the program's own ("templog-export: ...", then "Try
// 'templog-export --help'." for a usage error, status 2). May run any number of times in
// one process: getopt_long's state is reset each time. Not while another thread writes to
// stderr (getopt_long's own line for a bad option is caught from it).
parsed_options parse_options(int argc, char **argv, const env_lookup &env = getenv);

// How a secret stands in its file: the whole file as one line (a final line break not part of
// it; empty, or a control character anywhere, is an error: the value goes into an HTTP
// header), the file's first line (an MQTT password, which may be empty), or the whole file as
// it stands (a TLS key). A NUL byte anywhere is an error.
enum class secret_form { one_line, first_line, whole };
// A secret from the file `path`, or without one from the environment variable `env`.
struct secret_source {
    std::string path;
    const char *env = nullptr;
    std::string what;  // the file as messages name it: "--influx-token-file", "MQTT password file"
    secret_form form = secret_form::one_line;
};
struct secret {
    bool found = false;   // the file, or the variable, was there
    std::string value;    // "" on an error
    std::string error;    // why it cannot be used (naming the file or variable, never the value)
    std::string warning;  // a file that every user can read: said, and used all the same
};
// The one reader of secrets: the InfluxDB password and token at the start, the MQTT password
// at the start and again after a refused login. Messages come without the program's name.
secret read_secret(const secret_source &source, const env_lookup &env = getenv);

}  // namespace tx
