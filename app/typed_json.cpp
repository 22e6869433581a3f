/*
 * Parses a body into a JSON object and takes typed members out of it. The public readers first
 * look a member up with present() or required(), then convert it with asString() or asInteger().
 * Every refusal made here is a DecodeError, and those about a member name its key.
 */
#include "typed_json.h"

#include "base/json_read.h"

#include <cmath>

namespace qbr::TypedJSON {
namespace {

// Treats a missing member and JSON null alike. The pointer refers into `object`, so it must not
// outlive it.
const nlohmann::json* present(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string quoted(const char* key) { return std::string("\"") + key + "\""; }

std::string asString(const nlohmann::json& value, const char* key) {
    if (!value.is_string()) throw DecodeError(quoted(key) + " is not a string");
    return value.get<std::string>();
}

std::int64_t asInteger(const nlohmann::json& value, const char* key) {
    // Tested first because is_number_integer() is also true for unsigned values. One above
    // INT64_MAX, such as 9223372036854775808, falls through to the throw instead of wrapping to a
    // negative number.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    } else if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        // 10.0 gives 10 and 10.5 is refused. The bound lies just below the int64 limit of about
        // 9.22e18, beyond which the cast would be undefined.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    }
    throw DecodeError(quoted(key) + " is not an integer");
}

const nlohmann::json& required(const nlohmann::json& object, const char* key) {
    const auto* value = present(object, key);
    if (!value) throw DecodeError("no value for " + quoted(key));
    return *value;
}

}  // namespace

nlohmann::json object(std::string_view body) {
    nlohmann::json json;
    try {
        json = readJSON(body);
    } catch (const JSONReadError& e) {
        // Rethrown as DecodeError, so callers handle malformed JSON and a wrong member type in one
        // catch.
        throw DecodeError(std::string("not JSON: ") + e.what());
    }
    if (!json.is_object()) throw DecodeError("not a JSON object");
    return json;
}

std::optional<std::string> optionalString(const nlohmann::json& object, const char* key) {
    const auto* value = present(object, key);
    if (!value) return std::nullopt;
    return asString(*value, key);
}

std::optional<std::int64_t> optionalInteger(const nlohmann::json& object, const char* key) {
    const auto* value = present(object, key);
    if (!value) return std::nullopt;
    return asInteger(*value, key);
}

std::string requiredString(const nlohmann::json& object, const char* key) {
    return asString(required(object, key), key);
}

std::int64_t requiredInteger(const nlohmann::json& object, const char* key) {
    return asInteger(required(object, key), key);
}

}  // namespace qbr::TypedJSON
