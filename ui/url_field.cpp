/*
 * A line edit that, while disabled and not empty, paints its own frame and text so that a long
 * text ends in an ellipsis; otherwise QLineEdit paints.
 */
#include "url_field.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

namespace qbr {

namespace {

// QLineEdit's own inset of its text inside the contents rectangle.
constexpr int textInset = 2;

}  // namespace

UrlField::UrlField(QWidget* parent) : QLineEdit(parent) {}

QRect UrlField::textRoom() const {
    QStyleOptionFrame option;
    initStyleOption(&option);
    const QMargins margins = textMargins();
    // With no text margins, a contents rectangle 200 wide leaves 196 for the text. Eliding and
    // drawing both use this rectangle, so the shortened text fits where it is drawn.
    return style()->subElementRect(QStyle::SE_LineEditContents, &option, this)
        .adjusted(margins.left() + textInset, margins.top(), -margins.right() - textInset, -margins.bottom());
}

QString UrlField::shownText() const { return fontMetrics().elidedText(text(), Qt::ElideRight, textRoom().width()); }

void UrlField::paintEvent(QPaintEvent* event) {
    if (isEnabled() || text().isEmpty()) {
        QLineEdit::paintEvent(event);
        return;
    }
    QPainter painter(this);
    QStyleOptionFrame option;
    initStyleOption(&option);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
    painter.setPen(palette().color(QPalette::Disabled, QPalette::Text));
    painter.drawText(textRoom(), int(Qt::AlignLeft | Qt::AlignVCenter) | Qt::TextSingleLine, shownText());
}

}  // namespace qbr
