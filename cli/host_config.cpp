/*
 * Merges the command line with two layers of named settings, the process environment and the env
 * file, into one DriverConfig. configEnvironment takes the first layer as a snapshot, which the
 * host does before it erases the secrets from its environment; buildConfig then resolves the named
 * settings through layered and copies the other options across.
 */
#include "host_config.h"

#include "base/constants.h"

#include <cstdlib>

namespace qbr {

namespace {

// The first non-empty of: the option, the environment's value of `name`, the env file's.
std::optional<std::string> layered(const std::optional<std::string>& option, const ConfigSources& sources,
                                   const std::string& name) {
    // An empty option counts as absent, so "--server=" still falls through to the environment.
    if (option && !option->empty()) return option;
    for (const auto* layer : {&sources.environment, &sources.envFile}) {
        const auto found = layer->find(name);
        if (found != layer->end() && !found->second.empty()) return found->second;
    }
    return std::nullopt;
}

}  // namespace

DriverConfig buildConfig(const Options& options, const ConfigSources& sources) {
    DriverConfig config(layered(options.server, sources, DriverConstants::serverEnv).value_or(""),
                        layered(std::nullopt, sources, DriverConstants::tokenEnv).value_or(""));
    config.llmKey = layered(std::nullopt, sources, DriverConstants::llmKeyEnv).value_or("");
    config.llmBase =
        layered(options.llmBase, sources, DriverConstants::llmBaseEnv).value_or(DriverConstants::llmDefaultBase);

    // The guarded fields keep DriverConfig's own default when the option is absent; the unguarded
    // ones are assigned either way.
    if (options.execCommand) config.execCommand = *options.execCommand;
    config.extraPathDirs = options.extraPathDirs;
    if (options.pollWait) config.pollWait = *options.pollWait;
    config.maxJobs = options.maxJobs;
    if (options.maxLLMJobs) config.maxLLMJobs = *options.maxLLMJobs;
    config.serveJobs = options.serveJobs;
    config.idleExit = options.idleExit;
    config.idleClose = options.idleClose;
    config.reapInterval = options.reapInterval;
    config.sweepAll = options.sweepAll;
    config.noSweep = options.noSweep;
    config.insecure = options.insecure;
    config.caCertPath = options.caCertPath;
    config.dryRun = options.dryRun;
    config.checkLLM = options.checkLLM;
    config.clientHeader = options.clientHeader;
    config.envFilePath = options.envFile;
    // parseOptions has already refused 0 and negative numbers, so the cast to unsigned cannot
    // wrap.
    if (options.maxDownloadBytes) config.maxDownloadBytes = static_cast<std::uint64_t>(*options.maxDownloadBytes);
    return config;
}

std::map<std::string, std::string> configEnvironment() {
    std::map<std::string, std::string> values;
    for (const char* name : {DriverConstants::serverEnv, DriverConstants::tokenEnv, DriverConstants::llmKeyEnv,
                             DriverConstants::llmBaseEnv}) {
        // An unset name gets no entry; one set to an empty text does, and layered skips it.
        if (const char* value = std::getenv(name)) values[name] = value;
    }
    return values;
}

}  // namespace qbr
