#pragma once

#include "status_text.h"

#include "runtime/contract.h"

#include <QString>

#include <optional>

namespace qbr {

// How a connection check ended, as the user is told: `reason` is clean when the connection is
// good; `username` is the account the server reported, when the greeting got that far.
// A value: any thread.
struct ConnectResult {
    ExitReason reason;
    std::optional<QString> username;
    StatusText text;

    bool operator==(const ConnectResult&) const = default;
};

}  // namespace qbr
