#pragma once

#include "base/event.h"
#include "base/timings.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qbr {

class LogSink;

// The browser's task spaces, listed and closed through small maintenance scripts that the same
// executor runs as jobs do, each as a short-lived child with a time limit. Used by the serve loop
// (start-up sweep, idle reaper, shutdown sweep) and by workers closing the space of a job that
// ended badly. No operation throws.
// Thread-safe: every call starts its own process; only closes of the same space name are
// serialised, by that name's lock. No lock is held while a script runs except that name's own.
class Browser {
public:
    // The listing script: the executor prints "__SPACES__" and the open spaces as a JSON array.
    static constexpr const char* LIST_JS =
        "const spaces = await listTaskSpaces()\n"
        "cliLog('__SPACES__' + JSON.stringify(spaces || []))\n";
    static constexpr const char* spacesMarker = "__SPACES__";

    struct Result {
        std::int32_t code;               // the decoded exit status; 127 not started, 124 timed out
        std::vector<std::string> lines;  // standard output's lines, then standard error's
    };

    // timeout: the limit of one maintenance script, in seconds. softDescriptorLimit: the executor's
    // (see Spawn::launch). stopping: the engine's stop; a script that runs when it comes is killed,
    // and one that starts once it is set gets at most timings.stoppingTimeoutCap, as every request
    // does then. Null: never stopping.
    Browser(std::string execPath, std::vector<std::string> execArgv, std::map<std::string, std::string> env,
            double timeout, std::shared_ptr<LogSink> log, Timings timings = {},
            std::optional<std::uint64_t> softDescriptorLimit = std::nullopt, std::shared_ptr<Event> stopping = nullptr);
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // Runs one maintenance script. An executor that cannot start gives (127, [its error text]); one
    // that outlives the time limit, or whose output stays open past it (something it started holds
    // the pipes), or that still runs when the engine's stop comes, has its whole group killed and
    // gives (124, []).
    Result run(const std::string& script);
    // The executor's description of every open space (each an object with at least "name"), in its
    // order; empty when the listing failed or made no sense.
    std::vector<nlohmann::json> listSpaces();
    // The names in that listing, in its order: each space's "name" as text, when it has a
    // truthy one.
    std::vector<std::string> listSpaceNames();
    // Closes the space; true when the closing script exited with 0. Logs the outcome.
    bool closeSpace(const std::string& name);

    // The closing script for a space; the name is written as a JSON string literal.
    static std::string closeScript(const std::string& name);
    // The listing found in a maintenance script's output (see listSpaces()).
    static std::vector<nlohmann::json> parseListing(const std::vector<std::string>& lines);

    const std::string& execPath() const { return execPath_; }
    double timeout() const { return timeout_; }

private:
    std::mutex& lockFor(const std::string& name);

    // Fixed after construction.
    const std::string execPath_;
    const std::vector<std::string> execArgv_;
    const std::map<std::string, std::string> env_;
    const double timeout_;
    const std::shared_ptr<LogSink> log_;
    const Timings timings_;
    const std::optional<std::uint64_t> softDescriptorLimit_;
    const std::shared_ptr<Event> stopping_;

    std::mutex locksGuard_;
    std::map<std::string, std::unique_ptr<std::mutex>> locks_;  // guarded by locksGuard_; never shrinks
};

}  // namespace qbr
