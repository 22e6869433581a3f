#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace qbr::shots {

// Every way a laid-out widget tree fails to show its text, one line per fault naming the widget:
// a label, button, check box, pop-up or field smaller than its text or its minimum needs (font
// metrics for texts, the style's content rectangle for buttons), a wrapped text taller than its
// widget, an elided text without the whole value in its tooltip, a widget reaching outside its
// parent, and two visible siblings that overlap. What a scroll area holds is checked whole, as
// scrolled into view, and must not need to scroll sideways. It walks the widgets that stand in layouts;
// the inner parts of a control (a field's buttons, a pop-up's list) are the control's own affair.
QStringList layoutFaults(const QWidget& root);

}  // namespace qbr::shots
