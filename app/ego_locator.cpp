/*
 * Hands two extra folders to Executor::locate, the lookup find() relies on, and logs the result
 * whether or not a path came back.
 */
#include "ego_locator.h"

#include "app_log.h"

#include "base/constants.h"
#include "runtime/contract.h"

namespace qbr::EgoLocator {

std::vector<std::string> extraPathDirs() {
    return {DriverConstants::homeDirectory() + "/.local/bin", "/usr/local/bin"};
}

// Repeats the folders of extraPathDirs() by hand, so a change there must be made here too.
const char* notFoundMessage() { return "ego-browser not found in ~/.local/bin, /usr/local/bin or PATH"; }

std::optional<std::string> find() {
    auto path = Executor::locate(DriverConstants::defaultExecutor, extraPathDirs());
    AppLog::debug(AppLog::connect(),
                  QStringLiteral("[EgoLocator] ego-browser → %1")
                      .arg(path ? QString::fromStdString(*path) : QStringLiteral("not found")));
    return path;
}

}  // namespace qbr::EgoLocator
