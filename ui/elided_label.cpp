/*
 * Keeps the full text in the label and shortens it only when painting, so each repaint fits the
 * current width and the stored value stays whole.
 */
#include "elided_label.h"

#include "plain_tool_tip.h"

#include <QPainter>
#include <QStyle>

namespace qbr {

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent) : QLabel(parent), mode_(mode) {
    // Markup in a value is shown as typed, not interpreted.
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

void ElidedLabel::setValue(const QString& text) {
    setText(text);
    setToolTip(plainToolTip(text));
}

QString ElidedLabel::shownText() const { return fontMetrics().elidedText(text(), mode_, contentsRect().width()); }

QSize ElidedLabel::minimumSizeHint() const {
    // Enough for a few characters around the ellipsis.
    const QSize whole = QLabel::minimumSizeHint();
    // A text narrower than this sample keeps its own smaller minimum, so short values reserve no
    // spare room.
    const int few = fontMetrics().horizontalAdvance(QStringLiteral("/ho…er")) + contentsMargins().left() +
                    contentsMargins().right();
    return {std::min(whole.width(), few), whole.height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), int(alignment()) | Qt::TextSingleLine, palette(), isEnabled(),
                          shownText(), foregroundRole());
}

}  // namespace qbr
