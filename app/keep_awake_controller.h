#pragma once

#include "keep_awake_mode.h"

#include <QObject>

#include <memory>

namespace qbr {

class Clock;
class ClockToken;
class PowerAssertion;

// Holds the machine awake while the driver runs (mode always) or while a job runs (mode
// whileJobRuns). In whileJobRuns the assertion outlives the end of a job by `releaseDebounce`
// seconds, so a burst of jobs keeps one assertion; the driver stopping always releases at once.
// At most one assertion and at most one pending release at any time. Main thread only.
class KeepAwakeController : public QObject {
    Q_OBJECT
public:
    KeepAwakeController(KeepAwakeMode mode, std::shared_ptr<PowerAssertion> assertion,
                        std::shared_ptr<Clock> clock, double releaseDebounce, QObject* parent = nullptr);
    ~KeepAwakeController() override;

    KeepAwakeMode mode() const { return mode_; }
    void setMode(KeepAwakeMode mode);
    // driverRunning: the supervisor is starting or running; busy: some lane runs a job.
    void update(bool driverRunning, bool busy);
    // At termination: drop a pending release and release at once, without evaluating.
    void terminate();

    PowerAssertion& assertion() const { return *assertion_; }
    // The assertion is wanted and the system would not grant it (the next evaluation that wants
    // it tries again), so the computer may sleep while the driver works.
    bool refused() const { return refused_; }

signals:
    // After refused() changed.
    void refusedChanged();

private:
    void setRefused(bool value);
    void evaluate();
    void cancelPendingRelease();

    // Fixed after construction.
    const std::shared_ptr<PowerAssertion> assertion_;
    const std::shared_ptr<Clock> clock_;
    const double releaseDebounce_;

    std::shared_ptr<ClockToken> releaseToken_;
    KeepAwakeMode mode_;
    bool driverRunning_ = false;
    bool busy_ = false;
    bool refused_ = false;
};

}  // namespace qbr
