#pragma once

#include <QTimer>
#include <QWidget>

namespace qbr {

// A small turning arc that says "working on it" while it is shown; it turns only while visible,
// so a hidden one costs no timer wake-ups. Its accessible name says what is going on.
class BusyIndicator : public QWidget {
    Q_OBJECT
public:
    explicit BusyIndicator(int pixels, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    // Where the arc starts, in degrees; it moves on with every step of the animation.
    int angle() const { return angle_; }
    // One step of the animation, what the timer does.
    void step();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    const int pixels_;
    int angle_ = 90;
    QTimer timer_;
};

}  // namespace qbr
