#pragma once

#include "clock_token.h"

#include <chrono>
#include <functional>
#include <memory>

namespace qbr {

// A point in wall-clock time, as the clocks give it.
using Date = std::chrono::system_clock::time_point;

// `date` moved by a number of seconds (fractions kept).
Date addSeconds(Date date, double seconds);
// `later` − `earlier` in seconds, negative when `later` is earlier.
double secondsBetween(Date earlier, Date later);

// Where the app's timing logic reads the time and schedules its timers (the supervisor's
// backoff and stop limit, the keep-awake release delay). The application uses SystemClock;
// tests use ManualClock and move time by hand.
//
// Main thread only: after() is called there and every block runs there, on a later turn of the
// event loop, never inside after() itself.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Date now() const = 0;
    // Runs `block` once, `seconds` from now. A negative delay counts as zero.
    virtual std::shared_ptr<ClockToken> after(double seconds, std::function<void()> block) = 0;
};

}  // namespace qbr
