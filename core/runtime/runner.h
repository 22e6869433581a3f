#pragma once

#include "base/timings.h"
#include "protocol/greeting.h"
#include "runtime/contract.h"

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
// run() is called once, on a host thread; stop() and drain() are safe from any thread, at any time,
// more than once.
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
    // Ends the run gracefully: no job is leased any more, the running ones finish, and run()
    // returns clean (see Driver::drain). Asked during start-up, the run starts serving drained and
    // ends at once. A stop() still ends a drain at once.
    void drain();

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
    // What the start-up steps find out, each step adding to it, handed to serving.
    struct Startup {
        std::string envFilePath;              // only named in hints
        std::string server;                   // as configured, the default when empty
        std::string llmBase;                  // without trailing "/"
        std::string llmHost;                  // the LLM base's host, for log lines
        std::string execPath;                 // the executor as found on the search path
        std::vector<std::string> argv;        // the command's words, the first as written
        std::shared_ptr<Api> api;             // the run's client
        std::uint64_t greetingEpoch = 0;      // the client's cancel epoch the greeting belongs to
        Greeting greeting;                    // its settings with the config's overrides
    };

    // The start-up sequence, one step after another. A step that can end the run returns the
    // reason to end with, or nothing when start-up goes on.
    ExitReason start();
    // Where the run goes, from the config: the server, the LLM base and its host.
    Startup addresses() const;
    // A token, and a server URL that may carry it.
    std::optional<ExitReason> checkConfig(const Startup& startup) const;
    // Splits the executor command and finds its first word.
    std::optional<ExitReason> findExecutor(Startup& startup) const;
    // Makes the run's client (with the configured trust anchors) and hands it to stop().
    std::optional<ExitReason> makeClient(Startup& startup);
    void logBanner(const Startup& startup) const;
    // Greets the server and keeps what it said; a refused token, an out-of-date driver and an
    // unreachable server end the run here.
    std::optional<ExitReason> greet(Startup& startup);
    static std::optional<ExitReason> checkProtocol(const Greeting& greeting);
    // Logs who the server says we are and tells the observer.
    void announce(const Greeting& greeting);
    // The config's overrides of the server's settings: idle close, reap interval, jobs at once.
    void applySettings(ServerSettings& settings) const;
    // The --check-llm step: a key must be given, and the provider must accept it.
    std::optional<ExitReason> checkLLM(const Startup& startup);
    std::optional<ExitReason> checkLLMKey(const std::string& llmBase, const std::string& llmHost);
    // Everything after the checks: builds the serve loop, serves, and returns how serving ended.
    ExitReason serve(Startup startup);
    // Removes the job folders in the staging root that no running engine holds.
    void removeStaleJobFolders();
    ExitReason fail(ExitReason reason);

    // Fixed after construction.
    const DriverConfig config_;
    const std::shared_ptr<LogSink> log_;
    const Timings timings_;

    std::mutex lock_;
    std::weak_ptr<DriverObserver> observer_;  // guarded by lock_
    std::shared_ptr<Driver> driver_;          // guarded by lock_; the serve loop while serving
    std::shared_ptr<Api> api_;                // guarded by lock_; the run's client once created
    bool stopRequested_ = false;              // guarded by lock_
    bool drainRequested_ = false;             // guarded by lock_
    std::shared_ptr<ChatClient> llmCheck_;    // guarded by lock_; the key check's client while it runs
};

}  // namespace qbr
