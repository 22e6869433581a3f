#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qbr {

// How the browser executor is started: the program found on the search path, the command's words
// (the first as written), the whole environment of the child, and the soft descriptor limit it
// starts with (absent: the engine's own). A plain value.
struct ExecutorCommand {
    std::string path;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::optional<std::uint64_t> softDescriptorLimit = std::nullopt;
};

}  // namespace qbr
