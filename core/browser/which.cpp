/*
 * Resolves a command to the path of an executable file. A name with a slash is checked as it
 * stands; any other is tried in the extra directories, then in the path entries, and the first
 * match wins.
 */
#include "browser/which.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace qbr::Which {

namespace {

// Keeps empty entries, which find() reads as the current directory: "/bin::/opt" gives three
// entries, "" gives one.
std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = path.find(':', start);
        entries.emplace_back(path.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) return entries;
        start = colon + 1;
    }
}

}  // namespace

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    // Directories usually carry execute permission too, so access() alone would accept them.
    // stat() follows links, so a link to a directory is refused as well.
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> find(std::string_view command, const std::vector<std::string>& extraPathDirs,
                                std::optional<std::string> path) {
    if (command.empty()) return std::nullopt;
    const std::string name(command);
    if (name.find('/') != std::string::npos) {
        if (isExecutableFile(name)) return name;
        return std::nullopt;
    }
    if (!path) {
        const char* env = std::getenv("PATH");
        // The fallback applies only when PATH is unset; a PATH set to nothing searches the current
        // directory.
        path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    }
    std::vector<std::string> dirs = extraPathDirs;
    for (auto& entry : splitPath(*path)) dirs.push_back(std::move(entry));

    for (const auto& dir : dirs) {
        std::string candidate = dir.empty() ? std::string(".") : dir;
        if (candidate.back() != '/') candidate += '/';
        candidate += name;
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace qbr::Which
