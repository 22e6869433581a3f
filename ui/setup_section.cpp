/*
 * Builds the setup form and keeps it in step with the model: pairing with the server, the provider
 * key, the ego lite status and the advanced switches. The constructor creates the widgets once;
 * after that redraw sets their text, visibility and enabled state from the model, the typed drafts
 * and the last check results. User actions call into the model or its flows, and the asynchronous
 * ones report back through callbacks that store a result and redraw. While a pairing code is
 * waiting for approval, a one-second timer moves its countdown. Stored settings fill the fields
 * when the section is first shown.
 */
#include "setup_section.h"

#include "accessible_roles.h"
#include "app_info.h"
#include "app_model.h"
#include "busy_indicator.h"
#include "collapsible_group.h"
#include "connect_flow.h"
#include "elided_label.h"
#include "pair_flow.h"
#include "plain_tool_tip.h"
#include "popover_controls.h"
#include "qt_text.h"
#include "result_line.h"
#include "secret_store.h"
#include "server_text.h"
#include "settings_store.h"
#include "symbol_label.h"
#include "url_field.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace qbr {

namespace {

using TextStyle::Size;
using TextStyle::Tone;
using Kind = PairingState::Kind;

// A caption-sized label above its control, which is named after it for a screen reader.
QWidget* field(const QString& title, QWidget* control) {
    // The control gets its own accessible name because the label above it is a separate widget
    // with no buddy link to it.
    control->setAccessibleName(title);
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(PopoverControls::label(title, Size::caption));
    layout->addWidget(control);
    return box;
}

// The layout is returned without a parent. The caller has to hand it over with addLayout or
// setLayout, which also gives the widgets in it their parent.
QHBoxLayout* row(int spacing) {
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

}  // namespace

// The now argument has been moved from by the time tick_ is set, so tick_ calls the member now_.
// That member must therefore be declared before tick_.
SetupSection::SetupSection(AppModel& model, Now now, QWidget* parent)
    : ModelView(model, parent), now_(std::move(now)), tick_(now_()) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    addPairingGroup(layout);
    addPairingProgress(layout);
    addKeyGroup(layout);
    addEgoGroup(layout);
    addAdvancedGroup(layout);

    ticker_.setInterval(1000);
    connect(&ticker_, &QTimer::timeout, this, &SetupSection::tickNow);
    // This must stay after all the add calls, because redraw touches widgets from each group. The
    // server field is still empty here, so the pair button starts disabled until loadDrafts fills
    // the field.
    redraw();
}

void SetupSection::addPairingGroup(QVBoxLayout* layout) {
    serverField_ = new UrlField;
    serverField_->setObjectName("serverField");
    // A pattern, not an address: an example host in the field would read as one to connect to.
    serverField_->setPlaceholderText(QStringLiteral("https://<your server>"));
    serverField_->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhUrlCharactersOnly);
    TextStyle::apply(serverField_, Size::caption);

    // Created without a title: redrawPairingRow picks it by the pairing's state.
    pairButton_ = PopoverControls::prominentButton({});
    pairButton_->setObjectName("pairButton");
    cancelButton_ = PopoverControls::borderedButton(QStringLiteral("Cancel"));
    cancelButton_->setObjectName("cancelButton");
    connectedLabel_ = PopoverControls::label({}, Size::caption2, Tone::secondary);
    connectedLabel_->setObjectName("connectedLabel");
    auto* pairRow = row(8);
    pairRow->addWidget(pairButton_);
    pairRow->addWidget(cancelButton_);
    pairRow->addStretch(1);
    pairRow->addWidget(connectedLabel_);

    explanation_ = PopoverControls::label(
        QStringLiteral("Opens the website in your browser — log in there and approve the code the app shows. No "
                       "token to copy."),
        Size::caption2, Tone::secondary, false, true);
    explanation_->setObjectName("pairingExplanation");

    layout->addWidget(field(QStringLiteral("Server URL"), serverField_));
    layout->addLayout(pairRow);
    layout->addWidget(explanation_);

    // The pair button's enabled state depends on this text, so each edit has to redraw.
    connect(serverField_, &QLineEdit::textChanged, this, &SetupSection::redraw);
    // A long URL scrolls in the field; the tooltip shows it whole.
    connect(serverField_, &QLineEdit::textChanged, serverField_,
            [field = serverField_](const QString& text) { field->setToolTip(plainToolTip(text)); });
    connect(pairButton_, &QPushButton::clicked, this, &SetupSection::startPairing);
    // Nothing is changed here directly. The buttons follow the pairing state, which the flow owns,
    // at the next redraw.
    connect(cancelButton_, &QPushButton::clicked, this, [this] { this->model().pairFlow().cancel(); });
}

