#pragma once

#include "text_style.h"

#include <QString>

class QAbstractButton;
class QFrame;
class QLabel;
class QPushButton;
class QWidget;

namespace qbr::PopoverControls {

// The kinds of control the popover is built from, so every section looks alike.

// A text in one of the popover's roles; `wrap` lets it take as many lines as it needs.
QLabel* label(const QString& text, TextStyle::Size size, TextStyle::Tone tone = TextStyle::Tone::primary,
              bool medium = false, bool wrap = false);
// A button that looks like a link (a LinkButton): no frame, the palette's link colour, a pointing
// hand; its title wraps when it is longer than its row.
QAbstractButton* linkButton(const QString& text, TextStyle::Size size = TextStyle::Size::caption, bool medium = false);
// A small framed button.
QPushButton* borderedButton(const QString& text);
// A small button filled with the highlight colour, for the main action of a row.
QPushButton* prominentButton(const QString& text);
// A thin horizontal line between sections.
QFrame* divider();

}  // namespace qbr::PopoverControls
