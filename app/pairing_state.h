#pragma once

#include "clock.h"

#include <QString>
#include <QUrl>

namespace qbr {

// What the popover shows of a pairing attempt. Compared by kind and payload.
// A value: any thread.
class PairingState {
public:
    enum class Kind { waiting, connecting, failed, idle };

    // A code was issued and the approve page opened; polling goes on until `expiresAt`.
    static PairingState waiting(QString userCode, QUrl verifyURL, Date expiresAt) {
        PairingState state(Kind::waiting);
        state.text_ = std::move(userCode);
        state.verifyURL_ = std::move(verifyURL);
        state.expiresAt_ = expiresAt;
        return state;
    }
    // The user approved; the token is being checked and saved.
    static PairingState connecting(QString username) { return PairingState(Kind::connecting, std::move(username)); }
    // The attempt ended without a connection; the message is shown.
    static PairingState failed(QString message) { return PairingState(Kind::failed, std::move(message)); }
    static PairingState idle() { return PairingState(Kind::idle); }

    Kind kind() const { return kind_; }
    // waiting: the user code; connecting: the username; failed: the message; idle: empty.
    const QString& userCode() const { return text_; }
    const QString& username() const { return text_; }
    const QString& message() const { return text_; }
    // For waiting.
    const QUrl& verifyURL() const { return verifyURL_; }
    Date expiresAt() const { return expiresAt_; }

    bool operator==(const PairingState&) const = default;

private:
    explicit PairingState(Kind kind, QString text = {}) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    QString text_;
    QUrl verifyURL_;
    Date expiresAt_{};
};

}  // namespace qbr
