#pragma once

#include "protocol/server_settings.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qbr {

// The server's greeting, read once with Python's rules: the protocol it speaks, who the token
// belongs to, and the settings of the serve loop. Texts are as the server sent them; whoever
// quotes them in a log line bounds them first. A plain value.
struct Greeting {
    // "protocol" as an integer; absent when missing or null, and when it is no integer (then
    // unreadableProtocol holds its text, "?" when it has none).
    std::optional<std::int64_t> protocol;
    std::optional<std::string> unreadableProtocol;
    std::string username = "?";  // "user"."username"
    std::string userIdText = "?";  // "user"."id" as text
    std::int64_t userId = 0;       // "user"."id" as an integer, 0 when it is none
    std::string driverVersion;     // "driver_version", shown by the host
    ServerSettings settings;

    // Never fails: a "user" that is not an object reads as {}.
    static Greeting from(const nlohmann::json& reply);
};

}  // namespace qbr
