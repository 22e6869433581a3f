#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace qbr {

// The deepest nesting of arrays and objects the engine reads. Documents from outside (server and
// provider replies, job payloads, an executor's listing) are parsed without recursion, but copying
// and rendering a value are recursive, so a deeper document is refused before anything holds it.
inline constexpr std::size_t kMaxJSONDepth = 512;

// A text that is not a JSON document the engine reads. what() describes why in a few hundred
// characters at most (control characters escaped), without the parser's "[json.exception…]" tag.
class JSONReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses one JSON document (a top-level scalar included). Throws JSONReadError for text that is not
// JSON, nests deeper than kMaxJSONDepth, or holds a number no double can hold (1e999).
nlohmann::json readJSON(std::string_view text);
// The same, absent where readJSON would throw.
std::optional<nlohmann::json> tryReadJSON(std::string_view text);

}  // namespace qbr
