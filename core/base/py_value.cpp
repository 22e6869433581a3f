/*
 * Applies Python's rules for truth, str() and int() to JSON values held by nlohmann::json. Each
 * conversion switches on the value's stored type and hands the harder cases to helpers: text and
 * reals bound for integers go through range-checked parsers, reals bound for text are rebuilt from
 * their shortest digits, and arrays and objects are rendered by a loop with an explicit stack. A
 * value with no conversion gives an empty optional. Nothing is kept between calls, so they need no
 * order.
 */
#include "base/py_value.h"

#include "base/utf8.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

namespace qbr {

namespace {

// A space separator or a tab, never a line break.
bool isBlank(char32_t cp) {
    return cp == 0x09 || cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Length of the blank that starts `text`, or 0.
std::size_t blankAt(std::string_view text) {
    if (text.empty()) return 0;
    const UTF8Step step = decodeUTF8(text, 0);
    return step.wellFormed() && isBlank(step.codePoint) ? step.length : 0;
}

// Length of the blank that ends `text`, or 0.
std::size_t blankBefore(std::string_view text) {
    // decodeLastUTF8() starts at size() - 1, which would wrap around on empty text.
    if (text.empty()) return 0;
    const UTF8Step step = decodeLastUTF8(text);
    return step.wellFormed() && isBlank(step.codePoint) ? step.length : 0;
}

// Strips blanks from both ends, takes at most one sign, then accepts digits only: " +42 " gives
// 42, while "4 2", "+-1", "-" and "42\n" give none.
std::optional<std::int64_t> intFromText(std::string_view text) {
    while (std::size_t n = blankAt(text)) text.remove_prefix(n);
    while (std::size_t n = blankBefore(text)) text.remove_suffix(n);
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parse the magnitude as unsigned so that the most negative value still fits.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // Digits beyond 2^64 - 1 end here, as from_chars reports them out of range.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (magnitude > maxPositive) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > maxPositive + 1) return std::nullopt;
    // 2^63 has no positive int64_t counterpart to negate, so the minimum is returned directly.
    if (magnitude == maxPositive + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
}

// The compact JSON text of an array or object, written with a stack of its own: a value's nesting
// comes from outside, and the library's own dump() recurses once per level.
std::string renderContainer(const nlohmann::json& value) {
    using Iterator = nlohmann::json::const_iterator;
    // A container whose closing bracket is still to be written. It points into the caller's value,
    // which must stay unchanged while rendering runs.
    struct Frame {
        const nlohmann::json* node;
        Iterator next;
        bool first;
    };
    // With the default handler, dump() throws on invalid UTF-8; `replace` writes U+FFFD instead.
    const auto scalar = [](const nlohmann::json& v) {
        return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::string out;
    std::vector<Frame> stack;
    const auto open = [&](const nlohmann::json& node) {
        out += node.is_object() ? '{' : '[';
        stack.push_back({&node, node.cbegin(), true});
    };
    open(value);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.node->cend()) {
            out += frame.node->is_object() ? '}' : ']';
            stack.pop_back();
            continue;
        }
        if (!frame.first) out += ',';
        frame.first = false;
        // Advanced before any descent, so that the parent resumes at its next item once the
        // child's frame is popped.
        const Iterator item = frame.next++;
        if (frame.node->is_object()) {
            // Wrapping the key as a JSON string gets it quoted and escaped like any other string.
            out += scalar(nlohmann::json(item.key()));
            out += ':';
        }
        if (item->is_structured()) {
            open(*item);  // may move `frame`: it is not used again in this round
        } else {
            out += scalar(*item);
        }
    }
    return out;
}

std::optional<std::int64_t> intFromReal(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const double truncated = std::trunc(value);
    // 2^63 is exactly representable; everything at or beyond it does not fit.
    constexpr double limit = 9223372036854775808.0;
    // The bounds differ because -2^63 itself fits. Casting a double outside them would be
    // undefined behaviour.
    if (truncated >= limit || truncated < -limit) return std::nullopt;
    return static_cast<std::int64_t>(truncated);
}

}  // namespace

// The result points into `object`, so it is usable only while that member stays in place.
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
    // NaN differs from 0.0 and so counts as true, as in Python; -0.0 counts as false.
    case T::number_float: return value->get<double>() != 0.0;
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
    // The sign is left out here and added from signbit() below, which keeps -0.0 as "-0.0". For
    // 1234.5 the buffer holds "1.2345e+03", giving digits "12345" and exponent 3.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    const std::string_view expText = text.substr(e + 1);
    // from_chars rejects a leading plus, so it is stepped over; a minus is parsed.
    std::from_chars(expText.data() + (expText.front() == '+' ? 1 : 0), expText.data() + expText.size(), exponent);

    std::string out = std::signbit(value) ? "-" : "";
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            // 0.0001 has digits "1" and exponent -4: three zeros follow "0.".
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            const std::size_t integral = static_cast<std::size_t>(exponent) + 1;
            // 1500.0 has digits "15" and four integral places, so two zeros are added before ".0".
            // With "12345" and four places, the other branch gives "1234.5".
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
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
}

std::optional<std::string> pyStr(const nlohmann::json* value) {
    if (!value) return std::nullopt;
    using T = nlohmann::json::value_t;
    switch (value->type()) {
    case T::null: return std::nullopt;
    case T::string: return value->get<std::string>();
    case T::boolean: return value->get<bool>() ? "True" : "False";
    case T::number_float: return pyFloatStr(value->get<double>());
    case T::number_integer: return std::to_string(value->get<std::int64_t>());
    case T::number_unsigned: return std::to_string(value->get<std::uint64_t>());
    case T::array:
    // Containers come out as compact JSON, such as [1,"a",null], so strings inside them are quoted
    // although a string on its own is returned bare.
    case T::object: return renderContainer(*value);
    default: return value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

std::optional<std::int64_t> pyInt(const nlohmann::json* value) {
    if (value == nullptr) return std::nullopt;
    switch (value->type()) {
    case nlohmann::json::value_t::number_integer:
        return value->get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
        const auto u = value->get<std::uint64_t>();
        // A larger value gives none instead of wrapping to a negative number.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    case nlohmann::json::value_t::number_float:
        return intFromReal(value->get<double>());
    case nlohmann::json::value_t::string:
        return intFromText(value->get_ref<const std::string&>());
    default:  // null, boolean, array, object, binary
        return std::nullopt;
    }
}

std::optional<std::string> pyTruthyStr(const nlohmann::json* value) {
    // The number 0 gives none, but the text "0" is not empty and comes back as "0".
    if (!pyTruthy(value)) return std::nullopt;
    return pyStr(value);
}

}  // namespace qbr
