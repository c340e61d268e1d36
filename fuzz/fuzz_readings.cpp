// libFuzzer target: a reply to the reading request, parsed and converted as the polling loop
// does, down to the formatted data line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "term.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    initial_setup();
    const uint16_t row[5] = {24000, 26000, 31000, 22000, 27000};
    memcpy(K[0], row, sizeof row);
    memcpy(K[1], row, sizeof row);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t n = size < reply_capacity ? size : reply_capacity;
    memcpy(buf, data, n);
    buf[n] = '\0';
    int32_t raw[2];
    parse_readings(buf, raw);
    double value[2] = {-300.0, -300.0};
    for (int s = 0; s < 2; ++s)
        if (raw[s] != 0) value[s] = gettemp(raw[s], s);
    snprintf(buf, reply_capacity, "%zd\t%.4f\t%.4f\n", static_cast<ssize_t>(0), value[0],
             value[1]);
    return 0;
}
