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

// The colour of `tone` on the palette's window: secondary and tertiary text fade towards the
// window, but never below 4.5:1 against it (secondary stays darker than tertiary where there is
// room for both).
QColor color(const QPalette& palette, Tone tone);

// The contrast ratio of two colours as WCAG 2 defines it, from 1 (equal) to 21 (black on white).
double contrast(const QColor& a, const QColor& b);
// `from` moved towards `towards` no further than keeps `least` contrast with `towards`; `from`
// itself when even it has less.
QColor fadedTowards(const QColor& from, const QColor& towards, double share, double least);

// The palette the popover draws with: the desktop's, with disabled texts readable (3:1 on the
// window, the field and the button) and the placeholder as readable as text (4.5:1 on the field).
QPalette readable(const QPalette& palette);
// The colour of a control's outline (a field, a check box, a button), 3:1 against the window.
QColor outline(const QPalette& palette);

// The tints of the status symbols, readable on a light and a dark window alike.
QColor grey();
QColor blue();
QColor green();
QColor orange();
QColor red();

}  // namespace qbr::TextStyle
