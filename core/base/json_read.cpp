#include "base/json_read.h"

#include "base/outside_text.h"

#include <string>

namespace qbr {

namespace {

constexpr std::size_t kDescriptionLimit = 200;

// Where the text opens its (kMaxJSONDepth + 1)-th nested array or object, if it does. Brackets
// inside strings do not count; the parser judges everything else.
std::optional<std::size_t> tooDeepAt(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > kMaxJSONDepth) return i;
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return std::nullopt;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the description,
// which may quote the whole of a long token.
std::string descriptionOf(const nlohmann::json::exception& error) {
    std::string_view text = error.what();
    if (const auto close = text.find("] "); text.starts_with("[json.exception.") && close != text.npos) {
        text.remove_prefix(close + 2);
    }
    return outsideText(text, kDescriptionLimit);
}

}  // namespace

nlohmann::json readJSON(std::string_view text) {
    if (const auto at = tooDeepAt(text)) {
        throw JSONReadError("nested deeper than " + std::to_string(kMaxJSONDepth) + " levels at byte " +
                            std::to_string(*at));
    }
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        // parse_error for bad syntax, out_of_range for a number past a double's range.
        throw JSONReadError(descriptionOf(error));
    }
}

std::optional<nlohmann::json> tryReadJSON(std::string_view text) {
    if (tooDeepAt(text)) return std::nullopt;
    nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace qbr
