#include "base/event.h"

#include "base/clock_span.h"

#include <algorithm>
#include <chrono>

namespace qbr {

void Event::set() {
    std::lock_guard<std::mutex> guard(mutex_);
    flag_ = true;
    // Under the lock: no waiter can return, and perhaps destroy the event, before this is done.
    cond_.notify_all();
}

void Event::clearFlag() {
    std::lock_guard<std::mutex> guard(mutex_);
    flag_ = false;
}

bool Event::isSet() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return flag_;
}

bool Event::wait(std::optional<double> timeoutSeconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!timeoutSeconds) {
        cond_.wait(lock, [this] { return flag_; });
        return true;
    }
    const auto deadline = deadlineAfter(*timeoutSeconds);
    cond_.wait_until(lock, deadline, [this] { return flag_; });
    return flag_;
}

}  // namespace qbr
