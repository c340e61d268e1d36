// templog: logs the temperatures of a two-sensor controller on a serial line.
#include "term.h"

#include <csignal>

int main(int argc, char **argv) {
    initial_setup();  // printers, line-buffered output, locale

    signal(SIGTERM, on_signal);
    signal(SIGHUP, SIG_IGN);  // keep logging when the terminal goes away
    signal(SIGINT, on_signal);
    signal(SIGQUIT, on_signal);
    signal(SIGTSTP, SIG_IGN);

    run_params *run = parse_args(argc, argv);                      // ends on -h or bad options
    if (run->logfile) fd = create_log(run->logfile, run->rewrite);  // before the port is touched
    uint32_t speed_code = conv_spd(run->speed);
    try_connect(run->device, speed_code);  // port, handshake, calibration
    begin_logging(fd, run->poll_time);     // never returns
}
