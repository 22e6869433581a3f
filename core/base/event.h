#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

namespace qbr {

// A one-shot flag that threads wait on. Set it any number of times from any thread; every waiter
// wakes. Only clear() resets it, which the serve loop uses for its slot-free signal.
// Thread-safe. Waits use the monotonic clock, so a wall-clock jump never shortens or stretches them.
class Event {
public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void clear();
    bool isSet() const;
    // True when the flag was set before the timeout ran out. No timeout waits for ever;
    // a negative timeout behaves like zero.
    bool wait(std::optional<double> timeoutSeconds = std::nullopt);

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    bool flag_ = false;  // guarded by mutex_
};

}  // namespace qbr
