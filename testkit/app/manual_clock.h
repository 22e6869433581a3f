#pragma once

#include "clock.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace qbr {

// A clock whose time moves only when told, so that timing logic can be driven step by step.
// Timers wait in `pending` until advance() passes their due time. Main thread only (no locks).
class ManualClock final : public Clock {
public:
    explicit ManualClock(Date start = Date{});
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    Date now() const override;
    // The token removes the timer from `pending`; it does nothing once the clock is gone.
    std::shared_ptr<ClockToken> after(double seconds, std::function<void()> block) override;

    // Moves time forward by `seconds`, running every block that comes due on the way, earliest
    // first (equal due times in the order they were scheduled). While a block runs, now() is its
    // due time; blocks it schedules run too when they fall due before the end. Afterwards now()
    // is the start plus `seconds`. A negative or zero step runs only what is already due.
    void advance(double seconds);

    // Moves the time by `seconds` (either way) with no timer counting them, as a suspend or a
    // change of the system clock looks to timers that count elapsed time: every pending timer
    // falls due that much later (or earlier), and none runs.
    void jump(double seconds);

    // Timers scheduled and neither run nor cancelled.
    std::size_t pendingCount() const;

private:
    struct Pending {
        Date at;
        std::int64_t id;
        std::function<void()> block;
    };
    // Shared with the tokens, which hold it weakly.
    struct Shared {
        Date now;
        std::vector<Pending> pending;  // in the order scheduled
        std::int64_t nextID = 0;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace qbr
