/*
 * Turns a failed pairing request into the one line of text the user reads.
 */
#include "pairing_error.h"

namespace qbr {

QString PairingError::description() const {
    switch (kind_) {
    case Kind::refused:
    case Kind::transport:
        return message_;
    case Kind::http:
        return QStringLiteral("HTTP ") + QString::number(status_) +
               (message_.isEmpty() ? QString() : QStringLiteral(": ") + message_);
    case Kind::badReply:
        return QStringLiteral("Unexpected reply from the server: ") + message_;
    case Kind::badURL:
        return QStringLiteral("The server URL is not valid.");
    }
    // With no default label, compilers can warn when a new Kind lacks its case.
    return message_;
}

}  // namespace qbr
