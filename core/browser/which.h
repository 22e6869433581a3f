#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbr {

// Finds a command the way the shell's command lookup does, with extra directories searched first.
// Reads the file system and, without an explicit path, the PATH variable; safe from any thread.
namespace Which {

// A command containing "/" is returned unchanged when it is an executable file. Otherwise each of
// extraPathDirs and then each entry of path (absent: $PATH, or "/usr/local/bin:/usr/bin:/bin"
// when unset) is tried in order; an empty entry means the current directory. Absent when no
// candidate is an executable file.
std::optional<std::string> find(std::string_view command, const std::vector<std::string>& extraPathDirs,
                                std::optional<std::string> path = std::nullopt);

// True when path exists, is not a directory, and this process may execute it.
bool isExecutableFile(const std::string& path);

}  // namespace Which
}  // namespace qbr
