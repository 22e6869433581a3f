#pragma once

#include "options.h"
#include "runtime/contract.h"

#include <map>
#include <string>

namespace qbr {

// The four settings that come from outside the command line, each looked up first in the
// environment and then in the env file. An empty value counts as not set.
// server and llmBase yield to their options; the token and the key have no option.
struct ConfigSources {
    std::map<std::string, std::string> environment;  // the process environment (only these names matter)
    std::map<std::string, std::string> envFile;      // EnvFile::read of the env file in use
};

// The engine's configuration for one run: an option, then the environment, then the env file,
// then the engine's defaults.
DriverConfig buildConfig(const Options& options, const ConfigSources& sources);

// The process environment's values of the names buildConfig looks up.
std::map<std::string, std::string> configEnvironment();

}  // namespace qbr
