// Assertions shared by the test binaries.
#pragma once

#include <gtest/gtest.h>
#include <termio.h>

// The raw settings the logger applies at 115200 baud, everything else kept from `before`.
inline void expect_raw_settings(const struct termio &t, const struct termio &before) {
    EXPECT_EQ(t.c_cflag, 0x18B2);
    EXPECT_EQ(t.c_oflag, 0);
    EXPECT_EQ(t.c_lflag, 0);
    EXPECT_EQ(t.c_cc[VTIME], 5);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_iflag, before.c_iflag);
    EXPECT_EQ(t.c_line, before.c_line);
    for (int i = 0; i < NCC; ++i) {
        if (i == VTIME || i == VMIN) continue;
        EXPECT_EQ(t.c_cc[i], before.c_cc[i]) << "c_cc " << i;
    }
}