// All three boxes sit in the layout permanently. redrawPairingStatus shows the one that matches
// the pairing's state and hides the others, so at most one takes up room.
void SetupSection::addPairingProgress(QVBoxLayout* layout) {
    layout->addWidget(buildWaitingBox());
    layout->addWidget(buildConnectingRow());
    layout->addWidget(buildFailedRow());
}

QWidget* SetupSection::buildWaitingBox() {
    waitingBox_ = new QWidget;
    code_ = PopoverControls::label({}, Size::title3, Tone::primary, true);
    code_->setObjectName("pairingCode");
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The system's fixed-width font comes with its own size, so the size already set on the label
    // is carried over before the font is replaced.
    mono.setPointSizeF(code_->font().pointSizeF());
    mono.setWeight(QFont::DemiBold);
    code_->setFont(mono);
    code_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    expires_ = PopoverControls::label({}, Size::caption, Tone::secondary, false, true);
    expires_->setObjectName("pairingExpires");
    // Kept in a member as well, because firstFocus returns this link while a code is waiting.
    auto* reopen = reopen_ = PopoverControls::linkButton(QStringLiteral("Open the approve page again"));
    reopen->setObjectName("reopenApprovePage");
    // The page's address, for a desktop whose browser did not open (or opened elsewhere): it can
    // be selected, or copied whole with one click.
    approveURL_ = new QLineEdit;
    approveURL_->setObjectName("approveURL");
    approveURL_->setReadOnly(true);
    approveURL_->setAccessibleName(QStringLiteral("Approve page address"));
    TextStyle::apply(approveURL_, Size::caption);
    auto* copy = PopoverControls::borderedButton(QStringLiteral("Copy"));
    copy->setObjectName("copyApproveURL");
    copy->setAccessibleName(QStringLiteral("Copy the approve page address"));
    auto* urlRow = row(6);
    urlRow->addWidget(approveURL_, 1);
    urlRow->addWidget(copy);

    auto* layout = new QVBoxLayout(waitingBox_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto* codeRow = row(8);
    codeRow->addWidget(PopoverControls::label(QStringLiteral("Code"), Size::caption, Tone::secondary));
    codeRow->addWidget(code_);
    codeRow->addStretch(1);
    layout->addLayout(codeRow);
    layout->addWidget(expires_);
    layout->addWidget(reopen, 0, Qt::AlignLeft);
    layout->addLayout(urlRow);

    connect(reopen, &QAbstractButton::clicked, this, &SetupSection::reopenApprovePage);
    // The field is read at the time of the click, so the copy is the address of the current
    // pairing even if an earlier one was shown before.
    connect(copy, &QPushButton::clicked, this, [this] { QGuiApplication::clipboard()->setText(approveURL_->text()); });
    return waitingBox_;
}

QWidget* SetupSection::buildConnectingRow() {
    connectingRow_ = new QWidget;
    // The text stays empty until redrawPairingStatus has the user name of an approved pairing to
    // put in it.
    approved_ = PopoverControls::label({}, Size::caption, Tone::secondary, false, true);
    approved_->setObjectName("pairingApproved");
    auto* progress = new BusyIndicator(12);
    progress->setObjectName("checkingIndicator");
    auto* layout = row(6);
    layout->addWidget(progress, 0, Qt::AlignTop);
    layout->addWidget(approved_, 1);
    connectingRow_->setLayout(layout);
    return connectingRow_;
}

QWidget* SetupSection::buildFailedRow() {
    failedRow_ = new QWidget;
    failedMessage_ = PopoverControls::label({}, Size::caption, Tone::primary, false, true);
    failedMessage_->setObjectName("pairingFailed");
    auto* cross = new SymbolLabel(12);
    cross->setSymbol(QStringLiteral("xmark.circle.fill"), TextStyle::red());
    // The symbol is given a word for screen readers, which would otherwise have only the message
    // beside it to tell that this is a failure.
    cross->setAccessibleName(QStringLiteral("failed"));
    auto* layout = row(4);
    layout->addWidget(cross, 0, Qt::AlignTop);
    layout->addWidget(failedMessage_, 1);
    failedRow_->setLayout(layout);
    return failedRow_;
}

// The two result lines report different actions: keyResultLine_ shows what "Check key" found, and
// connectResultLine_ shows the outcome of saving the key or of a pairing. Each sits below the
// control it belongs to and is hidden while there is no result.
void SetupSection::addKeyGroup(QVBoxLayout* layout) {
    keyField_ = new QLineEdit;
    keyField_->setObjectName("keyField");
    keyField_->setEchoMode(QLineEdit::Password);
    TextStyle::apply(keyField_, Size::caption);
    checkKeyButton_ = PopoverControls::borderedButton(QStringLiteral("Check key"));
    checkKeyButton_->setObjectName("checkKeyButton");
    keyResultLine_ = new ResultLine;
    keyResultLine_->setObjectName("keyResult");
    saveKeyButton_ = PopoverControls::borderedButton({});
    saveKeyButton_->setObjectName("saveKeyButton");
    connectResultLine_ = new ResultLine;
    connectResultLine_->setObjectName("connectResult");

    // The field takes the whole row, so its placeholder is read whole; "Check key" sits at the end
    // of the title's row above it.
    keyField_->setAccessibleName(QStringLiteral("DeepSeek key"));
    auto* keyBox = new QWidget;
    auto* keyLayout = new QVBoxLayout(keyBox);
    keyLayout->setContentsMargins(0, 0, 0, 0);
    keyLayout->setSpacing(2);
    auto* titleRow = row(6);
    titleRow->addWidget(PopoverControls::label(QStringLiteral("DeepSeek key"), Size::caption), 1, Qt::AlignBottom);
    titleRow->addWidget(checkKeyButton_);
    keyLayout->addLayout(titleRow);
    keyLayout->addWidget(keyField_);
    layout->addWidget(keyBox);
    layout->addWidget(keyResultLine_);
    layout->addWidget(saveKeyButton_, 0, Qt::AlignLeft);
    layout->addWidget(connectResultLine_);

    // Whether the key can be checked or saved depends on this text, and so does the wording of an
    // accepted check. Clearing the field from code also emits this signal and so redraws at once.
    connect(keyField_, &QLineEdit::textChanged, this, &SetupSection::redraw);
    connect(checkKeyButton_, &QPushButton::clicked, this, &SetupSection::checkKey);
    connect(saveKeyButton_, &QPushButton::clicked, this, &SetupSection::saveKey);
}

// The symbol, path and install link get their content in redrawEgo; the login hint below them is
// fixed text and stays visible in both cases.
void SetupSection::addEgoGroup(QVBoxLayout* layout) {
    egoSymbol_ = new SymbolLabel(12);
    egoSymbol_->setObjectName("egoSymbol");
    // A real install path is long (/home/<someone>/.local/bin/ego-browser): it gives way in the
    // middle rather than widening the column.
    egoText_ = new ElidedLabel(Qt::ElideMiddle);
    TextStyle::apply(egoText_, Size::caption);
    egoText_->setObjectName("egoText");
    installEgo_ = PopoverControls::linkButton(QStringLiteral("Install ego lite"));
    installEgo_->setObjectName("installEgo");
    auto* egoRow = row(4);
    egoRow->addWidget(egoSymbol_);
    egoRow->addWidget(egoText_, 1);
    egoRow->addWidget(installEgo_, 0, Qt::AlignLeft);

    layout->addLayout(egoRow);
    layout->addWidget(PopoverControls::label(QStringLiteral("log in to LinkedIn there once"), Size::caption2, Tone::secondary));

    connect(installEgo_, &QAbstractButton::clicked, this, [this] { this->model().open(this->model().egoInstallURL()); });
}

void SetupSection::addAdvancedGroup(QVBoxLayout* layout) {
    auto* content = new QWidget;
    allowInsecure_ = new QCheckBox(QStringLiteral("Allow plain http off loopback"));
    allowInsecure_->setObjectName("allowInsecure");
    TextStyle::apply(allowInsecure_, Size::caption);
    forgetToken_ = PopoverControls::borderedButton(QStringLiteral("Forget token"));
    forgetToken_->setObjectName("forgetToken");
    removeKey_ = PopoverControls::borderedButton(QStringLiteral("Remove key"));
    removeKey_->setObjectName("removeKey");

    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 4, 0, 0);
    contentLayout->setSpacing(4);
    contentLayout->addWidget(allowInsecure_);
    contentLayout->addWidget(PopoverControls::label(QStringLiteral("The token travels in clear — only on a trusted network."),
                                                    Size::caption2, Tone::secondary, false, true));
    auto* buttons = row(8);
    buttons->setContentsMargins(0, 4, 0, 0);
    buttons->addWidget(forgetToken_);
    buttons->addWidget(removeKey_);
    buttons->addStretch(1);
    contentLayout->addLayout(buttons);

    advanced_ = new CollapsibleGroup(QStringLiteral("Advanced"), content, 0);
    advanced_->setObjectName("advancedGroup");
    TextStyle::apply(advanced_->titleButton(), Size::caption);
    advanced_->setExpanded(false);
    layout->addWidget(advanced_);

    // This fires for changes made in code too, which is why loadDrafts blocks the box's signals
    // while it fills it.
    connect(allowInsecure_, &QCheckBox::toggled, this, &SetupSection::allowInsecureToggled);
    // This button and the next show only while there is a token or a key to remove, as redraw
    // decides.
    connect(forgetToken_, &QPushButton::clicked, this, [this] { this->model().forgetToken(); });
    connect(removeKey_, &QPushButton::clicked, this, [this] { this->model().removeKey(); });
}

