/*
 * Turns the mode and the driver's running and busy flags into holding or releasing one power
 * assertion. setMode() and update() store their input and then call evaluate(), which decides
 * afresh from the stored values. Releasing is immediate except when a job ends under a running
 * driver; then a clock timer does it after releaseDebounce_.
 */
#include "keep_awake_controller.h"

#include "app_log.h"
#include "clock.h"
#include "clock_token.h"
#include "power_assertion.h"

#include <QPointer>

namespace qbr {

KeepAwakeController::KeepAwakeController(KeepAwakeMode mode, std::shared_ptr<PowerAssertion> assertion,
                                         std::shared_ptr<Clock> clock, double releaseDebounce, QObject* parent)
    : QObject(parent),
      assertion_(std::move(assertion)),
      clock_(std::move(clock)),
      releaseDebounce_(releaseDebounce),
      mode_(mode) {}

KeepAwakeController::~KeepAwakeController() { cancelPendingRelease(); }

void KeepAwakeController::setMode(KeepAwakeMode mode) {
    if (mode == mode_) return;
    mode_ = mode;
    AppLog::info(AppLog::keepAwake(),
                 QStringLiteral("[KeepAwake] mode → %1").arg(QString::fromUtf8(rawValue(mode).data(), rawValue(mode).size())));
    evaluate();
}

void KeepAwakeController::update(bool driverRunning, bool busy) {
    driverRunning_ = driverRunning;
    busy_ = busy;
    evaluate();
}

void KeepAwakeController::terminate() {
    cancelPendingRelease();
    assertion_->release();
}

void KeepAwakeController::setRefused(bool value) {
    if (value == refused_) return;
    refused_ = value;
    emit refusedChanged();
}

void KeepAwakeController::cancelPendingRelease() {
    if (!releaseToken_) return;
    releaseToken_->cancel();
    releaseToken_.reset();
}

void KeepAwakeController::evaluate() {
    const bool always = mode_ == KeepAwakeMode::always;
    const bool wanted = always ? driverRunning_ : driverRunning_ && busy_;

    if (wanted) {
        cancelPendingRelease();
        assertion_->hold(always ? QStringLiteral("QBR Driver is running") : QStringLiteral("QBR Driver is running a job"));
        // A refusal is detected by reading isHeld() back after hold(), so each evaluation that
        // wants the assertion tries again.
        setRefused(!assertion_->isHeld());
        return;
    }
    setRefused(false);
    if (!assertion_->isHeld()) return;

    // In always mode this point is reached only with the driver stopped, so there is no next job
    // to wait for.
    if (!always && driverRunning_) {
        // A job has just ended while the driver keeps running: keep the machine awake a little
        // longer, so the next job of a burst finds the assertion still held.
        if (releaseToken_) return;
        // A pending timer is kept, not extended: with a debounce of 30, a job ending at 0 and
        // another idle update at 10 still release at 30, while a job starting at 20 cancels it.
        QPointer<KeepAwakeController> self(this);
        releaseToken_ = clock_->after(releaseDebounce_, [self] {
            if (!self) return;
            self->releaseToken_.reset();
            if (!(self->driverRunning_ && self->busy_)) self->assertion_->release();
        });
        return;
    }
    cancelPendingRelease();
    assertion_->release();
}

}  // namespace qbr
