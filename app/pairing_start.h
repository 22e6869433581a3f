#pragma once

#include <QString>

#include <cstdint>
#include <string>

namespace qbr {

// The server's reply to a pairing start: a device code for the app's polls, the short code the
// user compares in the browser, the approve page, and how long and how often to poll.
// A value: any thread.
struct PairingStart {
    std::string code;      // "code": sent back with every poll; never shown or logged
    QString userCode;      // "user_code"
    QString verifyPath;    // "verify_path": appended to the server base URL
    std::int64_t expiresIn = 0;  // "expires_in", seconds
    std::int64_t interval = 0;   // "interval", seconds

    bool operator==(const PairingStart&) const = default;
};

}  // namespace qbr
