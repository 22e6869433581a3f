#include "popover_controls.h"

#include "link_button.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QScopedValueRollback>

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

namespace {

// The main action's button: filled with the highlight colour, made darker (or lighter) until its
// title reads at 4.5:1; disabled, a plain framed button with the palette's disabled text. Its
// colours are worked out from the palette, again whenever the palette changes.
class ProminentButton : public QPushButton {
public:
    explicit ProminentButton(const QString& text) : QPushButton(text) { restyle(); }

protected:
    void changeEvent(QEvent* event) override {
        QPushButton::changeEvent(event);
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) restyle();
    }

private:
    void restyle() {
        // The sheet's colours go into the button's own palette, so they are worked out from the
        // palette it inherits, which the sheet leaves alone; restyling inside restyle() would loop.
        if (restyling_) return;
        const QScopedValueRollback guard(restyling_, true);
        const QPalette p = TextStyle::readable(parentWidget() ? parentWidget()->palette() : QApplication::palette());
        const QColor title = p.color(QPalette::Active, QPalette::HighlightedText);
        QColor fill = p.color(QPalette::Active, QPalette::Highlight);
        const bool lightTitle = title.lightnessF() > 0.5;
        for (int i = 0; i < 40 && TextStyle::contrast(fill, title) < 4.55; ++i) {
            fill = lightTitle ? fill.darker(106) : fill.lighter(106);
        }
        const QString sheet =
            QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %7; border-radius: 4px;"
                           " padding: 2px 9px; }"
                           "QPushButton:focus { border: 2px solid %5; padding: 1px 8px; }"
                           "QPushButton:disabled { background: %3; color: %4; border: 1px solid %6; padding: 2px 9px; }")
                .arg(fill.name(), title.name(), p.color(QPalette::Disabled, QPalette::Button).name(),
                     p.color(QPalette::Disabled, QPalette::ButtonText).name(),
                     // Focused, a ring in the text colour: a highlight-coloured one would vanish
                     // into the fill.
                     p.color(QPalette::Active, QPalette::WindowText).name(), TextStyle::outline(p).name())
                // On a dark window a fill dark enough for its title can lack contrast with the
                // window; its edge then takes the outline colour.
                .arg(TextStyle::contrast(fill, p.color(QPalette::Window)) >= 3.05 ? fill.name()
                                                                                  : TextStyle::outline(p).name());
        // Setting a style sheet changes the palette again; the same sheet twice would loop.
        if (sheet != styleSheet()) setStyleSheet(sheet);
    }

    bool restyling_ = false;
};

}  // namespace

QPushButton* prominentButton(const QString& text) {
    auto* button = new ProminentButton(text);
    TextStyle::apply(button, TextStyle::Size::caption, TextStyle::Tone::primary, true);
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
