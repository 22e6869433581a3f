/*
 * Builds the header's rows once, in the constructor, and from then on rewrites their texts and
 * visibility from the model. redraw() works in layers: the supervisor's state gives the first
 * texts, a pause replaces the headline and detail, and a locked or still unread keyring replaces
 * them last. It also starts the one-second ticker, which leads back to it through tickNow(), and
 * stores the action that runAction() and firstFocus() read.
 */
#include "status_header.h"

#include "accessible_roles.h"
#include "app_info.h"
#include "app_model.h"
#include "driver_supervisor.h"
#include "elided_label.h"
#include "pairing_state.h"
#include "pause_controller.h"
#include "pause_row.h"
#include "popover_controls.h"
#include "settings_store.h"
#include "status_header_text.h"
#include "status_item_icon_renderer.h"
#include "symbol_image.h"
#include "symbol_label.h"

#include "generated/protocol.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QAbstractButton>
#include <QVBoxLayout>

namespace qbr {

namespace {

using TextStyle::Size;
using TextStyle::Tone;

// Busy shares green with online, so the colour alone does not tell the two apart.
QColor tintOf(Connection connection) {
    switch (connection) {
    case Connection::notSetUp: return TextStyle::grey();
    case Connection::connecting: return TextStyle::blue();
    case Connection::online:
    case Connection::busy: return TextStyle::green();
    case Connection::offline: return TextStyle::orange();
    case Connection::stopped: return TextStyle::red();
    }
    return TextStyle::grey();
}

}  // namespace

// The clock must be callable, since tick_ is read from it at once; now_ is declared before tick_
// and so is initialised first. The parameter hides the model() accessor, hence this->model() in
// the body.
StatusHeader::StatusHeader(AppModel& model, Now now, QWidget* parent)
    : ModelView(model, parent), now_(std::move(now)), tick_(now_()) {
    AccessibleRoles::install();
    symbol_ = new SymbolLabel(16);
    symbol_->setObjectName("connectionSymbol");
    headline_ = PopoverControls::label({}, Size::subheadline, Tone::primary, true, true);
    headline_->setObjectName("headline");
    detail_ = PopoverControls::label({}, Size::caption, Tone::secondary, false, true);
    detail_->setObjectName("detail");
    lastJob_ = new ElidedLabel(Qt::ElideRight);
    TextStyle::apply(lastJob_, Size::caption, Tone::secondary);
    lastJob_->setObjectName("lastJob");
    lastError_ = PopoverControls::label({}, Size::caption, Tone::secondary, false, true);
    lastError_->setObjectName("lastError");
    update_ = PopoverControls::linkButton({}, Size::caption, true);
    update_->setObjectName("updateLink");
    update_->setIconSize(QSize(12, 12));
    versions_ = PopoverControls::label({}, Size::caption2, Tone::tertiary, false, true);
    versions_->setObjectName("versions");
    action_ = PopoverControls::linkButton({}, Size::caption);
    action_->setObjectName("statusAction");
    unlock_ = PopoverControls::linkButton(StatusHeaderText::unlockTitle(), Size::caption, true);
    unlock_->setObjectName("unlockKeyring");

    auto* top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(6);
    top->addWidget(symbol_, 0, Qt::AlignTop);
    top->addWidget(headline_, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addLayout(top);
    pauseRow_ = new PauseRow(this->model());
    // The rows are made without a parent; adding them to this widget's layout makes it their
    // owner. The list's order is the order on screen.
    for (QWidget* row : std::initializer_list<QWidget*>{detail_, pauseRow_, lastJob_, lastError_, update_, versions_, action_,
                                                        unlock_}) {
        layout->addWidget(row);
    }

    connect(update_, &QAbstractButton::clicked, this, &StatusHeader::openUpdate);
    connect(action_, &QAbstractButton::clicked, this, &StatusHeader::runAction);
    connect(unlock_, &QAbstractButton::clicked, this, [this] { this->model().unlockKeyring(); });
    ticker_.setInterval(1000);
    connect(&ticker_, &QTimer::timeout, this, &StatusHeader::tickNow);
    // Comes last because redraw() writes through the widget pointers, which have no value until
    // the lines above have set them.
    redraw();
}

void StatusHeader::tickNow() {
    if (model().supervisor().state().kind() != DriverSupervisor::State::Kind::backoff) return;
    tick_ = now_();
    redraw();
}

void StatusHeader::redraw() {
    const AppModel& m = model();
    const DriverSupervisor& supervisor = m.supervisor();
    const DriverSupervisor::State& state = supervisor.state();
    const Connection connection = m.connection();
    const bool backoff = state.kind() == DriverSupervisor::State::Kind::backoff;
    // A different `until` means a new backoff, even one that follows another directly. If the
    // header was built 90 seconds before a backoff of 10, the old tick_ would show 100 seconds
    // left, a fresh one 10. Redraws within the same backoff keep tick_; the timer moves it.
    if (backoff && tickedFor_ != state.until()) tick_ = now_();
    tickedFor_ = backoff ? std::optional<Date>(state.until()) : std::nullopt;
    // The timer runs only while there is a countdown: an idle application sleeps.
    if (backoff != ticker_.isActive()) backoff ? ticker_.start() : ticker_.stop();

    symbol_->setSymbol(StatusItemIconRenderer::symbolName(connection), tintOf(connection));
    symbol_->setAccessibleName(StatusItemIconRenderer::description(connection));
    const QString headline = StatusHeaderText::headline(state, connection, supervisor.username(), m.keyLast4());
    headline_->setText(headline);

    StatusHeaderText::DetailFacts facts;
    facts.isConfigured = m.isConfigured();
    facts.serverURL = m.settings().serverURL().isEmpty() ? AppInfo::defaultServerURL() : m.settings().serverURL();
    // A pairing under way has a server, though none is stored yet.
    const auto pairingKind = m.pairing().kind();
    // The last resort, when there is neither a stored address nor a default. Without it detail()
    // would ask an unconfigured user for an address in the middle of a pairing.
    if (facts.serverURL.isEmpty() && (pairingKind == PairingState::Kind::waiting || pairingKind == PairingState::Kind::connecting)) {
        facts.serverURL = m.pairing().verifyURL().toString();
    }
    facts.busyLanes = supervisor.busyLanes();
    facts.servedCount = supervisor.servedCount();
    facts.retryMessage = supervisor.retryMessage();
    facts.keyLast4 = m.keyLast4();
    detail_->setText(StatusHeaderText::detail(state, tick_, facts));
    // A pause says so whatever the supervisor's state: a run still finishing its jobs, or none.
    const PauseController& pause = m.pause();
    // Has to come before the region's name is put together, which reads the headline back from the
    // label and so picks up the pause's title.
    if (pause.paused()) {
        headline_->setText(pause.title());
        detail_->setText(StatusHeaderText::pausedDetail(supervisor.hasRun(), facts.busyLanes, pause.pausedOnBattery()));
    }
    // The region's name is what a screen reader reads when it changes: the state and what it means,
    // but not the countdown, which would have it read out every second.
    const QString name = StatusHeaderText::regionName(headline_->text(), state, detail_->text());
    if (accessibleName() != name) setAccessibleName(name);

    const auto& lastJob = supervisor.lastJob();
    lastJob_->setVisible(lastJob.has_value());
    if (lastJob) {
        lastJob_->setValue(*lastJob);
    }

    const bool stopped = state.kind() == DriverSupervisor::State::Kind::stopped;
    lastError_->setVisible(stopped && supervisor.lastError().has_value());
    lastError_->setText(supervisor.lastError().value_or(QString()));

    const bool update = m.updateAvailable();
    update_->setVisible(update);
    versions_->setVisible(!update);
    if (update) {
        update_->setText(StatusHeaderText::updateLinkTitle(m.offeredVersion()));
        // A null icon marks the first redraw that has an update to offer: the picture is drawn
        // then and kept for the redraws that follow.
        if (update_->icon().isNull()) {
            update_->setIcon(QIcon(SymbolImage::pixmap("arrow.down.circle", QSizeF(12, 12),
                                                       update_->palette().color(QPalette::Link), devicePixelRatioF())));
        }
    } else {
        versions_->setText(StatusHeaderText::versions(AppInfo::version(), QString::fromUtf8(DRIVER_VERSION),
                                                      supervisor.serverVersion()));
    }

    // Kept for the click: runAction() then does what the button's title says, even if the driver's
    // state has moved on since this redraw.
    shownAction_ = StatusHeaderText::action(state, m.keyLast4());
    action_->setVisible(shownAction_ != StatusText::Action::none);
    action_->setText(StatusHeaderText::actionTitle(shownAction_));

    // A locked keyring is a state of its own, whatever the supervisor says: the driver waits for it.
    const bool locked = m.keyringLocked() && state.kind() != DriverSupervisor::State::Kind::running;
    unlock_->setVisible(locked);
    // Overrides what was set above, a pause's texts included. The action and the error are hidden
    // for this pass only; the next redraw decides both afresh. The button is disabled during an
    // unlock, so a second click cannot ask again.
    if (locked) {
        headline_->setText(StatusHeaderText::keyringLockedHeadline());
        detail_->setText(StatusHeaderText::keyringLockedDetail(m.keyringUnlocking()));
        unlock_->setEnabled(!m.keyringUnlocking());
        action_->setVisible(false);
        lastError_->setVisible(false);
    } else if (m.keyringReading() && state.kind() != DriverSupervisor::State::Kind::running) {
        headline_->setText(StatusHeaderText::keyringReadingHeadline());
        detail_->setText(StatusHeaderText::keyringReadingDetail());
        action_->setVisible(false);
        lastError_->setVisible(false);
    }
}

// isHidden() tells whether the button itself was hidden, while isVisible() would also be false as
// long as its window is not shown, so this can be asked before the panel opens.
QWidget* StatusHeader::firstFocus() const {
    if (!unlock_->isHidden() && unlock_->isEnabled()) return unlock_;
    return shownAction_ == StatusText::Action::none ? nullptr : action_;
}

// Shared by the update link and the download action; without a download URL a click does nothing.
void StatusHeader::openUpdate() {
    if (const auto url = model().downloadURL()) model().open(*url);
}

void StatusHeader::runAction() {
    switch (shownAction_) {
    case StatusText::Action::none: return;
    case StatusText::Action::installEgo: model().open(model().egoInstallURL()); return;
    case StatusText::Action::downloadUpdate: openUpdate(); return;
    case StatusText::Action::fixToken:
    case StatusText::Action::fixKey:
    case StatusText::Action::fixServer: model().setSetupExpanded(true); return;
    }
}

}  // namespace qbr
