/*
 * Reads JSON values the way Python would: which ones count as true, and what text a value or a
 * float turns into. The lookups give a null pointer for a key that is not there, and the other
 * functions take that null as "no value", so calls can be chained without checks in between.
 */
#include "runtime/py_value.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace qbr {

// The result points into the object, so it is good only while that object lives and is not
// changed.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const nlohmann::json* member(const nlohmann::json* object, std::string_view key) {
    return object ? member(*object, key) : nullptr;
}

bool pyTruthy(const nlohmann::json* value) {
    if (!value) return false;
    using T = nlohmann::json::value_t;
    switch (value->type()) {
    case T::null: return false;
    case T::boolean: return value->get<bool>();
    case T::number_integer: return value->get<std::int64_t>() != 0;
    case T::number_unsigned: return value->get<std::uint64_t>() != 0;
    case T::number_float: return value->get<double>() != 0.0;
    // Only the length counts, so the strings "0" and "false" are true.
    case T::string: return !value->get_ref<const std::string&>().empty();
    case T::array:
    case T::object: return !value->empty();
    default: return true;
    }
}

std::string pyFloatStr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    // Shortest round-trip digits, taken apart from the scientific form "d.ddde±XX".
    char buffer[64];
    // The sign is left out here and put back from signbit() below, which keeps "-0.0". 1234.5
    // gives "1.2345e+03": digits "12345", exponent 3.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    const std::string_view expText = text.substr(e + 1);
    // from_chars() takes a minus sign but no plus sign, so a plus is stepped over.
    std::from_chars(expText.data() + (expText.front() == '+' ? 1 : 0), expText.data() + expText.size(), exponent);

    std::string out = std::signbit(value) ? "-" : "";
    // Python's bounds for plain notation: 0.0001 stays "0.0001", 0.00001 becomes "1e-05", and 1e16
    // becomes "1e+16".
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            const std::size_t integral = static_cast<std::size_t>(exponent) + 1;
            // 1500.0 has digits "15" and exponent 3: four places before the point, two of them
            // filled with zeros, then ".0" to mark a float.
            if (digits.size() <= integral) {
                out += digits;
                out.append(integral - digits.size(), '0');
                out += ".0";
            } else {
                out.append(digits, 0, integral);
                out += '.';
                out.append(digits, integral);
            }
        }
        return out;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    // The exponent has at least two digits, as in "1e-05".
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
}

std::optional<std::string> pyStr(const nlohmann::json* value) {
    if (!value) return std::nullopt;
    using T = nlohmann::json::value_t;
    switch (value->type()) {
    // JSON null gives no text, just like a missing value, and not "None".
    case T::null: return std::nullopt;
    case T::string: return value->get<std::string>();
    case T::boolean: return value->get<bool>() ? "True" : "False";
    case T::number_float: return pyFloatStr(value->get<double>());
    case T::number_integer: return std::to_string(value->get<std::int64_t>());
    case T::number_unsigned: return std::to_string(value->get<std::uint64_t>());
    // Arrays and objects become compact JSON, not Python's notation; bytes that are not UTF-8 are
    // replaced, where the default handler would throw.
    default: return value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

}  // namespace qbr
