#pragma once

#include "pairing_error.h"
#include "pairing_poll.h"
#include "pairing_start.h"

#include <QString>

#include <functional>
#include <string>
#include <variant>

namespace qbr {

// The server's two pairing endpoints as the pair flow sees them, so that a fake can stand in for
// the network. Called on the main thread; every completion runs there exactly once, on a later
// turn of the event loop (never inside the call, also for failures found before sending).
class PairingService {
public:
    using StartCompletion = std::function<void(const std::variant<PairingStart, PairingError>&)>;
    using PollCompletion = std::function<void(const std::variant<PairingPoll, PairingError>&)>;

    virtual ~PairingService() = default;
    // Asks for a new code on behalf of the machine called `host`.
    virtual void start(const QString& server, bool allowInsecure, const QString& host, StartCompletion completion) = 0;
    // Asks what became of the device code.
    virtual void poll(const QString& server, bool allowInsecure, const std::string& code, PollCompletion completion) = 0;
};

}  // namespace qbr
