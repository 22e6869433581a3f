#pragma once

#include "pause_schedule.h"

#include <QObject>
#include <QString>
#include <QTimeZone>

#include <functional>
#include <memory>
#include <optional>

namespace qbr {

class Clock;
class ClockToken;
class SettingsStore;

// Whether the driver is paused, and until when. Two things pause it: the user's pause ("Pause for
// 1 hour", "until tomorrow", "until resumed"), kept in the settings so that it outlives a restart
// of the application, and — with the pauseOnBattery setting — the computer running on battery.
// The owner holds the driver while paused() and lets it go when it turns false (pausedChanged).
//
// A timed pause ends by itself through one timer to its end. That timer counts like the clock's
// timers do, which a suspend or a change of the system clock can throw off, so the end is read
// again from the clock whenever the timer fires (a timer that fired early is set again for the
// rest) and at every wake (recheck()). "Resume" ends the user's pause, and a battery pause until
// the power source changes again.
//
// Main thread only.
class PauseController : public QObject {
    Q_OBJECT
public:
    using ZoneProvider = std::function<QTimeZone()>;

    // Reads the stored pause; one whose end has passed is cleared. `zone` gives the local time
    // zone for "until tomorrow" and the texts (none: the system's).
    PauseController(std::shared_ptr<SettingsStore> settings, std::shared_ptr<Clock> clock, ZoneProvider zone = {},
                    QObject* parent = nullptr);
    ~PauseController() override;
    PauseController(const PauseController&) = delete;
    PauseController& operator=(const PauseController&) = delete;

    // The user's pauses: each replaces the one before.
    void pauseFor(double seconds);
    void pauseUntilTomorrow();
    void pauseUntilResumed();
    // Ends the user's pause, and a battery pause until the power source changes.
    void resume();

    // The power source, as the battery monitor reports it.
    void setOnBattery(bool onBattery);
    // Reads the end of a timed pause against the clock again (after a wake, say).
    void recheck();

    bool paused() const;
    // The user's pause, none when there is none (a battery pause is not one).
    const std::optional<Pause>& userPause() const { return userPause_; }
    // Paused by the battery alone.
    bool pausedOnBattery() const { return paused() && !userPause_; }
    // What the icon and the status header say: "Paused until 14:30" (see PauseSchedule::untilText),
    // "Paused" until resumed, "Paused on battery"; empty while not paused.
    QString title() const;

signals:
    // After paused() changed.
    void pausedChanged(bool paused);
    // A timed pause reached its end by itself (not a resume).
    void pauseEnded();
    // After any change of what the getters return.
    void changed();

private:
    void setUserPause(std::optional<Pause> pause);
    void schedule();
    // Publishes the state after a change: notifies, and pausedChanged when paused() moved.
    void settle();
    QTimeZone zone() const;

    // Fixed after construction.
    const std::shared_ptr<SettingsStore> settings_;
    const std::shared_ptr<Clock> clock_;
    const ZoneProvider zone_;

    std::optional<Pause> userPause_;
    bool onBattery_ = false;
    bool batteryOverridden_ = false;  // resumed while on battery: runs until the power source changes
    bool lastPaused_ = false;         // paused() as last published
    std::shared_ptr<ClockToken> endToken_;
};

}  // namespace qbr
