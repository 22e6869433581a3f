#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qbr {

// What the server's greeting sets for the serve loop, read with Python's rules; a field is absent
// when the server sent none it could use. The host's own options override a field by setting it.
// The serve loop applies its defaults and bounds, and its warnings name the keys below.
// A plain value.
struct ServerSettings {
    static constexpr const char* idleCloseKey = "idle_close_seconds";
    static constexpr const char* reapIntervalKey = "reap_interval_seconds";
    static constexpr const char* cleanupTimeoutKey = "cleanup_timeout_seconds";
    static constexpr const char* spacePatternKey = "space_pattern";
    static constexpr const char* maxJobsKey = "max_jobs";

    std::optional<double> idleClose;         // seconds a job's task space may stay unused
    std::optional<double> reapInterval;      // seconds between the reaper's passes
    std::optional<double> cleanupTimeout;    // the limit of one maintenance script, in seconds
    std::optional<std::string> spacePattern;  // a Python regular expression; a truthy value's text
    std::optional<std::int64_t> maxJobs;     // browser jobs at once, before the serve loop clamps it

    // Never fails: a value of the wrong type leaves its field absent.
    static ServerSettings from(const nlohmann::json& greeting);

    // A JSON number (a boolean counts as 1 or 0), or a string that is wholly a floating-point
    // literal; absent for anything else.
    static std::optional<double> number(const nlohmann::json* value);
};

}  // namespace qbr
