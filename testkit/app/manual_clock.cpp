/*
 * Simulates time and the timers waiting on it, running their blocks on the thread that calls
 * advance(). after() adds a timer, advance() takes due ones out one by one, and jump() shifts the
 * time and the due times together. Tokens reach the same state weakly.
 */
#include "manual_clock.h"

#include <algorithm>

namespace qbr {

ManualClock::ManualClock(Date start) : shared_(std::make_shared<Shared>()) { shared_->now = start; }

Date ManualClock::now() const { return shared_->now; }

std::shared_ptr<ClockToken> ManualClock::after(double seconds, std::function<void()> block) {
    const std::int64_t id = ++shared_->nextID;
    shared_->pending.push_back(Pending{addSeconds(shared_->now, std::max(seconds, 0.0)), id, std::move(block)});
    std::weak_ptr<Shared> weak = shared_;
    // Cancels by id because positions in the list shift; once the timer has run, nothing matches.
    return std::make_shared<ClockToken>([weak, id] {
        const std::shared_ptr<Shared> shared = weak.lock();
        if (!shared) return;
        std::erase_if(shared->pending, [id](const Pending& p) { return p.id == id; });
    });
}

// With timers due at 3 and 5 and the time at 0, advance(4) runs the first at 3 and ends at 4.
void ManualClock::advance(double seconds) {
    const Date end = std::max(shared_->now, addSeconds(shared_->now, seconds));
    for (;;) {
        // Earliest due first; among equals the first scheduled, which is the first in the list.
        auto next = shared_->pending.end();
        for (auto it = shared_->pending.begin(); it != shared_->pending.end(); ++it) {
            if (it->at <= end && (next == shared_->pending.end() || it->at < next->at)) next = it;
        }
        if (next == shared_->pending.end()) break;
        // Taken out before its block runs, since the block may schedule or cancel timers and so
        // invalidate `next`.
        Pending due = std::move(*next);
        shared_->pending.erase(next);
        shared_->now = std::max(shared_->now, due.at);
        due.block();
    }
    shared_->now = end;
}

void ManualClock::jump(double seconds) {
    shared_->now = addSeconds(shared_->now, seconds);
    for (Pending& pending : shared_->pending) pending.at = addSeconds(pending.at, seconds);
}

std::size_t ManualClock::pendingCount() const { return shared_->pending.size(); }

}  // namespace qbr
