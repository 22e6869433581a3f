#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qbr::TypedJSON {

// Strict reading of the small JSON records the server sends the application (the pairing start
// reply, the app manifest): a member must have exactly the JSON type its field has, or the whole
// record is refused. A server that sends "10" where a number belongs is not one we understand, and
// guessing would hide that. Integers may be written with a zero fraction ("10.0"), as JSON
// serialisers of other languages sometimes do.
// Pure: any thread.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The body parsed as a JSON object, read as the engine reads outside documents (readJSON: nothing
// nested deeper than kMaxJSONDepth is parsed at all). Throws DecodeError for anything else, empty
// text included.
nlohmann::json object(std::string_view body);

// Optional members: absent for a missing member or JSON null; DecodeError for another type.
std::optional<std::string> optionalString(const nlohmann::json& object, const char* key);
std::optional<std::int64_t> optionalInteger(const nlohmann::json& object, const char* key);

// Required members: DecodeError when missing, null or of another type.
std::string requiredString(const nlohmann::json& object, const char* key);
std::int64_t requiredInteger(const nlohmann::json& object, const char* key);

}  // namespace qbr::TypedJSON
