#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qbr::EgoLocator {

// No state: every function here may be called from any thread.

// Where the app looks for the browser executor before the search path: the folders its
// installers use. A GUI session's PATH often lacks ~/.local/bin, which is where most installs land.
// "<home>/.local/bin", "/usr/local/bin", in that order.
std::vector<std::string> extraPathDirs();

// What the user reads when find() finds nothing: the folders searched.
const char* notFoundMessage();

// The path of the "ego-browser" executable, looked up as the engine will look it up; absent when
// it is not installed. Logged at debug level ("[EgoLocator] ego-browser → <path or not found>").
std::optional<std::string> find();

}  // namespace qbr::EgoLocator
