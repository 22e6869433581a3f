/*
 * Turns a keep-awake mode into its text and back; parsing compares against rawValue() itself, so
 * the two directions cannot disagree.
 */
#include "keep_awake_mode.h"

namespace qbr {

std::string_view rawValue(KeepAwakeMode mode) {
    switch (mode) {
    case KeepAwakeMode::always: return "always";
    case KeepAwakeMode::whileJobRuns: return "whileJobRuns";
    }
    return {};
}

std::optional<KeepAwakeMode> keepAwakeModeFromRaw(std::string_view raw) {
    for (KeepAwakeMode mode : allKeepAwakeModes) {
        if (rawValue(mode) == raw) return mode;
    }
    return std::nullopt;
}

}  // namespace qbr
