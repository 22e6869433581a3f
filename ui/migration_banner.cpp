/*
 * Builds the banner that offers to import or remove a Terminal driver, and draws it in one of two
 * states: an install was found, or its env file remains. The widgets are made once in the
 * constructor, and redraw() then switches texts and shows one of two button rows. A click only
 * calls the model; what it changes comes back through the model's change notification and a queued
 * redraw. The static functions build the texts from plain structs, without a widget or a model.
 */
#include "migration_banner.h"

#include "app_model.h"
#include "flow_row.h"
#include "popover_controls.h"
#include "symbol_label.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <initializer_list>

namespace qbr {

namespace {

using TextStyle::Size;
using TextStyle::Tone;

// A row of buttons that wraps to a second row (or a stack) when their titles do not fit side by side.
QWidget* buttonRow(std::initializer_list<QWidget*> buttons) {
    // The buttons arrive without a parent. Setting the layout on the holder gives them one, and
    // the holder lets redraw() show or hide the whole row with a single call.
    auto* row = new FlowRow(8);
    row->setContentsMargins(0, 0, 0, 0);
    for (QWidget* button : buttons) row->addWidget(button);
    auto* holder = new QWidget;
    holder->setLayout(row);
    return holder;
}

}  // namespace

// The order here is the order of the sentences in the caption. Just the last part ends with its
// own full stop, because caption() puts ". " between parts and nothing after the last.
QStringList MigrationBanner::captionParts(const LegacyInstall& legacy) {
    QStringList parts;
    parts.push_back(legacy.agentLoaded ? QStringLiteral("com.qbr.driver.service is loaded")
                                       : QStringLiteral("com.qbr.driver.service present"));
    // Secrets are named by their last characters alone. With tokenLast4 "1234" and no key the part
    // reads "driver.env holds a token 1234"; with both set they are joined by " and "; with
    // neither the part is left out, so the caption has three parts instead of four.
    QStringList held;
    if (legacy.tokenLast4) held.push_back(QStringLiteral("a token ") + *legacy.tokenLast4);
    if (legacy.keyLast4) held.push_back(QStringLiteral("a DeepSeek key ") + *legacy.keyLast4);
    if (!held.isEmpty()) parts.push_back(QStringLiteral("driver.env holds ") + held.join(QStringLiteral(" and ")));
    parts.push_back(QStringLiteral("Import checks the token against the server first and writes nothing on failure"));
    parts.push_back(QStringLiteral("While both run they share the lanes — the server leases one job per lane, nothing "
                                   "runs twice, but the version and log flip between them."));
    return parts;
}

// Returns a plain "&", fit for ordinary text. redraw() doubles it for the button.
QString MigrationBanner::importTitle(bool replaceArmed) {
    return replaceArmed ? QStringLiteral("Replace & import") : QStringLiteral("Import & remove");
}

QString MigrationBanner::caption(const LegacyInstall& legacy) { return captionParts(legacy).join(QStringLiteral(". ")); }

// The sentence is built around the list of secrets, so it needs an offer with at least one of the
// two set: unlike captionParts(), there is no branch for an empty list.
QString MigrationBanner::offerCaption(const EnvFileOffer& offer) {
    QStringList held;
    if (offer.tokenLast4) held.push_back(QStringLiteral("the token ") + *offer.tokenLast4);
    if (offer.keyLast4) held.push_back(QStringLiteral("the DeepSeek key ") + *offer.keyLast4);
    return offer.path + QStringLiteral(" still holds ") + held.join(QStringLiteral(" and ")) +
           QStringLiteral(" in plain text, and nothing was imported, so it is their only copy here. Delete it?");
}

MigrationBanner::MigrationBanner(AppModel& model, QWidget* parent) : ModelView(model, parent) {
    auto* symbol = new SymbolLabel(14);
    symbol->setSymbol(QStringLiteral("terminal"), palette().color(QPalette::WindowText));
    auto* title = new QHBoxLayout;
    title->setContentsMargins(0, 0, 0, 0);
    title->setSpacing(6);
    title->addWidget(symbol);
    title_ = PopoverControls::label({}, Size::subheadline, Tone::primary, true);
    title->addWidget(title_, 1);

    caption_ = PopoverControls::label({}, Size::caption, Tone::secondary, false, true);
    caption_->setObjectName("migrationCaption");
    import_ = PopoverControls::prominentButton({});
    import_->setObjectName("importLegacy");
    auto* removeOnly = PopoverControls::borderedButton(QStringLiteral("Remove only"));
    removeOnly->setObjectName("removeLegacyOnly");
    auto* keep = PopoverControls::borderedButton(QStringLiteral("Keep"));
    keep->setObjectName("keepLegacy");
    // Both rows are built up front and sit in the layout together; redraw() keeps exactly one of
    // them visible.
    installButtons_ = buttonRow({import_, removeOnly, keep});
    auto* deleteEnv = PopoverControls::prominentButton(QStringLiteral("Delete env file"));
    deleteEnv->setObjectName("deleteLegacyEnvFile");
    auto* keepEnv = PopoverControls::borderedButton(QStringLiteral("Keep it"));
    keepEnv->setObjectName("keepLegacyEnvFile");
    offerButtons_ = buttonRow({deleteEnv, keepEnv});
    message_ = PopoverControls::label({}, Size::caption, Tone::secondary, false, true);
    message_->setObjectName("migrationMessage");

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addLayout(title);
    layout->addWidget(caption_);
    layout->addWidget(installButtons_);
    layout->addWidget(offerButtons_);
    layout->addWidget(message_);

    // The lambdas write this->model() because the constructor's parameter of the same name hides
    // the method, and they capture only this.
    connect(import_, &QPushButton::clicked, this, [this] { this->model().importLegacy(true); });
    connect(removeOnly, &QPushButton::clicked, this, [this] { this->model().removeLegacyOnly(); });
    connect(keep, &QPushButton::clicked, this, [this] { this->model().dismissLegacy(); });
    connect(deleteEnv, &QPushButton::clicked, this, [this] { this->model().deleteLegacyEnvFile(); });
    connect(keepEnv, &QPushButton::clicked, this, [this] { this->model().keepLegacyEnvFile(); });
    // Must come last. It writes to widgets created above, and it shows some of them: a widget
    // shown before the layout has given it a parent would open as a window of its own.
    redraw();
}

// Keeps its own copy for the caption and draws at once, without waiting for a change notification.
void MigrationBanner::setLegacy(const LegacyInstall& legacy) {
    legacy_ = legacy;
    redraw();
}

// Which state is drawn depends on the model, while the found state's caption describes the copy
// given to setLegacy(). With neither an install nor an offer in the model, the found state is
// drawn.
void MigrationBanner::redraw() {
    const AppModel& m = model();
    // A Terminal driver found comes first; the offer is what is left once it is removed.
    const std::optional<EnvFileOffer> offer = m.legacy() ? std::nullopt : m.legacyEnvFileOffer();
    title_->setText(offer ? QStringLiteral("Terminal driver removed") : QStringLiteral("Terminal driver found"));
    caption_->setText(offer ? offerCaption(*offer) : caption(legacy_));
    installButtons_->setVisible(!offer);
    offerButtons_->setVisible(offer.has_value());
    // A button takes "&" for a shortcut mark; "&&" shows one.
    import_->setText(importTitle(m.legacyReplaceArmed()).replace(QLatin1Char('&'), QStringLiteral("&&")));
    // Only the import button is disabled while the model is busy; the other buttons stay enabled.
    import_->setEnabled(!m.legacyBusy());
    // Without a message the label is hidden as well as emptied, so it leaves no gap at the bottom
    // of the banner.
    message_->setVisible(m.migrationMessage().has_value());
    message_->setText(m.migrationMessage().value_or(QString()));
}

}  // namespace qbr
