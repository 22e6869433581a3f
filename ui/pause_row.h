#pragma once

#include "model_view.h"

#include <array>

class QAbstractButton;
class QLabel;

namespace qbr {

// The status header's pause controls: "Pause:" and its three choices ("1 hour", "until tomorrow",
// "until resumed", read out as "Pause for 1 hour" and so on) while the driver may run, "Resume"
// while it is paused. Hidden until the app is set up. Main thread only.
class PauseRow : public ModelView {
    Q_OBJECT
public:
    explicit PauseRow(AppModel& model, QWidget* parent = nullptr);
    void redraw() override;

private:
    QLabel* title_;
    QAbstractButton* hour_;
    QAbstractButton* tomorrow_;
    QAbstractButton* indefinitely_;
    QAbstractButton* resume_;
    std::array<QLabel*, 2> dots_;
};

}  // namespace qbr
