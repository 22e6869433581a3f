#pragma once

#include <string>

namespace qbr {

// The text without every trailing occurrence of `c` (all of them, not just one): server and
// provider base URLs are joined to paths by plain concatenation, so "https://h/x//" must end at "x".
inline std::string trimmingTrailing(std::string text, char c) {
    while (!text.empty() && text.back() == c) text.pop_back();
    return text;
}

}  // namespace qbr
