#include "base/py_json.h"

#include "base/py_value.h"
#include "base/utf8.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>

namespace qbr {

const JV::Array* JV::asArray() const {
    const auto* p = std::get_if<std::shared_ptr<const Array>>(&value_);
    return p ? p->get() : nullptr;
}

const JV::Object* JV::asObject() const {
    const auto* p = std::get_if<std::shared_ptr<const Object>>(&value_);
    return p ? p->get() : nullptr;
}

namespace {

// Decodes the character at text[i] and advances i past it; an ill-formed sequence is one U+FFFD.
char32_t nextCodePoint(std::string_view text, std::size_t& i) {
    const UTF8Step step = decodeUTF8(text, i);
    i += step.length;
    return step.codePoint;
}

constexpr char kHex[] = "0123456789abcdef";

void appendUnitEscape(char32_t unit, std::string& into) {
    const char escape[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                            kHex[unit & 0xF]};
    into.append(escape, sizeof escape);
}

// How each ASCII byte is written inside a JSON string, as Python's json.dumps writes it: printable
// characters as themselves (length 0 here), the quote, the backslash and the five control
// characters with a short form as two characters, every other control character (and DEL) as a
// \u00XX escape. Bytes from 0x80 start a multi-byte character, which is decoded first.
struct Escape {
    char text[6];
    std::uint8_t length;  // 0: the byte is written as itself
};

constexpr std::array<Escape, 128> makeEscapes() {
    std::array<Escape, 128> table{};
    for (unsigned c = 0; c < 128; ++c) {
        Escape& e = table[c];
        const auto shortForm = [&](char letter) {
            e.text[0] = '\\';
            e.text[1] = letter;
            e.length = 2;
        };
        switch (c) {
        case 0x08: shortForm('b'); break;
        case 0x09: shortForm('t'); break;
        case 0x0A: shortForm('n'); break;
        case 0x0C: shortForm('f'); break;
        case 0x0D: shortForm('r'); break;
        case '"': shortForm('"'); break;
        case '\\': shortForm('\\'); break;
        default:
            if (c < 0x20 || c == 0x7F) {
                const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                for (int k = 0; k < 6; ++k) e.text[k] = escape[k];
                e.length = 6;
            }
        }
    }
    return table;
}

constexpr std::array<Escape, 128> kEscapes = makeEscapes();

// The length of text's front that a JSON string carries as itself: printable ASCII but for the
// quote and the backslash. Eight bytes at a time, since that is nearly every byte of a job's output.
std::size_t plainPrefix(std::string_view text) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const auto hasZero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t x;
        std::memcpy(&x, text.data() + i, 8);
        const std::uint64_t control = (x - 0x20 * ones) & ~x & highs;  // a byte below 0x20
        const std::uint64_t high = (x | (x + ones)) & highs;            // 0x7F and above
        if (control | high | hasZero(x ^ ('"' * ones)) | hasZero(x ^ ('\\' * ones))) break;
    }
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80 || kEscapes[c].length) break;
        ++i;
    }
    return i;
}

}  // namespace

namespace PyJSON {

void writeString(std::string_view text, std::string& into) {
    into += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Long runs of plain ASCII are the common case (output lines); copy them in one piece.
        const std::size_t run = plainPrefix(text.substr(i));
        into.append(text.data() + i, run);
        i += run;
        if (i == text.size()) break;

        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            const Escape& escape = kEscapes[c];
            into.append(escape.text, escape.length);
            ++i;
            continue;
        }
        const char32_t cp = nextCodePoint(text, i);
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            appendUnitEscape(0xD800 + (v >> 10), into);
            appendUnitEscape(0xDC00 + (v & 0x3FF), into);
        } else {
            appendUnitEscape(cp, into);
        }
    }
    into += '"';
}

std::string writeString(std::string_view text) {
    std::string out;
    writeString(text, out);
    return out;
}

std::string pyFloat(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
    return pyFloatStr(value);
}

void write(const JV& value, std::string& into) {
    if (value.isNull()) {
        into += "null";
    } else if (const bool* b = value.asBool()) {
        into += *b ? "true" : "false";
    } else if (const std::int64_t* n = value.asInt()) {
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, *n);
        into.append(buffer, result.ptr);
    } else if (const double* d = value.asDouble()) {
        into += pyFloat(*d);
    } else if (const std::string* s = value.asString()) {
        writeString(*s, into);
    } else if (const JV::Array* items = value.asArray()) {
        into += '[';
        for (std::size_t k = 0; k < items->size(); ++k) {
            if (k > 0) into += ", ";
            write((*items)[k], into);
        }
        into += ']';
    } else if (const JV::Object* members = value.asObject()) {
        into += '{';
        for (std::size_t k = 0; k < members->size(); ++k) {
            if (k > 0) into += ", ";
            writeString((*members)[k].first, into);
            into += ": ";
            write((*members)[k].second, into);
        }
        into += '}';
    }
}

std::string write(const JV& value) {
    std::string out;
    write(value, out);
    return out;
}

std::string pyRepr(std::string_view text) {
    const bool hasSingle = text.find('\'') != std::string_view::npos;
    const bool hasDouble = text.find('"') != std::string_view::npos;
    const char quote = hasSingle && !hasDouble ? '"' : '\'';

    std::string out;
    out.reserve(text.size() + 2);
    out += quote;
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t cp = nextCodePoint(text, i);
        if (cp == static_cast<char32_t>(quote)) {
            out += '\\';
            out += quote;
        } else if (cp == '\\') {
            out += "\\\\";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            out += kHex[cp >> 4];
            out += kHex[cp & 0xF];
        } else {
            appendUTF8(cp, out);
        }
    }
    out += quote;
    return out;
}

}  // namespace PyJSON

std::string pyReprValue(const nlohmann::json* value) {
    if (!value || value->is_null()) return "None";
    if (value->is_string()) return PyJSON::pyRepr(value->get_ref<const std::string&>());
    return *pyStr(value);
}

}  // namespace qbr
