#pragma once

#include "clock.h"

namespace qbr {

// The real clock: wall-clock time, and timers on the main thread's event loop (QTimer, counted
// on the monotonic clock, so a change of the system time neither hastens nor delays them).
// A QCoreApplication must exist.
class SystemClock final : public Clock {
public:
    Date now() const override;
    // Main thread only.
    std::shared_ptr<ClockToken> after(double seconds, std::function<void()> block) override;
};

}  // namespace qbr
