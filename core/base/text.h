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

// The text without any of `chars` at either end; by default the blanks, spaces and tabs. The same
// for UTF-16 text (Qt's QString, viewed as char16_t). Cut from the text itself: an all-blank text
// gives the empty view at its end.
template <class Char>
constexpr std::basic_string_view<Char> trimmedOf(std::basic_string_view<Char> text,
                                                 std::basic_string_view<Char> chars) {
    const std::size_t begin = text.find_first_not_of(chars);
    if (begin == std::basic_string_view<Char>::npos) return text.substr(text.size());
    return text.substr(begin, text.find_last_not_of(chars) - begin + 1);
}
constexpr std::string_view trimmed(std::string_view text, std::string_view chars = " \t") {
    return trimmedOf(text, chars);
}
constexpr std::u16string_view trimmed(std::u16string_view text, std::u16string_view chars = u" \t") {
    return trimmedOf(text, chars);
}

// ASCII's capitals made small, every other byte (UTF-8 sequences included) as it is, whatever the
// locale: schemes, host names and header names compare this way.
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline std::string asciiLower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) c = asciiLower(c);
    return lowered;
}
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}
constexpr bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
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
