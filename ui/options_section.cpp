/*
 * Builds the options controls and keeps them in step with the settings store in both directions. A
 * user's change goes straight to a setter of the store, and redraw() copies the stored values back
 * into the controls with their signals blocked, so that showing a value does not write it again.
 * The keep-awake choice is carried by position: an item's index in the pop-up is its index in
 * allKeepAwakeModes.
 */
#include "options_section.h"

#include "app_model.h"
#include "flow_row.h"
#include "keep_awake_controller.h"
#include "keep_awake_mode.h"
#include "popover_controls.h"
#include "settings_store.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QVBoxLayout>

namespace qbr {

namespace {

using TextStyle::Size;
using TextStyle::Tone;

// The switch has no default, so a compiler that warns about unhandled enum values can point out a
// new mode. The return after it serves values outside the cases and gives an empty title.
QString label(KeepAwakeMode mode) {
    switch (mode) {
    case KeepAwakeMode::always: return QStringLiteral("While the driver runs");
    case KeepAwakeMode::whileJobRuns: return QStringLiteral("Only while a job runs");
    }
    return {};
}

const QString keepAwakeRefusedText = QStringLiteral(
    "The desktop would not keep this computer awake (neither the portal nor logind took an inhibitor) — it may sleep while the driver works.");

}  // namespace

OptionsSection::OptionsSection(AppModel& model, QWidget* parent) : ModelView(model, parent) {
    launchAtLogin_ = new QCheckBox(QStringLiteral("Launch at login"));
    launchAtLogin_->setObjectName("launchAtLogin");
    autoStart_ = new QCheckBox(QStringLiteral("Start automatically"));
    autoStart_->setObjectName("autoStart");
    pauseOnBattery_ = new QCheckBox(QStringLiteral("Pause on battery"));
    pauseOnBattery_->setObjectName("pauseOnBattery");
    TextStyle::apply(launchAtLogin_, Size::caption);
    TextStyle::apply(autoStart_, Size::caption);
    TextStyle::apply(pauseOnBattery_, Size::caption);
    notifications_ = new QCheckBox(QStringLiteral("Show notifications"));
    notifications_->setObjectName("notifications");
    TextStyle::apply(notifications_, Size::caption);
    keepAwake_ = new QComboBox;
    keepAwake_->setObjectName("keepAwakeMode");
    keepAwake_->setAccessibleName(QStringLiteral("Keep computer awake"));
    TextStyle::apply(keepAwake_, Size::caption);
    keepAwake_->setMaximumWidth(170);
    // Items are added in array order, which both the index handler and redraw() rely on; sorting
    // or inserting an item would make them pick the wrong mode. The first item added to an empty
    // pop-up also makes it current and emits currentIndexChanged. The handler is connected further
    // down, so filling the list does not overwrite the stored mode.
    for (KeepAwakeMode mode : allKeepAwakeModes) {
        // The raw value is stored as the item's data, with its length passed explicitly so that no
        // terminating zero is needed. The code here selects by index and does not read this data.
        keepAwake_->addItem(label(mode), QString::fromUtf8(rawValue(mode).data(), qsizetype(rawValue(mode).size())));
    }

    // The choice sits at the row's end, or under its label when both do not fit on one line.
    auto* awakeRow = new FlowRow(6);
    awakeRow->setLastItemRight(true);
    auto* awakeLabel = PopoverControls::label(QStringLiteral("Keep computer awake"), Size::caption);
    // A screen reader names a pop-up by its choice and says what it is for from its label.
    awakeLabel->setBuddy(keepAwake_);
    awakeRow->addWidget(awakeLabel);
    awakeRow->addWidget(keepAwake_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(PopoverControls::label(QStringLiteral("Options"), Size::subheadline, Tone::primary, true));
    layout->addWidget(launchAtLogin_);
    layout->addWidget(autoStart_);
    layout->addWidget(pauseOnBattery_);
    layout->addWidget(notifications_);
    layout->addLayout(awakeRow);
    layout->addWidget(PopoverControls::label(QStringLiteral("Idle sleep only — the display still sleeps (suspend inhibitor)."),
                                             Size::caption2, Tone::secondary, false, true));
    keepAwakeRefused_ = PopoverControls::label(keepAwakeRefusedText, Size::caption2, Tone::primary, false, true);
    keepAwakeRefused_->setObjectName("keepAwakeRefused");
    // The label's own palette is copied and only its text colour changed, so its other colours
    // stay as they were.
    QPalette warning = keepAwakeRefused_->palette();
    warning.setColor(QPalette::WindowText, TextStyle::orange());
    keepAwakeRefused_->setPalette(warning);
    layout->addWidget(keepAwakeRefused_);

    // toggled also fires when code changes the check mark, not just on a click, which is why
    // redraw() has to block it.
    connect(launchAtLogin_, &QCheckBox::toggled, this, [this](bool on) { this->model().settings().setLaunchAtLogin(on); });
    connect(autoStart_, &QCheckBox::toggled, this, [this](bool on) { this->model().settings().setAutoStart(on); });
    connect(pauseOnBattery_, &QCheckBox::toggled, this,
            [this](bool on) { this->model().settings().setPauseOnBattery(on); });
    connect(notifications_, &QCheckBox::toggled, this,
            [this](bool on) { this->model().settings().setNotifications(on); });
    // A pop-up reports index -1 when nothing is selected. The range check drops that before the
    // cast to an unsigned index, where -1 would become a huge number.
    connect(keepAwake_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index >= 0 && index < int(allKeepAwakeModes.size())) {
            this->model().settings().setKeepAwakeMode(allKeepAwakeModes[std::size_t(index)]);
        }
    });
    // Comes after the controls exist and have parents: it fills in the stored values and sets
    // whether the warning is visible.
    redraw();
}

void OptionsSection::redraw() {
    const SettingsStore& settings = model().settings();
    // Showing the stored values is not a change by the user.
    const QSignalBlocker quietLogin(launchAtLogin_);
    // One blocker for each control that writes a setting. They last until the end of the function
    // and then restore the earlier signal state, so a control added here needs its own.
    const QSignalBlocker quietStart(autoStart_);
    const QSignalBlocker quietBattery(pauseOnBattery_);
    const QSignalBlocker quietNotifications(notifications_);
    const QSignalBlocker quietAwake(keepAwake_);
    launchAtLogin_->setChecked(settings.launchAtLogin());
    autoStart_->setChecked(settings.autoStart());
    pauseOnBattery_->setChecked(settings.pauseOnBattery());
    notifications_->setChecked(settings.notifications());
    // If the stored mode matches no entry, the pop-up keeps its current choice.
    for (std::size_t i = 0; i < allKeepAwakeModes.size(); ++i) {
        if (allKeepAwakeModes[i] == settings.keepAwakeMode()) keepAwake_->setCurrentIndex(int(i));
    }
    // Read from the controller and not from the settings: it tells whether keeping awake was
    // refused, whichever mode is chosen. While hidden, the label takes no room in the layout.
    keepAwakeRefused_->setVisible(model().keepAwake().refused());
}

}  // namespace qbr
