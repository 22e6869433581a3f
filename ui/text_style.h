#pragma once

#include <QColor>

class QPalette;
class QWidget;

namespace qbr::TextStyle {

// The text roles the popover uses, mapped onto the desktop's font and palette: sizes relative to
// the application font, and secondary and tertiary text as the window text faded towards the
// window background.

enum class Size {
    body,
    subheadline,  // section titles and the headline: the body size, medium weight
    caption,      // most rows: a point smaller
    caption2,     // notes: a point and a half smaller
    title3,       // the pairing code: five points larger
};
enum class Tone { primary, secondary, tertiary };

// Sets the font of `widget` for `size` (a heavier weight when `medium` is asked: semibold, or
// bold in a font without a semibold face) and its text colour for `tone`.
void apply(QWidget* widget, Size size, Tone tone = Tone::primary, bool medium = false);

QColor color(const QPalette& palette, Tone tone);

// The tints of the status symbols, readable on a light and a dark window alike.
QColor grey();
QColor blue();
QColor green();
QColor orange();
QColor red();

}  // namespace qbr::TextStyle