// Idle and failed share a title, so after a failure the button offers another attempt. The wording
// then depends only on whether a token is already stored. The switch has no default, which lets a
// compiler warn if a new kind is added without a title.
QString SetupSection::pairButtonTitle(const PairingState& pairing, bool hasToken) {
    switch (pairing.kind()) {
    case Kind::connecting: return QStringLiteral("Connecting…");
    case Kind::waiting: return QStringLiteral("Waiting for approval…");
    case Kind::idle:
    case Kind::failed: break;
    }
    return hasToken ? QStringLiteral("Connect again") : QStringLiteral("Connect to website");
}

QString SetupSection::remaining(Date tick, Date expiresAt) {
    // Fractions are cut, not rounded, so the countdown never shows more time than is left: 125.9
    // seconds become 125 and read "2:05".
    const double left = std::trunc(secondsBetween(tick, expiresAt));
    // Once the time is up the text stays at "0:00". Minutes are not carried into hours, so 3600
    // seconds read "60:00".
    const int s = left > 0 ? int(left) : 0;
    return QString::asprintf("%d:%02d", s / 60, s % 60);
}

// Picks the widget that should get the keyboard first in the current state. During a pairing that
// is the link or the cancel button, as the pair button and the server field are disabled then.
QWidget* SetupSection::firstFocus() const {
    switch (model().pairing().kind()) {
    case Kind::waiting: return reopen_;
    case Kind::connecting: return cancelButton_;
    case Kind::idle:
    case Kind::failed: break;
    }
    // With a token stored and no pairing under way, nothing here needs attention first, and
    // callers must be ready for a null pointer.
    if (model().hasToken()) return nullptr;
    // A disabled button cannot take the focus. When the address is blank the server field is
    // returned instead, which is also where the user has to type.
    return pairButton_->isEnabled() ? static_cast<QWidget*>(pairButton_) : serverField_;
}

