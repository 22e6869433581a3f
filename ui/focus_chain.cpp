/*
 * Walks nested layouts depth first, two mutually recursive overloads appending to one shared list,
 * then chains neighbours in that list pairwise.
 */
#include "focus_chain.h"

#include <QLayout>
#include <QScrollArea>
#include <QWidget>

namespace qbr::FocusChain {

namespace {

void collect(QLayout* layout, QList<QWidget*>& out);

void collect(QWidget* widget, QList<QWidget*>& out) {
    // Added before its own content, so a focusable container precedes its children; ClickFocus
    // alone lacks the TabFocus bit.
    if (widget->focusPolicy() & Qt::TabFocus) out.push_back(widget);
    // A scroll area's content sits in its viewport, not in a layout of the area.
    if (auto* scroll = qobject_cast<QScrollArea*>(widget); scroll && scroll->widget()) {
        collect(scroll->widget(), out);
    } else if (widget->layout()) {
        collect(widget->layout(), out);
    }
}

void collect(QLayout* layout, QList<QWidget*>& out) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* widget = item->widget()) {
            collect(widget, out);
        } else if (QLayout* inner = item->layout()) {
            // Spacers are neither widget nor layout and fall through.
            collect(inner, out);
        }
    }
}

}  // namespace

QList<QWidget*> readingOrder(QWidget* root) {
    QList<QWidget*> out;
    // The root itself is never listed; without a layout the result is empty.
    if (root->layout()) collect(root->layout(), out);
    return out;
}

void apply(QWidget* root) {
    const QList<QWidget*> order = readingOrder(root);
    // For A, B, C this links A-B, then B-C; fewer than two widgets link nothing.
    for (qsizetype i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

}  // namespace qbr::FocusChain
