#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qbr {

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
