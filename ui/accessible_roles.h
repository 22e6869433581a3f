#pragma once

#include <QAccessible>

class QWidget;

namespace qbr::AccessibleRoles {

// Gives a widget of the popover's own kinds the role a screen reader should announce it by
// (the status header a status region, the busy indicator an animation), which a plain QWidget
// does not have. Called by those widgets' constructors; only the first call does anything.
void install();

// A spoken form of a code: its characters one by one ("K 7 P Q, 2 M X 4" for "K7PQ-2MX4"), so a
// screen reader spells it instead of reading it as a word.
QString spelled(const QString& code);

}  // namespace qbr::AccessibleRoles
