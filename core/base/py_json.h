#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qbr {

// A JSON value the engine writes. Objects are ordered lists of members, written in the order they
// were appended, never sorted: the member order of each document is part of the wire format.
// Immutable once built; nested arrays and objects are shared, so copies are cheap.
class JV {
public:
    using Array = std::vector<JV>;
    using Member = std::pair<std::string, JV>;
    using Object = std::vector<Member>;

    JV() = default;  // null
    static JV null() { return JV(); }
    static JV boolean(bool value) { return JV(Storage(value)); }
    static JV integer(std::int64_t value) { return JV(Storage(value)); }
    static JV real(double value) { return JV(Storage(value)); }
    static JV string(std::string value) { return JV(Storage(std::move(value))); }
    static JV array(Array items) { return JV(Storage(std::make_shared<const Array>(std::move(items)))); }
    static JV object(Object members) {
        return JV(Storage(std::make_shared<const Object>(std::move(members))));
    }

    bool isNull() const { return std::holds_alternative<std::nullptr_t>(value_); }
    const bool* asBool() const { return std::get_if<bool>(&value_); }
    const std::int64_t* asInt() const { return std::get_if<std::int64_t>(&value_); }
    const double* asDouble() const { return std::get_if<double>(&value_); }
    const std::string* asString() const { return std::get_if<std::string>(&value_); }
    const Array* asArray() const;
    const Object* asObject() const;

private:
    using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string,
                                 std::shared_ptr<const Array>, std::shared_ptr<const Object>>;
    explicit JV(Storage value) : value_(std::move(value)) {}
    Storage value_ = nullptr;
};

// Writes JSON text exactly as Python's json.dumps does with its default settings: ", " and ": "
// separators, ASCII only (everything else escaped as UTF-16 \u units), Infinity/NaN tokens.
// Pure functions, safe from any thread.
namespace PyJSON {

void write(const JV& value, std::string& into);
std::string write(const JV& value);
// A JSON string literal with its double quotes. The text is UTF-8; invalid bytes are written as U+FFFD.
void writeString(std::string_view text, std::string& into);
std::string writeString(std::string_view text);
// Python's repr() of a float: shortest round trip, "2.0", "1e-05", "1e+16", "Infinity", "NaN".
std::string pyFloat(double value);
// Python's repr() of a str, for quoting values inside messages.
std::string pyRepr(std::string_view text);

}  // namespace PyJSON

// Python's repr() of a decoded JSON value: "None" for absent or null, a quoted repr for strings,
// str() for everything else.
std::string pyReprValue(const nlohmann::json* value);

}  // namespace qbr
