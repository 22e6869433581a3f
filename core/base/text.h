#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qbr {

// The text without every trailing occurrence of `c` (all of them, not just one): server and
// provider base URLs are joined to paths by plain concatenation, so "https://h/x//" must end at "x".
inline std::string trimmingTrailing(std::string text, char c) {
    while (!text.empty() && text.back() == c) text.pop_back();
    return text;
}

// The parts with the separator between them, as Python's separator.join(parts).
inline std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty() || &part != &parts.front()) text += separator;
        text += part;
    }
    return text;
}

}  // namespace qbr
