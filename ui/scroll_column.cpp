#include "scroll_column.h"

#include <QEvent>
#include <QLayout>
#include <QScrollBar>

#include <algorithm>

namespace qbr {

ScrollColumn::ScrollColumn(QWidget* content, int width, QWidget* parent)
    : QScrollArea(parent), content_(content), rightMargin_(content->layout()->contentsMargins().right()) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFixedWidth(width);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    // The column behind shows through: it draws the window's background.
    viewport()->setAutoFillBackground(false);
    content_->setAutoFillBackground(false);
    setWidgetResizable(true);
    setWidget(content_);
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, &ScrollColumn::barRangeChanged);
}

int ScrollColumn::contentWidth() const {
    return width() - (barRoomTaken_ ? verticalScrollBar()->sizeHint().width() : 0);
}

QSize ScrollColumn::sizeHint() const {
    const int w = contentWidth();
    const int h = content_->hasHeightForWidth() ? content_->heightForWidth(w) : content_->sizeHint().height();
    return {width(), h};
}

QSize ScrollColumn::minimumSizeHint() const {
    // Enough for the scroll bar's arrows and a little content; the layout gives it the rest.
    return {width(), verticalScrollBar()->minimumSizeHint().height()};
}

void ScrollColumn::barRangeChanged(int minimum, int maximum) {
    const bool needed = maximum > minimum;
    if (needed == barRoomTaken_) return;
    barRoomTaken_ = needed;
    QMargins margins = content_->layout()->contentsMargins();
    margins.setRight(needed ? std::max(0, rightMargin_ - verticalScrollBar()->sizeHint().width()) : rightMargin_);
    content_->layout()->setContentsMargins(margins);
}

bool ScrollColumn::eventFilter(QObject* watched, QEvent* event) {
    // The content's layout changed (a section shown, a text rewrapped): so may the room it asks
    // for, which the enclosing layout learns from this widget's size hint.
    if (watched == content_ && event->type() == QEvent::LayoutRequest) updateGeometry();
    return QScrollArea::eventFilter(watched, event);
}

}  // namespace qbr