// The drafts are filled before the base class handles the event, so the first picture already has
// them.
void SetupSection::showEvent(QShowEvent* event) {
    loadDrafts();
    ModelView::showEvent(event);
}

void SetupSection::loadDrafts() {
    // Later shows return here, so text the user typed but did not submit survives hiding and
    // showing the section.
    if (loaded_) return;
    loaded_ = true;
    const SettingsStore& settings = model().settings();
    // This emits textChanged when the text differs, which sets the tooltip and redraws before the
    // check box below is loaded. The redraw at the end covers the case where no signal came.
    serverField_->setText(settings.serverURL().isEmpty() ? AppInfo::defaultServerURL() : settings.serverURL());
    serverField_->setCursorPosition(0);  // a URL longer than the field shows its beginning
    // Filling the draft is not the user's choice: the setting is not written again.
    const QSignalBlocker quiet(allowInsecure_);
    allowInsecure_->setChecked(settings.allowInsecure());
    redraw();
}

void SetupSection::tickNow() {
    // A timeout can arrive after the pairing has moved on but before a redraw has stopped the
    // timer; it is then ignored.
    if (model().pairing().kind() != Kind::waiting) return;
    // The countdown is drawn from this stored time, so redraws between two ticks, such as those
    // from typing, leave it unchanged.
    tick_ = now_();
    redraw();
}

