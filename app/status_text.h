#pragma once

#include "runtime/contract.h"

#include <QString>

#include <optional>

namespace qbr {

// What the user reads about how an engine run ended: a title, a detail line and the next step
// to suggest. Pure; built by describe(). Any thread.
struct StatusText {
    // What the user should do next; the status header turns each into a button.
    enum class Action { none, installEgo, downloadUpdate, fixToken, fixKey, fixServer };

    QString title;
    QString detail;
    Action action = Action::none;

    bool operator==(const StatusText&) const = default;

    // `keyLast4` is the masked LLM key ("····abcd") or none; `retryIn` the whole seconds until the
    // next attempt, when one is scheduled.
    static StatusText describe(const ExitReason& reason, const std::optional<QString>& keyLast4 = std::nullopt,
                               std::optional<int> retryIn = std::nullopt);
};

}  // namespace qbr
