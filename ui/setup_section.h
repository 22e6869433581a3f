#pragma once

#include "clock.h"
#include "connect_draft.h"
#include "connect_result.h"
#include "model_view.h"
#include "pairing_state.h"

#include <QTimer>

#include <functional>
#include <optional>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace qbr {

class CollapsibleGroup;
class ElidedLabel;
class ResultLine;
class SymbolLabel;
class UrlField;

// The content of the popover's "Setup" group: the server URL and the pairing button with the
// pairing's progress (while a code waits, the code and the approve page's address, selectable and
// with "Copy", for a browser that did not open), the optional DeepSeek key with "Check key" and "Save key", whether the
// ego-browser was found, and under "Advanced" plain http, forgetting the token and removing the
// key.
//
// What the user types lives only here (the drafts: server, key, plain http) until a model
// operation succeeds; the one exception is the plain-http switch, which also writes the setting at
// once. The drafts are filled from the settings the first time the section is shown and never
// again, so a redraw never overwrites what the user typed. A key check or save in flight
// (`busy`) disables the pair, check and save buttons; every outcome is shown in place.
//
// The countdown's `tick` is taken when a code is first shown, so its first second is right
// however long the section has existed; then, only while a pairing code is shown, a timer fires
// every second, moves `tick` to the current time and redraws. The timer starts with the code and
// stops when it goes, so the section wakes nobody the rest of the time. Main thread only.
class SetupSection : public ModelView {
    Q_OBJECT
public:
    using Now = std::function<Date()>;

    // `now` is the clock the pair flow's expiry dates come from.
    SetupSection(AppModel& model, Now now, QWidget* parent = nullptr);

    void redraw() override;
    // What the timer does each second.
    void tickNow();
    // Whether that timer is running (only while a code waits for approval).
    bool ticking() const { return ticker_.isActive(); }

    // "Connecting…", "Waiting for approval…", else "Connect again" with a stored token or
    // "Connect to website" without.
    static QString pairButtonTitle(const PairingState& pairing, bool hasToken);
    // Where the keyboard focus belongs when the panel opens in the section's present state: the
    // approve page's link while a code waits, "Cancel" while connecting, the server field when it
    // is empty or "Connect to website" when it is not, as long as no token is stored; else none.
    QWidget* firstFocus() const;
    // The code's time left as "m:ss": whole seconds from `tick` to `expiresAt`, cut toward zero,
    // never below 0.
    static QString remaining(Date tick, Date expiresAt);

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The builders, one per group, in the order the groups stand: each makes its controls, adds
    // them to the section's layout and connects them.
    void addPairingGroup(QVBoxLayout* layout);     // server URL, pair and cancel, explanation
    void addPairingProgress(QVBoxLayout* layout);  // the code, the check after approval, a failure
    QWidget* buildWaitingBox();
    QWidget* buildConnectingRow();
    QWidget* buildFailedRow();
    void addKeyGroup(QVBoxLayout* layout);       // the key, its check and save, the results
    void addEgoGroup(QVBoxLayout* layout);       // whether the ego-browser was found
    void addAdvancedGroup(QVBoxLayout* layout);  // plain http, forget token, remove key

    // The redraw's steps, one per group, in the order the groups stand.
    void redrawPairingRow();
    void redrawPairingStatus();
    void redrawKey();
    void redrawConnectResult();
    void redrawEgo();

    void loadDrafts();
    void startPairing();
    void checkKey();
    void saveKey();
    void reopenApprovePage();
    void allowInsecureToggled(bool on);
    ConnectDraft draft() const;
    bool waitingOrConnecting() const;
    QString keyOkText() const;

    const Now now_;
    Date tick_;
    std::optional<Date> tickedFor_;  // the expiry of the code that `tick_` was taken for
    QTimer ticker_;
    bool busy_ = false;
    bool loaded_ = false;
    std::optional<ConnectResult> connectResult_;
    std::optional<ConnectResult> keyResult_;

    UrlField* serverField_ = nullptr;
    QPushButton* pairButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QLabel* connectedLabel_ = nullptr;
    QLabel* explanation_ = nullptr;
    QWidget* waitingBox_ = nullptr;
    QLabel* code_ = nullptr;
    QLabel* expires_ = nullptr;
    QLineEdit* approveURL_ = nullptr;
    QAbstractButton* reopen_ = nullptr;
    QWidget* connectingRow_ = nullptr;
    QLabel* approved_ = nullptr;
    QWidget* failedRow_ = nullptr;
    QLabel* failedMessage_ = nullptr;
    QLineEdit* keyField_ = nullptr;
    QPushButton* checkKeyButton_ = nullptr;
    ResultLine* keyResultLine_ = nullptr;
    QPushButton* saveKeyButton_ = nullptr;
    ResultLine* connectResultLine_ = nullptr;
    SymbolLabel* egoSymbol_ = nullptr;
    ElidedLabel* egoText_ = nullptr;
    QAbstractButton* installEgo_ = nullptr;
    CollapsibleGroup* advanced_ = nullptr;
    QCheckBox* allowInsecure_ = nullptr;
    QPushButton* forgetToken_ = nullptr;
    QPushButton* removeKey_ = nullptr;
};

}  // namespace qbr
