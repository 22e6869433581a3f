/*
 * Reads each greeting setting on its own, so one unusable value leaves the others intact. The
 * three durations share number(), which checks no range: a negative value passes through.
 */
#include "protocol/server_settings.h"

#include "base/py_value.h"

#include <charconv>

namespace qbr {

ServerSettings ServerSettings::from(const nlohmann::json& greeting) {
    ServerSettings settings;
    settings.idleClose = number(member(greeting, idleCloseKey));
    settings.reapInterval = number(member(greeting, reapIntervalKey));
    settings.cleanupTimeout = number(member(greeting, cleanupTimeoutKey));
    settings.spacePattern = pyTruthyStr(member(greeting, spacePatternKey));
    settings.maxJobs = pyInt(member(greeting, maxJobsKey));
    return settings;
}

std::optional<double> ServerSettings::number(const nlohmann::json* value) {
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
    if (value->is_number()) return value->get<double>();
    if (!value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars reads a "-" but no "+"; a literal may carry either, once.
    if (first != last && *first == '+') {
        ++first;
        // from_chars would take the "-" left of "+-5" and give -5, so a second sign is refused
        // here.
        if (first != last && *first == '-') return std::nullopt;
    }
    double result = 0;
    const auto [end, error] = std::from_chars(first, last, result);
    // The whole string must be used up: "30s" stops at the "s" and is absent, while "inf" does
    // parse.
    if (error != std::errc() || end != last) return std::nullopt;
    return result;
}

}  // namespace qbr
