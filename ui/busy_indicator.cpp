/*
 * Draws a three-quarter ring whose start angle a timer moves on. Showing the widget starts the
 * timer and hiding it stops it, while each step changes the angle and asks for a repaint.
 */
#include "busy_indicator.h"

#include "accessible_roles.h"
#include "text_style.h"

#include <QPainter>

namespace qbr {

namespace {

constexpr int stepDegrees = 30;
constexpr int stepMilliseconds = 80;

}  // namespace

BusyIndicator::BusyIndicator(int pixels, QWidget* parent) : QWidget(parent), pixels_(pixels) {
    AccessibleRoles::install();
    setFixedSize(pixels, pixels);
    setAccessibleName(QStringLiteral("Checking…"));
    connect(&timer_, &QTimer::timeout, this, &BusyIndicator::step);
}

QSize BusyIndicator::sizeHint() const { return {pixels_, pixels_}; }

void BusyIndicator::step() {
    // Adding 360 keeps the angle from going negative: 0 becomes 330. Qt counts angles
    // counter-clockwise, so the falling angle turns the arc clockwise.
    angle_ = (angle_ - stepDegrees + 360) % 360;
    update();
}

void BusyIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal pen = std::max(1.5, pixels_ / 7.0);
    // The pen straddles its path, so half its width is taken off each side to keep the stroke
    // inside the widget.
    const QRectF ring = QRectF(rect()).adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2);
    painter.setPen(QPen(TextStyle::color(palette(), TextStyle::Tone::secondary), pen, Qt::SolidLine, Qt::RoundCap));
    // drawArc() takes sixteenths of a degree.
    painter.drawArc(ring, angle_ * 16, 270 * 16);
}

void BusyIndicator::showEvent(QShowEvent* event) {
    timer_.start(stepMilliseconds);
    QWidget::showEvent(event);
}

void BusyIndicator::hideEvent(QHideEvent* event) {
    timer_.stop();
    QWidget::hideEvent(event);
}

}  // namespace qbr
