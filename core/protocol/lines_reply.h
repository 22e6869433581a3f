#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace qbr {

// The server's answer to a lines upload (a heartbeat included): whether the job is still this
// engine's, and whether the user asked to cancel it. A plain value.
struct LinesReply {
    bool ok = true;
    bool cancel = false;
    std::optional<std::string> state;

    // Never fails: Python's truth for "ok" (true when absent) and "cancel", str() for "state".
    static LinesReply from(const nlohmann::json& object);
};

}  // namespace qbr
