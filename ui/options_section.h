#pragma once

#include "model_view.h"

class QCheckBox;
class QComboBox;
class QLabel;

namespace qbr {

// The standing preferences, each written to the settings store the moment it changes: launch at
// login, start automatically, show notifications, and when to keep the machine awake. No apply
// button.
// Drawn from the settings (their changes reach the view through the model). Main thread only.
class OptionsSection : public ModelView {
    Q_OBJECT
public:
    explicit OptionsSection(AppModel& model, QWidget* parent = nullptr);

    void redraw() override;

private:
    QCheckBox* launchAtLogin_;
    QCheckBox* autoStart_;
    QCheckBox* pauseOnBattery_;
    QCheckBox* notifications_;
    QComboBox* keepAwake_;
    QLabel* keepAwakeRefused_;  // shown while no inhibitor can be taken
};

}  // namespace qbr
