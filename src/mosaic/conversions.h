#pragma once
// The three conversions of doubles to ints used by the system. They are not
// interchangeable; geometry code names the one it means. Values beyond the int range
// saturate, and NaN gives 0, so no conversion is ever undefined.
#include <cmath>
#include <limits>

#include <opencv2/core.hpp>

namespace unroll::conv {

inline int saturateToInt(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (v <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

// Nearest integer, halves to the even neighbour (206.5 -> 206): OpenCV's cvRound.
inline int roundHalfEven(double v) {
    const bool inRange = v > static_cast<double>(std::numeric_limits<int>::min()) &&
                         v < static_cast<double>(std::numeric_limits<int>::max());
    return inRange ? cvRound(v) : saturateToInt(v);
}

// Nearest integer, halves away from zero (206.5 -> 207, -0.5 -> -1).
inline int roundHalfAway(double v) { return saturateToInt(std::round(v)); }

// Drops the fraction, toward zero (6.05 -> 6, -0.7 -> 0).
inline int truncateToInt(double v) { return saturateToInt(std::trunc(v)); }

// Product of two ints, saturated to the int range.
inline int saturatingProduct(int a, int b) {
    return saturateToInt(static_cast<double>(a) * static_cast<double>(b));
}

}  // namespace unroll::conv
