#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace qbr {

// When the keep-awake controller holds the machine awake.
// A plain enumeration and pure functions: any thread.
enum class KeepAwakeMode {
    always,        // "always": whenever the driver runs
    whileJobRuns,  // "whileJobRuns": only while a job is running
};

// Every mode, in the order offered to the user.
inline constexpr std::array<KeepAwakeMode, 2> allKeepAwakeModes = {KeepAwakeMode::always, KeepAwakeMode::whileJobRuns};

// The raw value, which is also the mode's identifier and its stored form.
std::string_view rawValue(KeepAwakeMode mode);
// Exactly a raw value gives its mode (case matters); any other text gives none.
std::optional<KeepAwakeMode> keepAwakeModeFromRaw(std::string_view raw);

}  // namespace qbr
