#pragma once

#include "base/timings.h"
#include "runtime/contract.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbr {

class Api;
class ChatClient;
class Driver;
class LogSink;

// Runs the engine once: checks the configuration, finds the executor, greets the server, then
// serves until stopped, revoked, out of date, or a budget or idle limit is reached.
// run() is called once, on a host thread; stop() is safe from any thread, at any time, more than once.
class DriverRunner {
public:
    DriverRunner(DriverConfig config, std::shared_ptr<LogSink> log,
                 std::weak_ptr<DriverObserver> observer = {}, Timings timings = {});
    ~DriverRunner();
    DriverRunner(const DriverRunner&) = delete;
    DriverRunner& operator=(const DriverRunner&) = delete;

    // Never throws: every failure is one error line in the log and the same text in the reason.
    ExitReason run();
    void stop();

    const DriverConfig& config() const { return config_; }
    void setObserver(std::weak_ptr<DriverObserver> observer);

    // The host of a URL in lower case; for text that is not a URL with a host, what follows the
    // last "@" of the part before the first "/" after "://" (case and port kept).
    static std::string hostname(std::string_view url);
    // The environment of every child process: ours without the secrets, with the executor's
    // folder and the extra folders in front of PATH.
    static std::map<std::string, std::string> childEnvironment(const std::string& execPath,
                                                               const std::vector<std::string>& extraPathDirs);

private:
    // What the start-up sequence found out, handed to serving.
    struct Startup {
        std::string execPath;                 // the executor as found on the search path
        std::vector<std::string> argv;        // the command's words, the first as written
        nlohmann::json settings;              // the greeting reply with the config's overrides
        std::int64_t concurrency = 3;         // before the serve loop clamps it
        std::string llmBase;                  // without trailing "/"
    };

    ExitReason start();
    // Everything after the checks: builds the serve loop, serves, maps how serving ended.
    ExitReason serve(Startup startup);
    ExitReason fail(ExitReason reason);
    // The --check-llm step: absent when the provider accepts the key, else the reason to end with.
    std::optional<ExitReason> checkLLMKey(const std::string& llmBase, const std::string& llmHost);

    // Fixed after construction.
    const DriverConfig config_;
    const std::shared_ptr<LogSink> log_;
    const Timings timings_;

    std::mutex lock_;
    std::weak_ptr<DriverObserver> observer_;  // guarded by lock_
    std::shared_ptr<Driver> driver_;          // guarded by lock_; the serve loop while serving
    std::shared_ptr<Api> api_;                // guarded by lock_; the run's client once created
    bool stopRequested_ = false;              // guarded by lock_
    std::shared_ptr<ChatClient> llmCheck_;    // guarded by lock_; the key check's client while it runs
};

}  // namespace qbr
