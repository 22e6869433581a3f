#include "link_button.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QStyle>

#include <algorithm>

namespace qbr {

namespace {

constexpr int iconGap = 4;
constexpr int textFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;

}  // namespace

LinkButton::LinkButton(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int LinkButton::iconRoom() const { return icon().isNull() ? 0 : iconSize().width() + iconGap; }

int LinkButton::textWidth(int width) const { return std::max(1, width - iconRoom()); }

QRect LinkButton::textRect(int width) const {
    return fontMetrics().boundingRect(QRect(0, 0, textWidth(width), 1 << 20), textFlags, text());
}

QSize LinkButton::sizeHint() const {
    // Measured the way it is drawn, so that at this width the text takes exactly one line.
    const QRect line = fontMetrics().boundingRect(QRect(0, 0, 1 << 20, 1 << 20), textFlags, text());
    const int height = std::max(line.height(), icon().isNull() ? 0 : iconSize().height());
    return {iconRoom() + line.width(), height};
}

QSize LinkButton::minimumSizeHint() const {
    // The longest word: the text breaks between words, never inside one.
    const QFontMetrics metrics = fontMetrics();
    int widest = 0;
    for (const QString& word : text().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        widest = std::max(widest, metrics.boundingRect(QRect(0, 0, 1 << 20, 1 << 20), textFlags, word).width());
    }
    // One line high: layouts take the height from heightForWidth() at the width they give, and a
    // minimum as tall as the narrowest wrapping would be would pad every row it sits in.
    return {iconRoom() + widest, sizeHint().height()};
}

int LinkButton::heightForWidth(int width) const {
    const int iconHeight = icon().isNull() ? 0 : iconSize().height();
    return std::max(textRect(width).height(), iconHeight);
}

void LinkButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    int x = 0;
    if (!icon().isNull()) {
        const int lineHeight = fontMetrics().height();
        const QSize size = iconSize();
        const int y = std::max(0, (lineHeight - size.height()) / 2);
        icon().paint(&painter, QRect(QPoint(0, y), size), Qt::AlignCenter,
                     isEnabled() ? QIcon::Normal : QIcon::Disabled);
        x = iconRoom();
    }
    QFont font = this->font();
    font.setUnderline(hovered_ && isEnabled());
    painter.setFont(font);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Link));
    painter.drawText(QRect(x, 0, textWidth(width()), height()), textFlags, text());
    if (hasFocus()) {
        // The focus mark of our own: many styles draw theirs only after a key press, and one
        // that the panel gave the focus to when it opened must show it too.
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 2, 2);
    }
}

void LinkButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void LinkButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

}  // namespace qbr
