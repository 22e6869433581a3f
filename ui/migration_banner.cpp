#include "migration_banner.h"

#include "app_model.h"
#include "flow_row.h"
#include "popover_controls.h"
#include "symbol_label.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qbr {

namespace {

using TextStyle::Size;
using TextStyle::Tone;

}  // namespace

QStringList MigrationBanner::captionParts(const LegacyInstall& legacy) {
    QStringList parts;
    parts.push_back(legacy.agentLoaded ? QStringLiteral("com.qbr.driver.service is loaded")
                                       : QStringLiteral("com.qbr.driver.service present"));
    QStringList held;
    if (legacy.tokenLast4) held.push_back(QStringLiteral("a token ") + *legacy.tokenLast4);
    if (legacy.keyLast4) held.push_back(QStringLiteral("a DeepSeek key ") + *legacy.keyLast4);
    if (!held.isEmpty()) parts.push_back(QStringLiteral("driver.env holds ") + held.join(QStringLiteral(" and ")));
    parts.push_back(QStringLiteral("Import checks the token against the server first and writes nothing on failure"));
    parts.push_back(QStringLiteral("While both run they share the lanes — the server leases one job per lane, nothing "
                                   "runs twice, but the version and log flip between them."));
    return parts;
}

QString MigrationBanner::importTitle(bool replaceArmed) {
    return replaceArmed ? QStringLiteral("Replace & import") : QStringLiteral("Import & remove");
}

QString MigrationBanner::caption(const LegacyInstall& legacy) { return captionParts(legacy).join(QStringLiteral(". ")); }

MigrationBanner::MigrationBanner(AppModel& model, QWidget* parent) : ModelView(model, parent) {
    auto* symbol = new SymbolLabel(14);
    symbol->setSymbol(QStringLiteral("terminal"), palette().color(QPalette::WindowText));
    auto* title = new QHBoxLayout;
    title->setContentsMargins(0, 0, 0, 0);
    title->setSpacing(6);
    title->addWidget(symbol);
    title->addWidget(PopoverControls::label(QStringLiteral("Terminal driver found"), Size::subheadline, Tone::primary, true),
                     1);

    caption_ = PopoverControls::label({}, Size::caption, Tone::secondary, false, true);
    caption_->setObjectName("migrationCaption");
    import_ = PopoverControls::prominentButton({});
    import_->setObjectName("importLegacy");
    auto* removeOnly = PopoverControls::borderedButton(QStringLiteral("Remove only"));
    removeOnly->setObjectName("removeLegacyOnly");
    auto* keep = PopoverControls::borderedButton(QStringLiteral("Keep"));
    keep->setObjectName("keepLegacy");
    // Wraps to a second row (or a stack) when the titles do not fit side by side.
    auto* buttons = new FlowRow(8);
    buttons->addWidget(import_);
    buttons->addWidget(removeOnly);
    buttons->addWidget(keep);
    message_ = PopoverControls::label({}, Size::caption, Tone::secondary, false, true);
    message_->setObjectName("migrationMessage");

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addLayout(title);
    layout->addWidget(caption_);
    layout->addLayout(buttons);
    layout->addWidget(message_);

    connect(import_, &QPushButton::clicked, this, [this] { this->model().importLegacy(true); });
    connect(removeOnly, &QPushButton::clicked, this, [this] { this->model().removeLegacyOnly(); });
    connect(keep, &QPushButton::clicked, this, [this] { this->model().dismissLegacy(); });
    redraw();
}

void MigrationBanner::setLegacy(const LegacyInstall& legacy) {
    legacy_ = legacy;
    redraw();
}

void MigrationBanner::redraw() {
    const AppModel& m = model();
    caption_->setText(caption(legacy_));
    // A button takes "&" for a shortcut mark; "&&" shows one.
    import_->setText(importTitle(m.legacyReplaceArmed()).replace(QLatin1Char('&'), QStringLiteral("&&")));
    import_->setEnabled(!m.legacyBusy());
    message_->setVisible(m.migrationMessage().has_value());
    message_->setText(m.migrationMessage().value_or(QString()));
}

}  // namespace qbr
