#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

namespace qbr {

// A one-shot flag that threads wait on: once set it stays set, and every waiter, present or to
// come, sees it. Set it any number of times from any thread. Nothing clears it; a flag that must
// be cleared again is a ResettableEvent.
// Thread-safe. set() wakes the waiters while it still holds the lock, so a waiter that has seen
// the flag may destroy the event at once. Waits use the monotonic clock, so a wall-clock jump
// never shortens or stretches them.
class Event {
public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    bool isSet() const;
    // True when the flag was set before the timeout ran out. No timeout waits for ever;
    // a negative timeout behaves like zero.
    bool wait(std::optional<double> timeoutSeconds = std::nullopt);

protected:
    void clearFlag();

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    bool flag_ = false;  // guarded by mutex_
};

// A flag that says "something changed, look again": set by whoever changed it, cleared by the
// one thread that looks (the serve loop's slot-free signal). Not an Event, so that nobody holding
// one of those can reset it. Thread-safe, with the same lifetime rule as Event.
class ResettableEvent : private Event {
public:
    using Event::isSet;
    using Event::set;
    using Event::wait;
    void clear() { clearFlag(); }
};

}  // namespace qbr
