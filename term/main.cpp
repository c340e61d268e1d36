// templog: logs the temperatures of a two-sensor controller on a serial line.
#include "term.h"

int main(int argc, char **argv) {
    initial_setup();            // standard descriptors, printers, locale
    set_signal_dispositions();  // every ending signal through the exit path; HUP, TSTP ignored

    run_params *run = parse_args(argc, argv);                      // ends on -h or bad options
    if (run->logfile) fd = create_log(run->logfile, run->rewrite);  // before the port is touched
    uint32_t speed_code = conv_spd(run->speed);
    try_connect(run->device, speed_code);  // port, handshake, calibration
    begin_logging(fd, run->poll_time);     // never returns
}
