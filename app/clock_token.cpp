#include "clock_token.h"

namespace qbr {

void ClockToken::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    // Dropped before it runs, so an action that reaches back into this token finds it spent.
    std::function<void()> action = std::move(onCancel_);
    onCancel_ = nullptr;
    if (action) action();
}

}  // namespace qbr
