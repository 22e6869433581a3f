#pragma once

#include <QList>

class QWidget;

namespace qbr::FocusChain {

// Keyboard focus that moves the way the panel reads. Qt's Tab order is the order in which widgets
// joined their window, which is the order of construction and reparenting, not of the rows.

// The widgets under `root` that Tab can reach, in the order their layouts place them: rows top
// to bottom, left to right inside a row, a scroll area's content where the area stands. Hidden and
// disabled ones are listed too (Tab skips them by itself).
QList<QWidget*> readingOrder(QWidget* root);

// Makes Tab follow readingOrder(root).
void apply(QWidget* root);

}  // namespace qbr::FocusChain
