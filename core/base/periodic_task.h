#pragma once

#include "base/clock_span.h"

#include <chrono>
#include <functional>
#include <utility>

namespace qbr {

// Work that one thread does every so often while it waits for something else: a job's beat to
// the server while the same thread waits for the job's provider call. The waiting code asks when
// it is next due, wakes no later than that, and runs it; the schedule runs from construction and
// goes on across every wait it is handed to, so consecutive waits keep one pace.
//
// One thread's alone. What the work throws leaves runIfDue() as thrown, with the next run
// scheduled as if it had succeeded.
class PeriodicTask {
public:
    using Clock = std::chrono::steady_clock;

    PeriodicTask(double intervalSeconds, std::function<void()> work)
        : interval_(clockSpan(intervalSeconds)), work_(std::move(work)), next_(Clock::now() + interval_) {}
    PeriodicTask(const PeriodicTask&) = delete;
    PeriodicTask& operator=(const PeriodicTask&) = delete;

    Clock::time_point due() const { return next_; }
    // Runs the work when it is due, then schedules the next run one interval after this one ends.
    // True when it ran.
    bool runIfDue() {
        if (Clock::now() < next_) return false;
        struct Reschedule {
            PeriodicTask& task;
            ~Reschedule() { task.next_ = Clock::now() + task.interval_; }
        } reschedule{*this};
        work_();
        return true;
    }

private:
    const Clock::duration interval_;
    const std::function<void()> work_;
    Clock::time_point next_;
};

}  // namespace qbr
