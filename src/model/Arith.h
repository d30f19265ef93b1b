#pragma once

#include <cmath>
#include <cstdint>

namespace vq {

// Rounds to the nearest integer, ties to even (the default rounding mode), and keeps the
// low 32 bits like a store into a 32-bit field. Non-finite values give 0.
inline int64_t RoundHalfEven(long double value) {
    if (!std::isfinite(value))
        return 0;
    const long double r = std::nearbyintl(value);
    if (r >= 9.2e18L)
        return INT64_MAX;
    if (r <= -9.2e18L)
        return INT64_MIN;
    return static_cast<int64_t>(r);
}

inline int32_t Low32(int64_t value) {
    return static_cast<int32_t>(static_cast<uint64_t>(value));
}

inline int32_t RoundToInt32(long double value) {
    return Low32(RoundHalfEven(value));
}

// 32-bit sums wrap like the described integer fields.
inline int32_t WrapAdd(int32_t a, uint32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + b);
}

} // namespace vq
