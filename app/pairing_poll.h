#pragma once

#include <QString>

#include <string>

namespace qbr {

// What became of a pairing code, by the server's poll reply. Compared by kind and payload.
// A value: any thread.
class PairingPoll {
public:
    enum class Kind { approved, pending, denied, expired };

    // The user approved; `token` is the new driver token.
    static PairingPoll approved(std::string token, QString username) {
        return PairingPoll(Kind::approved, std::move(token), std::move(username));
    }
    static PairingPoll pending() { return PairingPoll(Kind::pending); }
    static PairingPoll denied() { return PairingPoll(Kind::denied); }
    static PairingPoll expired() { return PairingPoll(Kind::expired); }

    Kind kind() const { return kind_; }
    // For approved; empty otherwise.
    const std::string& token() const { return token_; }
    const QString& username() const { return username_; }

    bool operator==(const PairingPoll&) const = default;

private:
    explicit PairingPoll(Kind kind, std::string token = {}, QString username = {})
        : kind_(kind), token_(std::move(token)), username_(std::move(username)) {}
    Kind kind_;
    std::string token_;
    QString username_;
};

}  // namespace qbr
