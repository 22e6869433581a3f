#include "text_style.h"

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QWidget>

#include <algorithm>
#include <cmath>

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
        const QColor shown = color(palette, tone);
        palette.setColor(QPalette::WindowText, shown);
        palette.setColor(QPalette::Text, shown);
        widget->setPalette(palette);
    }
}

namespace {

double luminance(const QColor& colour) {
    const auto channel = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

// Enabled text, disabled text and control outlines, by the WCAG 2 AA measures.
constexpr double textContrast = 4.5;
constexpr double dimContrast = 3.0;

}  // namespace

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor fadedTowards(const QColor& from, const QColor& towards, double share, double least) {
    // Keep a margin over the least ratio so that rounding to 8-bit channels never falls under it.
    for (double kept = share; kept < 1; kept += 0.01) {
        const QColor faded = mix(from, towards, kept);
        if (contrast(faded, towards) >= least + 0.05) return faded;
    }
    return from;
}

QColor color(const QPalette& palette, Tone tone) {
    const QColor text = palette.color(QPalette::WindowText);
    const QColor window = palette.color(QPalette::Window);
    switch (tone) {
    case Tone::primary: return text;
    case Tone::secondary: return fadedTowards(text, window, 0.6, textContrast + 1);
    case Tone::tertiary: return fadedTowards(text, window, 0.4, textContrast);
    }
    return text;
}

QPalette readable(const QPalette& palette) {
    QPalette out = palette;
    const QColor text = palette.color(QPalette::Active, QPalette::WindowText);
    // Against the lightest (or darkest) of the backgrounds a disabled text can stand on.
    // Styles draw a button's face as a gradient that reaches well past its palette colour (Fusion's
    // by about two fifths on a dark palette), so that lighter face counts too.
    QColor hardest = palette.color(QPalette::Window);
    const QColor button = palette.color(QPalette::Disabled, QPalette::Button);
    for (const QColor& ground : {palette.color(QPalette::Disabled, QPalette::Base), button, button.lighter(140)}) {
        if (contrast(text, ground) < contrast(text, hardest)) hardest = ground;
    }
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        const QColor shown = palette.color(QPalette::Disabled, role);
        if (contrast(shown, hardest) < dimContrast + 0.05) {
            out.setColor(QPalette::Disabled, role, fadedTowards(text, hardest, 0.45, dimContrast));
        }
    }
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        const QColor base = palette.color(group, QPalette::Base);
        // A placeholder often carries alpha; what counts is what it looks like on the field.
        const QColor placeholder = palette.color(group, QPalette::PlaceholderText);
        const QColor onBase = mix(placeholder, base, placeholder.alphaF());
        if (contrast(onBase, base) < textContrast + 0.05) {
            out.setColor(group, QPalette::PlaceholderText,
                         fadedTowards(palette.color(group, QPalette::Text), base, 0.55, textContrast));
        }
    }
    return out;
}

QColor outline(const QPalette& palette) {
    return fadedTowards(palette.color(QPalette::WindowText), palette.color(QPalette::Window), 0.3, dimContrast);
}

QColor grey() { return QColor(0x8e, 0x8e, 0x93); }
QColor blue() { return QColor(0x1e, 0x7c, 0xf2); }
QColor green() { return QColor(0x2d, 0xb5, 0x4c); }
QColor orange() { return QColor(0xf0, 0x8c, 0x00); }
QColor red() { return QColor(0xe5, 0x3b, 0x30); }

}  // namespace qbr::TextStyle
