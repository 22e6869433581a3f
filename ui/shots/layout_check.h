#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace qbr::shots {

// Every way a laid-out widget tree fails to show its text, one line per fault naming the widget:
// a label, button, check box, pop-up or field smaller than its text or its minimum needs (font
// metrics for texts, the style's content rectangle for buttons), a wrapped text taller than its
// widget, an elided text without the whole value in its tooltip, a widget reaching outside its
// parent, two visible siblings that overlap, a field's placeholder cut at its end, text with less
// contrast than 4.5:1 (3:1 when disabled) on what it is drawn on, and a field, check box, pop-up
// or framed button whose outline has less than 3:1 against the window — both measured on the
// widget as it is drawn. What a scroll area holds is checked whole, as
// scrolled into view, and must not need to scroll sideways. It walks the widgets that stand in layouts;
// the inner parts of a control (a field's buttons, a pop-up's list) are the control's own affair.
QStringList layoutFaults(const QWidget& root);

}  // namespace qbr::shots
