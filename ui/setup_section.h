#pragma once

#include "clock.h"
#include "connect_draft.h"
#include "connect_result.h"
#include "model_view.h"
#include "pairing_state.h"

#include <QTimer>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace qbr {

class CollapsibleGroup;
class ResultLine;
class SymbolLabel;

// The content of the popover's "Setup" group: the server URL and the pairing button with the
// pairing's progress, the optional DeepSeek key with "Check key" and "Save key", whether the
// ego-browser was found, and under "Advanced" plain http, forgetting the token and removing the
// key.
//
// What the user types lives only here (the drafts: server, key, plain http) until a model
// operation succeeds; the one exception is the plain-http switch, which also writes the setting at
// once. The drafts are filled from the settings the first time the section is shown and never
// again, so a redraw never overwrites what the user typed. A key check or save in flight
// (`busy`) disables the pair, check and save buttons; every outcome is shown in place.
//
// A timer fires every second; only while a pairing code is shown does it move the countdown's
// `tick` to the current time and redraw. Main thread only.
class SetupSection : public ModelView {
    Q_OBJECT
public:
    using Now = std::function<Date()>;

    // `now` is the clock the pair flow's expiry dates come from.
    SetupSection(AppModel& model, Now now, QWidget* parent = nullptr);

    void redraw() override;
    // What the timer does each second.
    void tickNow();

    // "Connecting…", "Waiting for approval…", else "Connect again" with a stored token or
    // "Connect to website" without.
    static QString pairButtonTitle(const PairingState& pairing, bool hasToken);
    // The code's time left as "m:ss": whole seconds from `tick` to `expiresAt`, cut toward zero,
    // never below 0.
    static QString remaining(Date tick, Date expiresAt);

protected:
    void showEvent(QShowEvent* event) override;

private:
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
    QTimer ticker_;
    bool busy_ = false;
    bool loaded_ = false;
    std::optional<ConnectResult> connectResult_;
    std::optional<ConnectResult> keyResult_;

    QLineEdit* serverField_;
    QPushButton* pairButton_;
    QPushButton* cancelButton_;
    QLabel* connectedLabel_;
    QLabel* explanation_;
    QWidget* waitingBox_;
    QLabel* code_;
    QLabel* expires_;
    QWidget* connectingRow_;
    QLabel* approved_;
    QWidget* failedRow_;
    QLabel* failedMessage_;
    QLineEdit* keyField_;
    QPushButton* checkKeyButton_;
    ResultLine* keyResultLine_;
    QPushButton* saveKeyButton_;
    ResultLine* connectResultLine_;
    SymbolLabel* egoSymbol_;
    QLabel* egoText_;
    QPushButton* installEgo_;
    CollapsibleGroup* advanced_;
    QCheckBox* allowInsecure_;
    QPushButton* forgetToken_;
    QPushButton* removeKey_;
};

}  // namespace qbr
