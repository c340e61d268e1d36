// libFuzzer target: a reply to the reading request, converted as the polling loop does, down
// to the formatted data line.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "term.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    initial_setup();
    // Both rows complete: the conversion never asks the (absent) controller for calibration.
    const uint16_t row[5] = {24000, 26000, 31000, 22000, 27000};
    memcpy(K[0], row, sizeof row);
    memcpy(K[1], row, sizeof row);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t n = size < reply_capacity ? size : reply_capacity;
    memcpy(buf, data, n);
    buf[n] = '\0';
    double value[2];
    if (convert_reading(buf, value)) format_data_line(buf, reply_capacity, 0, value);
    return 0;
}
