#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qbr {

// Decoded JSON (server replies, provider replies, job payloads) is held as nlohmann::json, which
// keeps booleans, integers and reals apart. "Absent" is a null pointer.

// The member `key` of `object`, or null when `object` is not an object or has no such member.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
const nlohmann::json* member(const nlohmann::json* object, std::string_view key);

// Python's truth of a value: absent, null, 0, 0.0, false, "", [] and {} are false.
bool pyTruthy(const nlohmann::json* value);
inline bool pyTruthy(const nlohmann::json& value) { return pyTruthy(&value); }

// Python's int() of a JSON value: absent, null, booleans, arrays, objects and malformed text
// give none; reals truncate toward zero; text may carry blanks around an optional sign and digits.
std::optional<std::int64_t> pyInt(const nlohmann::json* value);
inline std::optional<std::int64_t> pyInt(const nlohmann::json& value) { return pyInt(&value); }

// Python's str() of a value; absent for an absent value or null. Reals print as Python's repr
// (25.0, 2.5, 1e+16), integers in decimal, booleans as True/False.
std::optional<std::string> pyStr(const nlohmann::json* value);
inline std::optional<std::string> pyStr(const nlohmann::json& value) { return pyStr(&value); }

// Python's `str(v) if v else None`: the text of a truthy value, absent for any other.
std::optional<std::string> pyTruthyStr(const nlohmann::json* value);

// Python's str() (which is its repr()) of a float: the shortest text that reads back as the same
// double, ".0" on integral values, exponent form with a signed two-digit exponent outside
// 1e-4 <= |x| < 1e16 ("1e-05", "1e+16"), and "inf", "-inf", "nan".
std::string pyFloatStr(double value);

}  // namespace qbr
