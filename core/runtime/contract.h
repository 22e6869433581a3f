#pragma once

#include "base/constants.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbr {

// Everything that configures one engine run. A plain value; only server and token are given at
// construction. The engine reads no file during a run: this record is its whole configuration.
struct DriverConfig {
    DriverConfig(std::string serverURL, std::string driverToken)
        : server(std::move(serverURL)), token(std::move(driverToken)) {}

    std::string server;                      // empty: DriverConstants::defaultServer
    std::string token;                       // empty: no token (start-up refuses)
    std::string execCommand = DriverConstants::defaultExecutor;
    std::vector<std::string> extraPathDirs;  // searched before PATH, and put in front of children's PATH
    double pollWait = 25.0;
    std::optional<std::int64_t> maxJobs;     // absent or 0: the server's max_jobs
    std::int64_t maxLLMJobs = DriverConstants::maxLLMJobsDefault;  // LLM jobs at once, at least 1
    std::optional<std::int64_t> serveJobs;   // job budget
    std::optional<double> idleExit;
    std::optional<double> idleClose;
    std::optional<double> reapInterval;
    bool sweepAll = false;
    bool noSweep = false;
    bool insecure = false;
    std::optional<std::string> caCertPath;
    bool dryRun = false;
    bool checkLLM = false;
    std::string llmKey;                      // empty: no key
    std::string llmBase = DriverConstants::llmDefaultBase;  // empty: the default
    std::optional<std::string> clientHeader;
    std::optional<std::string> envFilePath;  // only named in hints
    // The soft descriptor limit the executor starts with: the host's before it raised its own
    // (see raiseDescriptorLimit()). Absent: the engine's own.
    std::optional<std::uint64_t> childDescriptorLimit;
    std::uint64_t maxDownloadBytes = std::uint64_t{1} << 30;  // the most one job file may have

    // "DriverConfig(server: …, token: …abcd, …)" with both secrets masked.
    std::string description() const;
};

// How a run ended. Compared by case and message.
class ExitReason {
public:
    enum class Kind { serverUnreachable, badConfig, tokenRevoked, outOfDate, llmKeyRejected, noExecutor, clean, stopped };

    static ExitReason serverUnreachable(std::string m) { return {Kind::serverUnreachable, std::move(m)}; }
    static ExitReason badConfig(std::string m) { return {Kind::badConfig, std::move(m)}; }
    static ExitReason tokenRevoked(std::string m) { return {Kind::tokenRevoked, std::move(m)}; }
    static ExitReason outOfDate(std::string m) { return {Kind::outOfDate, std::move(m)}; }
    static ExitReason llmKeyRejected(std::string m) { return {Kind::llmKeyRejected, std::move(m)}; }
    static ExitReason noExecutor(std::string m) { return {Kind::noExecutor, std::move(m)}; }
    static ExitReason clean() { return {Kind::clean, {}}; }
    static ExitReason stopped() { return {Kind::stopped, {}}; }

    Kind kind() const { return kind_; }
    // 1, 2, 3, 6, 7, 127, 0, 130 in the order of Kind.
    std::int32_t code() const;
    // The payload; empty for clean and stopped.
    const std::string& message() const { return message_; }
    bool operator==(const ExitReason&) const = default;

private:
    ExitReason(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

// What a running engine reports to its host, on engine threads (see each call). The engine holds
// the observer weakly; every operation may be left empty.
class DriverObserver {
public:
    virtual ~DriverObserver() = default;
    // Once, after a successful greeting; on the run() thread.
    virtual void driverConnected(const std::string& username, std::int64_t userId, const std::string& serverVersion);
    // The sorted lanes that hold a running job, after every change: on the run() thread after a
    // start, on the worker's thread after an end.
    virtual void driverBusyLanesChanged(const std::vector<std::string>& lanes);
    // A job was leased and its worker started; on the run() thread.
    virtual void driverJobStarted(std::int64_t id, const std::string& lane, const std::string& kind);
    // A worker ended; exitCode is 0 when it recorded none. On the worker's thread.
    virtual void driverJobFinished(std::int64_t id, const std::string& lane, std::int32_t exitCode,
                                   const std::optional<std::string>& error);
    // Polling failed and the engine waits this long before the next attempt; on the run() thread.
    virtual void driverRetrying(const std::string& message, double retryInSeconds);
    // A poll succeeded after one or more driverRetrying: the engine works again; on the run() thread.
    virtual void driverPollRecovered();
};

namespace ServerURLPolicy {
// Absent when the URL may carry the token; otherwise the message to show. A URL without a scheme
// is refused; plain http is refused off loopback unless insecure.
std::optional<std::string> refusal(std::string_view server, bool insecure);
}  // namespace ServerURLPolicy

namespace Executor {
// Where the executor command's first word is found (extra directories first, then PATH); absent
// when the command does not split, is empty, or is not found.
std::optional<std::string> locate(std::string_view command, const std::vector<std::string>& extraPathDirs);
}  // namespace Executor

}  // namespace qbr
