#pragma once

#include <map>
#include <string>
#include <vector>

namespace qbr {

// How the browser executor is started: the program found on the search path, the command's words
// (the first as written) and the whole environment of the child. A plain value.
struct ExecutorCommand {
    std::string path;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
};

}  // namespace qbr