// While this is true a pairing is in progress: the server field, the pair button and "Save key"
// are disabled, and "Cancel" is shown.
bool SetupSection::waitingOrConnecting() const {
    const Kind kind = model().pairing().kind();
    return kind == Kind::waiting || kind == Kind::connecting;
}

// Takes a snapshot of the form as it stands at the call; edits made while a check is running do
// not reach it.
ConnectDraft SetupSection::draft() const {
    // The key field asks for a DeepSeek key: a key typed here is for the default provider.
    return ConnectDraft{serverField_->text(), std::string(), keyField_->text().toStdString(), allowInsecure_->isChecked()};
}

QString SetupSection::keyOkText() const {
    QString shown;
    if (model().hasKey()) {
        shown = model().keyLast4().value_or(QString());
    } else if (keyField_->text().isEmpty()) {
        shown = QStringLiteral("(none)");
    } else {
        // The typed key is masked before it goes into the message, so the plain label does not
        // reveal what the password field hides.
        shown = QString::fromStdString(SecretStore::mask(keyField_->text().toStdString()));
    }
    return QStringLiteral("Key accepted ") + shown + QStringLiteral(" — not saved until Save key / Connect.");
}

void SetupSection::redraw() {
    const PairingState& pairing = model().pairing();
    const bool waiting = pairing.kind() == Kind::waiting;
    // A new expiry time means a new code, so the clock is read afresh before the countdown is
    // drawn. Otherwise a tick_ left from ten minutes ago would make a code with 5:00 left read
    // "15:00".
    if (waiting && tickedFor_ != pairing.expiresAt()) tick_ = now_();
    // Forgetting the expiry outside the waiting state makes the next wait read the clock again,
    // even if its expiry time were the same.
    tickedFor_ = waiting ? std::optional<Date>(pairing.expiresAt()) : std::nullopt;
    // The timer runs only while a code counts down: an idle application sleeps.
    if (waiting != ticker_.isActive()) waiting ? ticker_.start() : ticker_.stop();

    // These helpers read tick_ and the stored results but do not change them, so the time has to
    // be settled above first.
    redrawPairingRow();
    redrawPairingStatus();
    redrawKey();
    redrawConnectResult();
    redrawEgo();
    forgetToken_->setVisible(model().hasToken());
    removeKey_->setVisible(model().hasKey());
}

