#include "text_style.h"

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QWidget>

namespace qbr::TextStyle {

namespace {

double pointDelta(Size size) {
    switch (size) {
    case Size::body: return 0;
    case Size::subheadline: return 0;
    case Size::caption: return -1;
    case Size::caption2: return -1.5;
    case Size::title3: return 5;
    }
    return 0;
}

QColor mix(const QColor& a, const QColor& b, double share) {
    return QColor::fromRgbF(float(a.redF() * share + b.redF() * (1 - share)),
                            float(a.greenF() * share + b.greenF() * (1 - share)),
                            float(a.blueF() * share + b.blueF() * (1 - share)));
}

}  // namespace

void apply(QWidget* widget, Size size, Tone tone, bool medium) {
    QFont font = QApplication::font();
    const double base = font.pointSizeF() > 0 ? font.pointSizeF() : 10;
    font.setPointSizeF(std::max(6.0, base + pointDelta(size)));
    // Many desktop fonts (DejaVu Sans among them) have no medium face, and a medium weight then
    // falls back to the regular one, leaving headings indistinguishable from the rows under them;
    // a semibold weight is drawn semibold where the font has one and bold otherwise.
    if (medium) font.setWeight(QFont::DemiBold);
    if (size == Size::subheadline && !medium) font.setWeight(QFont::Normal);
    widget->setFont(font);
    if (tone != Tone::primary) {
        QPalette palette = widget->palette();
        palette.setColor(QPalette::WindowText, color(palette, tone));
        palette.setColor(QPalette::Text, color(palette, tone));
        widget->setPalette(palette);
    }
}

QColor color(const QPalette& palette, Tone tone) {
    const QColor text = palette.color(QPalette::WindowText);
    const QColor window = palette.color(QPalette::Window);
    switch (tone) {
    case Tone::primary: return text;
    case Tone::secondary: return mix(text, window, 0.6);
    case Tone::tertiary: return mix(text, window, 0.4);
    }
    return text;
}

QColor grey() { return QColor(0x8e, 0x8e, 0x93); }
QColor blue() { return QColor(0x1e, 0x7c, 0xf2); }
QColor green() { return QColor(0x2d, 0xb5, 0x4c); }
QColor orange() { return QColor(0xf0, 0x8c, 0x00); }
QColor red() { return QColor(0xe5, 0x3b, 0x30); }

}  // namespace qbr::TextStyle
