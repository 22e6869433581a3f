#pragma once

#include <functional>

namespace qbr {

// One connection check in flight, as ConnectFlow::dryRun() and connect() hand it out. abandon()
// makes it as if it had never been asked for: the engine is told to stop, and whatever it answers
// later is dropped — nothing is saved and the completion never runs. A check that has already
// completed is not changed by it.
//
// Main thread only.
class ConnectCheck {
public:
    explicit ConnectCheck(std::function<void()> stopEngine = {}) : stopEngine_(std::move(stopEngine)) {}
    ConnectCheck(const ConnectCheck&) = delete;
    ConnectCheck& operator=(const ConnectCheck&) = delete;

    void abandon() {
        if (abandoned_) return;
        abandoned_ = true;
        if (stopEngine_) stopEngine_();
    }
    bool abandoned() const { return abandoned_; }

private:
    const std::function<void()> stopEngine_;
    bool abandoned_ = false;
};

}  // namespace qbr
