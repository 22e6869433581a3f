/*
 * Merges the user's pause and the battery state into one paused() answer and announces its
 * changes. A change of the user's pause is written to the settings, then schedule() replaces the
 * end timer, then settle() emits, so slots see the stored text, the timer and the getters in
 * agreement. The timer leads back into recheck(), which either ends the pause or arms the timer
 * for the rest.
 */
#include "pause_controller.h"

#include "app_log.h"
#include "clock.h"
#include "clock_token.h"
#include "main_thread.h"
#include "settings_store.h"

#include <QPointer>

namespace qbr {

PauseController::PauseController(std::shared_ptr<SettingsStore> settings, std::shared_ptr<Clock> clock,
                                 ZoneProvider zone, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), clock_(std::move(clock)), zone_(std::move(zone)) {
    requireMainThread("PauseController");
    userPause_ = PauseSchedule::fromStored(settings_->pausedUntil());
    // An end equal to the current time counts as passed, as in recheck(); a pause without an end
    // is kept.
    if (userPause_ && userPause_->until && *userPause_->until <= clock_->now()) {
        // It ended while the application was not running.
        userPause_.reset();
        settings_->setPausedUntil({});
    } else if (!userPause_ && !settings_->pausedUntil().isEmpty()) {
        AppLog::notice(AppLog::supervisor(), QStringLiteral("[Pause] unreadable pausedUntil %1 — not paused")
                                               .arg(settings_->pausedUntil()));
        settings_->setPausedUntil({});
    }
    // Taken from the restored state, so the first settle() does not report a pause that was
    // already there. The constructor emits nothing; the owner has to read paused() itself.
    lastPaused_ = paused();
    schedule();
    QObject::connect(settings_.get(), &SettingsStore::pauseOnBatteryChanged, this, [this] { settle(); });
}

PauseController::~PauseController() {
    if (endToken_) endToken_->cancel();
}

QTimeZone PauseController::zone() const { return zone_ ? zone_() : QTimeZone::systemTimeZone(); }

void PauseController::pauseFor(double seconds) { setUserPause(Pause{addSeconds(clock_->now(), seconds)}); }

void PauseController::pauseUntilTomorrow() {
    setUserPause(Pause{PauseSchedule::tomorrowMorning(clock_->now(), zone())});
}

void PauseController::pauseUntilResumed() { setUserPause(Pause{}); }

void PauseController::resume() {
    requireMainThread("PauseController::resume");
    // Must come before setUserPause(), whose settle() would otherwise still find the battery
    // pausing and not emit pausedChanged(false).
    if (onBattery_ && settings_->pauseOnBattery()) batteryOverridden_ = true;
    setUserPause(std::nullopt);
}

void PauseController::setUserPause(std::optional<Pause> pause) {
    requireMainThread("PauseController");
    userPause_ = std::move(pause);
    settings_->setPausedUntil(PauseSchedule::stored(userPause_));
    AppLog::info(AppLog::supervisor(), userPause_ ? QStringLiteral("[Pause] paused — %1").arg(title())
                                                : QStringLiteral("[Pause] resumed"));
    schedule();
    settle();
}

void PauseController::setOnBattery(bool onBattery) {
    requireMainThread("PauseController::setOnBattery");
    // A repeated report must not get past here, or it would clear the override and undo the user's
    // resume.
    if (onBattery == onBattery_) return;
    onBattery_ = onBattery;
    batteryOverridden_ = false;
    AppLog::info(AppLog::supervisor(), onBattery ? QStringLiteral("[Pause] on battery") : QStringLiteral("[Pause] on mains power"));
    settle();
}

void PauseController::recheck() {
    if (!userPause_ || !userPause_->until) return;
    if (clock_->now() < *userPause_->until) {
        schedule();
        return;
    }
    AppLog::info(AppLog::supervisor(), QStringLiteral("[Pause] the timed pause ended"));
    userPause_.reset();
    settings_->setPausedUntil({});
    schedule();
    settle();
    // Comes last, after the state is settled; paused() can still be true here when the battery
    // also pauses.
    emit pauseEnded();
}

void PauseController::schedule() {
    // Without this, the timer of a replaced pause would still fire.
    if (endToken_) endToken_->cancel();
    endToken_.reset();
    if (!userPause_ || !userPause_->until) return;
    endToken_ = clock_->after(secondsBetween(clock_->now(), *userPause_->until),
                              [self = QPointer<PauseController>(this)] {
                                  if (self) self->recheck();
                              });
}

bool PauseController::paused() const {
    return userPause_.has_value() || (settings_->pauseOnBattery() && onBattery_ && !batteryOverridden_);
}

QString PauseController::title() const {
    if (userPause_ && userPause_->until) {
        return QStringLiteral("Paused until ") + PauseSchedule::untilText(*userPause_->until, clock_->now(), zone());
    }
    if (userPause_) return QStringLiteral("Paused");
    if (paused()) return QStringLiteral("Paused on battery");
    return {};
}

void PauseController::settle() {
    const bool now = paused();
    // Sent even when paused() stays the same, because title() may differ: going from one hour to
    // until resumed changes only the text.
    emit changed();
    if (now == lastPaused_) return;
    // Updated before the signal, so a slot that calls back into the controller compares with the
    // new value.
    lastPaused_ = now;
    emit pausedChanged(now);
}

}  // namespace qbr
