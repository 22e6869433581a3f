#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>

namespace qbr {

// The longest span the engine waits or looks ahead, about 31 years: longer is as good as for ever,
// and still far from where a clock's tick count would overflow.
inline constexpr double kLongestSpanSeconds = 1e9;

// Seconds (from the server, the command line or a job) as a span of the steady clock, saturating:
// NaN and negative values give zero, anything past kLongestSpanSeconds gives that. A plain cast
// of 1e10 seconds to nanoseconds overflows into a deadline in the past.
inline std::chrono::steady_clock::duration clockSpan(double seconds) {
    if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
    const double bounded = std::min(seconds, kLongestSpanSeconds);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(bounded));
}

// The steady clock's reading in seconds, for spans the engine keeps as plain numbers.
inline double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The steady clock's now plus clockSpan(seconds).
inline std::chrono::steady_clock::time_point deadlineAfter(double seconds) {
    return std::chrono::steady_clock::now() + clockSpan(seconds);
}

}  // namespace qbr
