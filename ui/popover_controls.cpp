#include "popover_controls.h"

#include "link_button.h"

#include <QFrame>
#include <QLabel>
#include <QPalette>
#include <QPushButton>

namespace qbr::PopoverControls {

QLabel* label(const QString& text, TextStyle::Size size, TextStyle::Tone tone, bool medium, bool wrap) {
    auto* out = new QLabel(text);
    TextStyle::apply(out, size, tone, medium);
    out->setWordWrap(wrap);
    out->setTextFormat(Qt::PlainText);
    return out;
}

QAbstractButton* linkButton(const QString& text, TextStyle::Size size, bool medium) {
    auto* button = new LinkButton(text);
    TextStyle::apply(button, size, TextStyle::Tone::primary, medium);
    return button;
}

QPushButton* borderedButton(const QString& text) {
    auto* button = new QPushButton(text);
    TextStyle::apply(button, TextStyle::Size::caption);
    return button;
}

QPushButton* prominentButton(const QString& text) {
    auto* button = new QPushButton(text);
    TextStyle::apply(button, TextStyle::Size::caption, TextStyle::Tone::primary, true);
    button->setStyleSheet(QStringLiteral(
        "QPushButton { background: palette(highlight); color: palette(highlighted-text); border: none;"
        " border-radius: 4px; padding: 3px 10px; }"
        "QPushButton:disabled { background: palette(mid); color: palette(window); }"));
    return button;
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    line->setFixedHeight(1);
    return line;
}

}  // namespace qbr::PopoverControls
