/*
 * Builds the settings path on top of a home folder lookup that falls through its sources until one
 * gives a non-empty folder.
 */
#include "base/constants.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qbr::DriverConstants {

std::string envFile() {
    std::string home = homeDirectory();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    // The loop above keeps a lone slash, so a root home is emptied here and the path starts with
    // one slash, not two.
    if (home == "/") home.clear();
    return home + "/.config/qbr/driver.env";
}

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_dir && *result->pw_dir) {
        return result->pw_dir;
    }
    return "/";
}

}  // namespace qbr::DriverConstants