// The server field, the pair and cancel buttons and the stored token's mask.
void SetupSection::redrawPairingRow() {
    const AppModel& m = model();
    const PairingState& pairing = m.pairing();
    const bool pairingBusy = waitingOrConnecting();
    serverField_->setEnabled(!pairingBusy);
    pairButton_->setText(pairButtonTitle(pairing, m.hasToken()));
    // Three things must hold: no key check or save is running, no pairing is under way, and the
    // address has more than blanks in it. A pairing does not set busy_, which is why both are
    // tested.
    pairButton_->setEnabled(!busy_ && !pairingBusy && !trimmedBlanks(serverField_->text()).isEmpty());
    cancelButton_->setVisible(pairingBusy);
    const bool settled = pairing.kind() == Kind::idle || pairing.kind() == Kind::failed;
    // A token can still be stored while a new pairing runs; its mask is hidden until that pairing
    // has settled.
    connectedLabel_->setVisible(m.hasToken() && settled);
    connectedLabel_->setText(QStringLiteral("connected ") + m.tokenLast4().value_or(QString()));
}

// Below the row, by the pairing's state: the explanation, the code and its countdown, the check
// after approval, or the failure.
void SetupSection::redrawPairingStatus() {
    const PairingState& pairing = model().pairing();
    explanation_->setVisible(pairing.kind() == Kind::idle && !model().hasToken());
    waitingBox_->setVisible(pairing.kind() == Kind::waiting);
    if (pairing.kind() == Kind::waiting) {
        code_->setText(ServerText::bounded(pairing.userCode(), ServerText::valueLimit));
        code_->setAccessibleName(QStringLiteral("Code ") + AccessibleRoles::spelled(pairing.userCode()));
        // The address is set only when it differs. This runs at each tick, and setting the text
        // again would drop a selection the user is making in order to copy it.
        if (approveURL_->text() != pairing.verifyURL().toString()) {
            approveURL_->setText(pairing.verifyURL().toString());
            approveURL_->setCursorPosition(0);
            approveURL_->setToolTip(approveURL_->text());
        }
        expires_->setText(QStringLiteral("Approve it in your browser — expires in ") +
                          remaining(tick_, pairing.expiresAt()) + QStringLiteral("."));
    }
    connectingRow_->setVisible(pairing.kind() == Kind::connecting);
    if (pairing.kind() == Kind::connecting) {
        // The user name comes from the server, so its length is bounded before it is put in the
        // label, as is done for the code above.
        approved_->setText(QStringLiteral("Approved as ") + ServerText::bounded(pairing.username(), ServerText::valueLimit) +
                           QStringLiteral(" — checking the connection…"));
    }
    failedRow_->setVisible(pairing.kind() == Kind::failed);
    if (pairing.kind() == Kind::failed) failedMessage_->setText(pairing.message());
}

// The key field, "Check key" with its result, and "Save key".
void SetupSection::redrawKey() {
    const AppModel& m = model();
    keyField_->setPlaceholderText(m.hasKey() ? QStringLiteral("stored ") + m.keyLast4().value_or(QString())
                                             : QStringLiteral("sk-… (optional — enrich/apply need it)"));
    // An empty field is enough when a key is already stored, so a stored key can be checked
    // without typing it again.
    checkKeyButton_->setEnabled(!busy_ && (!keyField_->text().isEmpty() || m.hasKey()));
    keyResultLine_->setVisible(keyResult_.has_value());
    if (keyResult_) keyResultLine_->display(*keyResult_, keyOkText());

    // Saving alone needs a stored token. Without one the button stays hidden, and the typed key
    // goes along with startPairing instead.
    saveKeyButton_->setVisible(m.hasToken() && !keyField_->text().isEmpty());
    saveKeyButton_->setText(busy_ ? QStringLiteral("Saving…") : QStringLiteral("Save key"));
    // A pairing also takes the typed key and ends in a connect result, so saving waits until it is
    // over.
    saveKeyButton_->setEnabled(!busy_ && !waitingOrConnecting());
}

