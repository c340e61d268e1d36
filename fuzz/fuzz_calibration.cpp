// libFuzzer target: a calibration reply, as any bytes the controller may send, applied to K.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "term.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    initial_setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // As read_string leaves it: at most the reply capacity, then a NUL.
    size_t n = size < reply_capacity ? size : reply_capacity;
    memcpy(buf, data, n);
    buf[n] = '\0';
    apply_calibration_reply(buf);
    for (int s = 0; s < 2; ++s)
        if (row_complete(s)) gettemp(6500000, s);
    return 0;
}
