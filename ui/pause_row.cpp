/*
 * Builds one wrapping row holding the widgets of both states, and shows either the pause choices
 * or Resume. The widgets are created once, in the constructor. A click only calls the
 * PauseController; the row itself changes when redraw() next runs and reads the state back from
 * the model.
 */
#include "pause_row.h"

#include "app_model.h"
#include "flow_row.h"
#include "pause_controller.h"
#include "popover_controls.h"

#include <QAbstractButton>
#include <QLabel>

namespace qbr {

PauseRow::PauseRow(AppModel& model, QWidget* parent) : ModelView(model, parent) {
    setObjectName("pauseRow");
    using Size = TextStyle::Size;
    title_ = PopoverControls::label(QStringLiteral("Pause:"), Size::caption, TextStyle::Tone::secondary);
    const auto choice = [](const QString& text, const QString& spoken, const char* name) {
        QAbstractButton* button = PopoverControls::linkButton(text, Size::caption);
        button->setAccessibleName(spoken);
        button->setObjectName(name);
        return button;
    };
    hour_ = choice(QStringLiteral("1 hour"), QStringLiteral("Pause for 1 hour"), "pauseHour");
    tomorrow_ = choice(QStringLiteral("until tomorrow"), QStringLiteral("Pause until tomorrow"), "pauseTomorrow");
    indefinitely_ = choice(QStringLiteral("until resumed"), QStringLiteral("Pause until resumed"), "pauseUntilResumed");
    resume_ = choice(QStringLiteral("Resume"), QStringLiteral("Resume"), "resume");

    // Dots between the choices keep them apart when the row wraps: without them "1 hour" and
    // "until tomorrow" side by side read as one phrase.
    const auto dot = [] { return PopoverControls::label(QStringLiteral("·"), Size::caption, TextStyle::Tone::primary); };
    dots_ = {dot(), dot()};

    auto* row = new FlowRow(6, this);
    row->setContentsMargins(0, 0, 0, 0);
    // This is the order on screen. redraw() has its own list of the same widgets without resume_,
    // so a new choice has to be added to both.
    for (QWidget* item :
         std::initializer_list<QWidget*>{title_, hour_, dots_[0], tomorrow_, dots_[1], indefinitely_, resume_}) {
        row->addWidget(item);
    }

    // The click handlers keep this reference, so the controller has to outlive the row.
    PauseController& pause = model.pause();
    connect(hour_, &QAbstractButton::clicked, this, [&pause] { pause.pauseFor(PauseSchedule::oneHour); });
    connect(tomorrow_, &QAbstractButton::clicked, this, [&pause] { pause.pauseUntilTomorrow(); });
    connect(indefinitely_, &QAbstractButton::clicked, this, [&pause] { pause.pauseUntilResumed(); });
    connect(resume_, &QAbstractButton::clicked, this, [&pause] { pause.resume(); });
    // Comes last because it touches every widget made above.
    redraw();
}

void PauseRow::redraw() {
    const AppModel& m = model();
    const bool paused = m.pause().paused();
    // A paused driver keeps the row visible even when the app is not configured, so Resume stays
    // within reach.
    setVisible(m.isConfigured() || paused);
    for (QWidget* item : std::initializer_list<QWidget*>{title_, hour_, dots_[0], tomorrow_, dots_[1], indefinitely_}) {
        item->setVisible(!paused);
    }
    resume_->setVisible(paused);
}

}  // namespace qbr
