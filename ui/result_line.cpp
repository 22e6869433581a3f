/*
 * Shows a finished connection check as a symbol beside a line of text. display sets both from the
 * same result, and takes the wording from textFor. That function is static and needs no widget, so
 * other code can work out what a line would say and compare it with a message of its own.
 */
#include "result_line.h"

#include "popover_controls.h"
#include "symbol_label.h"

#include <QHBoxLayout>
#include <QLabel>

namespace qbr {

ResultLine::ResultLine(QWidget* parent) : QWidget(parent) {
    symbol_ = new SymbolLabel(12);
    text_ = PopoverControls::label({}, TextStyle::Size::caption, TextStyle::Tone::primary, false, true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    // Top alignment keeps the symbol beside the first line when the text takes several.
    layout->addWidget(symbol_, 0, Qt::AlignTop);
    layout->addWidget(text_, 1);
}

QString ResultLine::textFor(const ConnectResult& result, const QString& okText) {
    // A clean result's own status text is ignored; the caller's wording replaces it whole.
    if (result.reason.kind() == ExitReason::Kind::clean) return okText;
    return result.text.title + QStringLiteral(" — ") + result.text.detail;
}

void ResultLine::display(const ConnectResult& result, const QString& okText) {
    // This is the same test that textFor makes, so the symbol and the words cannot disagree.
    // Change both together.
    const bool clean = result.reason.kind() == ExitReason::Kind::clean;
    symbol_->setSymbol(clean ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("xmark.circle.fill"),
                       clean ? TextStyle::green() : TextStyle::red());
    text_->setText(textFor(result, okText));
}

// Empty until the first display, since the label is created without text.
QString ResultLine::text() const { return text_->text(); }

}  // namespace qbr
