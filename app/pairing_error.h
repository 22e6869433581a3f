#pragma once

#include <QString>

namespace qbr {

// Why a pairing request failed; description() is what the user reads. Compared by kind and payload.
// A value: any thread.
class PairingError {
public:
    enum class Kind { refused, http, transport, badReply, badURL };

    // The server URL policy turned the server down; the policy's message.
    static PairingError refused(QString message) { return PairingError(Kind::refused, std::move(message)); }
    // A reply outside 200–299; `detail` is the body's JSON "detail" string, or empty.
    static PairingError http(int status, QString detail) { return PairingError(Kind::http, std::move(detail), status); }
    // No reply: no connection, time-out, TLS failure, cancellation; the failure's own description.
    static PairingError transport(QString message) { return PairingError(Kind::transport, std::move(message)); }
    // A 2xx reply the app does not understand.
    static PairingError badReply(QString message) { return PairingError(Kind::badReply, std::move(message)); }
    static PairingError badURL() { return PairingError(Kind::badURL); }

    Kind kind() const { return kind_; }
    // The message of refused, transport and badReply; the detail of http.
    const QString& message() const { return message_; }
    // For http; 0 otherwise.
    int status() const { return status_; }

    // The message for refused and transport; "HTTP <status>" plus ": <detail>" when there is a
    // detail; "Unexpected reply from the server: <message>"; "The server URL is not valid.".
    QString description() const;

    bool operator==(const PairingError&) const = default;

private:
    explicit PairingError(Kind kind, QString message = {}, int status = 0)
        : kind_(kind), message_(std::move(message)), status_(status) {}
    Kind kind_;
    QString message_;
    int status_;
};

}  // namespace qbr
