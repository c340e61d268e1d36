// Calibration coefficients from the controller, and the conversion of a raw reading to degrees.
#include "term.h"

#include <array>

uint16_t K[2][5];

namespace {

// Multipliers of the conversion polynomial, mul[k] for coefficient k.
constexpr std::array<double, 5> mul = {-0.015, 1.0, -2.0, 4.0, -2.0};
constexpr double raw_scale = 0.00390625;  // exactly 1/256
constexpr double step_scale = 1e-05;
constexpr double final_divisor = 10.0;

// Applying a reply is part of fetching the coefficients: its trace lines name that operation.
constexpr char traced_as[] = "get_coefficients";

}  // namespace

bool row_complete(int sensor) {
    for (uint16_t c : K[sensor])
        if (c == 0) return false;  // a zero coefficient always counts as missing
    return true;
}

void apply_calibration_reply(char *text) {
    for_each_line(text, [](std::string_view line) {
        char field[2];
        int32_t value = 0;
        int got = scan_fields(line, "K%c%c=%d", field, &value);
        TRACE_AS(traced_as, "in str\"%s\" got %zd values", terminal_safe(line.data()),
                 static_cast<ssize_t>(got));
        if (got != 3 || (field[0] != '0' && field[0] != '1') || field[1] < '0' || field[1] > '4')
            return;
        int sensor = field[0] - '0', index = field[1] - '0';
        TRACE_AS(traced_as, "K[%d][%d] = %d", sensor, index, value);
        // The coefficient is the number's low 16 bits: -1 is 65535, 70000 is 4464.
        K[sensor][index] = static_cast<uint16_t>(static_cast<uint32_t>(value));
    });
}

int get_coefficients() {
    send_command("C\n", 0);  // a failed write is reported there; the reply is read all the same
    size_t n = read_string();
    TRACE("%zd", n);
    if (n == 0) return 0;
    apply_calibration_reply(buf);
    int complete = 0;
    for (int sensor = 0; sensor < 2; ++sensor) {
        if (!row_complete(sensor)) continue;
        green("Found sensor number %d\n", sensor);
        ++complete;
    }
    return complete;
}

double gettemp(int32_t raw, int sensor) {
    // T = -0.015*k0 + 1e-6*k1*v - 2e-11*k2*v^2 + 4e-16*k3*v^3 - 2e-21*k4*v^4, v = raw/256,
    // evaluated as a Horner scheme over k4..k1 with the factor 1e-5*v, then /10 and the k0
    // term. This step order fixes the result bit for bit; the build forbids contracting it
    // into fused multiply-adds (-ffp-contract=off), so do not rearrange it.
    const uint16_t *k = K[sensor];
    double val256 = static_cast<double>(raw) * raw_scale;
    TRACE("val256=%g", val256);
    double factor = step_scale * val256;
    double tmp = 0.0;
    for (int i = 4; i >= 1; --i) {
        tmp = (static_cast<double>(k[i]) * mul[i] + tmp) * factor;
        TRACE("tmp=%g, K=%d, mul=%g", tmp, k[i], mul[i]);
    }
    TRACE("tmp: %g, mul[0]=%g, c0=%d", tmp, mul[0], k[0]);
    double result = static_cast<double>(k[0]) * mul[0] + tmp / final_divisor;
    TRACE("Got temp: %g", result);
    return result;
}
