#pragma once

#include <functional>

namespace qbr {

// The handle of one timer scheduled on a Clock. Cancelling it keeps the timer's block from
// running (a block that already ran is unaffected); dropping the token without cancel() leaves
// the timer scheduled. Main thread only, like the clocks that hand it out.
class ClockToken {
public:
    explicit ClockToken(std::function<void()> onCancel = {}) : onCancel_(std::move(onCancel)) {}
    ClockToken(const ClockToken&) = delete;
    ClockToken& operator=(const ClockToken&) = delete;

    // The first call marks the token cancelled and runs its cancel action once; later calls do nothing.
    void cancel();
    bool isCancelled() const { return cancelled_; }

private:
    std::function<void()> onCancel_;
    bool cancelled_ = false;
};

}  // namespace qbr