void SetupSection::redrawConnectResult() {
    // With no result there is nothing to compare or word, so the line is hidden and keeps its old
    // text.
    if (!connectResult_) {
        connectResultLine_->setVisible(false);
        return;
    }
    const PairingState& pairing = model().pairing();
    // A result without a user name still gives a whole sentence, with "?" in its place. The same
    // text is used below for the comparison, so both calls work from one wording.
    const QString okText = QStringLiteral("Connected as ") + connectResult_->username.value_or(QStringLiteral("?")) +
                           QStringLiteral(" — driver started.");
    connectResultLine_->display(*connectResult_, okText);
    // A pairing whose check failed already shows that failure as its own message; once is enough.
    const bool saidAlready =
        pairing.kind() == Kind::failed && pairing.message() == ResultLine::textFor(*connectResult_, okText);
    connectResultLine_->setVisible(!saidAlready);
}

void SetupSection::redrawEgo() {
    // The path doubles as the flag: when it is absent, the warning symbol, the "not found" text
    // and the install link appear together.
    const auto& ego = model().egoPath();
    egoSymbol_->setSymbol(ego ? QStringLiteral("checkmark.circle") : QStringLiteral("exclamationmark.triangle"),
                          ego ? TextStyle::green() : TextStyle::orange());
    egoText_->setValue(ego ? QStringLiteral("ego lite: ") + *ego : QStringLiteral("ego lite not found"));
    egoSymbol_->setAccessibleName(ego ? QStringLiteral("found") : QStringLiteral("not found"));
    installEgo_->setVisible(!ego);
}

void SetupSection::startPairing() {
    // Results of earlier actions are dropped first, so they do not stand beside the new attempt's
    // progress.
    connectResult_.reset();
    keyResult_.reset();
    // The callback can run after this widget is gone. The QPointer turns null when the section is
    // destroyed, whereas a captured this would dangle.
    QPointer<SetupSection> self(this);
    model().startPairing(serverField_->text(), allowInsecure_->isChecked(), keyField_->text().toStdString(),
                         [self](const ConnectResult& result) {
                             if (!self) return;
                             self->connectResult_ = result;
                             // The typed key is cleared only after a clean end; after a failure it
                             // stays in the field for another try.
                             if (result.reason.kind() == ExitReason::Kind::clean) self->keyField_->clear();
                             self->redraw();
                         });
    redraw();
}

void SetupSection::checkKey() {
    // The flag is set before the redraw, so the buttons are already disabled when the check starts
    // and a second click cannot start another. It falls again only in the callback, so dryRun has
    // to report each outcome, failures included.
    busy_ = true;
    keyResult_.reset();
    redraw();
    QPointer<SetupSection> self(this);
    model().connectFlow().dryRun(draft(), true, [self](const ConnectResult& result) {
        if (!self) return;
        self->busy_ = false;
        self->keyResult_ = result;
        self->redraw();
    });
}

void SetupSection::saveKey() {
    busy_ = true;
    // The last key check is kept for now and goes only if saving succeeds; just the old connect
    // result is removed at the start.
    connectResult_.reset();
    redraw();
    QPointer<SetupSection> self(this);
    model().connect(draft(), [self](const ConnectResult& result) {
        if (!self) return;
        // This comes before the field is cleared, because clearing a non-empty field redraws at
        // once and that redraw should already see the section as free.
        self->busy_ = false;
        self->connectResult_ = result;
        if (result.reason.kind() == ExitReason::Kind::clean) {
            self->keyField_->clear();
            // The check's message says the key is not saved yet, which is no longer true after a
            // clean connect.
            self->keyResult_.reset();
        }
        self->redraw();
    });
}

void SetupSection::reopenApprovePage() {
    const PairingState& state = model().pairFlow().state();
    // The state is read again at the click, so nothing is opened if the code has expired or been
    // approved since the link was drawn.
    if (state.kind() == Kind::waiting) model().open(state.verifyURL());
}

void SetupSection::allowInsecureToggled(bool on) {
    // The choice is stored at once and does not wait for a connect. draft and startPairing read
    // the box itself, so they use the same value.
    model().settings().setAllowInsecure(on);
    redraw();
}

}  // namespace qbr
