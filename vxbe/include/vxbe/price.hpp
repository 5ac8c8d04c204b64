// The price rule: raw integer x 10^(price_type - 10), price types above 19 taken as 19.
#pragma once

#include <array>
#include <cstdint>

namespace vxbe {

inline constexpr std::array<double, 20> POW10_F64 = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
    1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19,
};

// Dividing for types 1..9 (not multiplying by a reciprocal) makes 12345 with type 8 the double
// nearest 123.45.
constexpr double price_to_f64(int32_t raw, int32_t price_type) {
    if (price_type <= 0) return 0.0;
    const int32_t c = price_type < 19 ? price_type : 19;
    const double v = static_cast<double>(raw);
    if (c <= 9) return v / POW10_F64[10 - c];
    return v * POW10_F64[c - 10];
}

}  // namespace vxbe
