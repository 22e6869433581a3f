#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qbr {

// What the command line of qbr-driver says, before the environment and the env file are consulted.
// Each engine option maps to one DriverConfig field; absent means "not given". The driver token and
// the LLM key are never options: a command line is visible to every user of the machine.
struct Options {
    std::optional<std::string> server;        // --server URL
    std::optional<std::string> execCommand;   // --exec COMMAND (one string; the engine splits it)
    std::vector<std::string> extraPathDirs;   // --path DIR, repeatable, in the order given
    std::optional<double> pollWait;           // --poll-wait SECONDS
    std::optional<std::int64_t> maxJobs;      // --max-jobs N
    std::optional<std::int64_t> maxLLMJobs;   // --max-llm-jobs N (1 or more)
    std::optional<std::int64_t> serveJobs;    // --serve-jobs N
    std::optional<double> idleExit;           // --idle-exit SECONDS
    std::optional<double> idleClose;          // --idle-close SECONDS
    std::optional<double> reapInterval;       // --reap-interval SECONDS
    bool sweepAll = false;                    // --sweep-all
    bool noSweep = false;                     // --no-sweep
    bool insecure = false;                    // --insecure
    std::optional<std::string> caCertPath;    // --ca-cert PATH
    bool dryRun = false;                      // --dry-run
    bool checkLLM = false;                    // --check-llm
    std::optional<std::string> llmBase;       // --llm-base URL
    std::optional<std::string> clientHeader;  // --client TEXT
    std::optional<std::string> envFile;       // --env-file PATH
    std::optional<std::int64_t> maxDownloadBytes;  // --max-download-bytes N
    std::optional<bool> color;                // --color / --no-color, the last one wins; absent: decide by the terminal
    bool version = false;                     // --version
    bool help = false;                        // --help, -h

    bool operator==(const Options&) const = default;
};

// A command line that cannot be run. what() names the option and says what is wrong, without the
// program name; the host prints it and exits with status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the arguments after the program name. Values follow their option as the next argument or
// after "=" ("--max-jobs 2", "--max-jobs=2"). Counts are non-negative integers, durations
// non-negative seconds within each option's range (the poll wait at most 600, the idle limits at
// most 30 days, the reap interval 1 to 86400). Throws UsageError for an unknown option, a
// missing, malformed or out-of-range value, a stray argument, or an attempt to pass a secret.
Options parseOptions(const std::vector<std::string>& args);

// The text of --help.
std::string usageText();

// The text of --version: the driver's version and the protocol it speaks.
std::string versionText();

}  // namespace qbr
