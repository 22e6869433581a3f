#pragma once

#include "clock.h"
#include "model_view.h"
#include "status_text.h"

#include <QTimer>

#include <functional>
#include <optional>

class QAbstractButton;
class QLabel;

namespace qbr {

class ElidedLabel;
class PauseRow;
class SymbolLabel;

// The popover's first rows: the connection's symbol and headline, the detail line, the latest
// job, the reason a stopped driver gives, the update link or the versions line, and the button of
// the stopped driver's suggested action. Drawn from the model and its supervisor; the texts are
// StatusHeaderText's.
//
// The header keeps one value of its own, `tick`, the "now" of the backoff countdown. It is taken
// when a backoff is entered, so the first second shown is already right however long the header
// has existed; then, only while the supervisor waits out a backoff, a timer fires every second,
// moves `tick` to the current time and redraws, so the retry delay counts down. The timer starts
// with the backoff and stops when it ends, so the header wakes nobody the rest of the time.
//
// Main thread only.
class StatusHeader : public ModelView {
    Q_OBJECT
public:
    using Now = std::function<Date()>;

    // `now` is the clock the supervisor's backoff dates come from.
    StatusHeader(AppModel& model, Now now, QWidget* parent = nullptr);

    void redraw() override;
    // Where the keyboard focus belongs: "Unlock" while the keyring is locked and no unlock is
    // under way, else the stopped driver's suggested action while one is shown, else nothing.
    QWidget* firstFocus() const;
    // What the timer does each second.
    void tickNow();
    // Whether that timer is running (only during a backoff).
    bool ticking() const { return ticker_.isActive(); }

private:
    void runAction();
    void openUpdate();

    const Now now_;
    Date tick_;
    std::optional<Date> tickedFor_;  // the `until` of the backoff that `tick_` was taken in
    QTimer ticker_;
    StatusText::Action shownAction_ = StatusText::Action::none;

    SymbolLabel* symbol_;
    QLabel* headline_;
    QLabel* detail_;
    ElidedLabel* lastJob_;
    QLabel* lastError_;
    QAbstractButton* update_;
    QLabel* versions_;
    QAbstractButton* action_;
    QAbstractButton* unlock_;  // while the keyring is locked
    PauseRow* pauseRow_;
};

}  // namespace qbr
