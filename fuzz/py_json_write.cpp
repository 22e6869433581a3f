/*
 * Checks that JSON written by PyJSON survives a round trip through an independent parser. The
 * input is used twice: first its raw bytes are written as one string literal and parsed back, then
 * the same bytes are parsed as a JSON document. A document that parses is converted by toJV,
 * written, parsed again and compared with the first parse. Input that is not JSON, or that toJV
 * cannot convert, ends the run after the string check.
 */
#include "browser/line_reader.h"
#include "base/py_json.h"
#include "fuzz_check.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace {

// The same value as the engine writes it; absent for a number a JV cannot hold.
std::optional<qbr::JV> toJV(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: return qbr::JV::null();
    case nlohmann::json::value_t::boolean: return qbr::JV::boolean(value.get<bool>());
    case nlohmann::json::value_t::number_integer: return qbr::JV::integer(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
        const auto number = value.get<std::uint64_t>();
        // The parser gives non-negative integers as unsigned, so 9223372036854775807 passes and
        // 9223372036854775808 is refused; without this test the cast below would turn it negative.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return qbr::JV::integer(static_cast<std::int64_t>(number));
    }
    case nlohmann::json::value_t::number_float: return qbr::JV::real(value.get<double>());
    case nlohmann::json::value_t::string: return qbr::JV::string(value.get<std::string>());
    case nlohmann::json::value_t::array: {
        qbr::JV::Array items;
        for (const auto& item : value) {
            auto converted = toJV(item);
            // One refused number drops the whole document, however deeply it is nested.
            if (!converted) return std::nullopt;
            items.push_back(std::move(*converted));
        }
        return qbr::JV::array(std::move(items));
    }
    case nlohmann::json::value_t::object: {
        qbr::JV::Object members;
        for (const auto& [key, item] : value.items()) {
            auto converted = toJV(item);
            if (!converted) return std::nullopt;
            members.emplace_back(key, std::move(*converted));
        }
        return qbr::JV::object(std::move(members));
    }
    default: return std::nullopt;
    }
}

}  // namespace

// What PyJSON writes parses back, with nlohmann/json, to the value it was given: a JSON document
// read from the input, and the input's bytes as one string (invalid UTF-8 coming back as U+FFFD).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // With exceptions off, a literal that does not parse becomes a discarded value, which the
    // is_string check then catches.
    const nlohmann::json literal = nlohmann::json::parse(qbr::PyJSON::writeString(bytes), nullptr, false);
    FUZZ_CHECK(literal.is_string());
    FUZZ_CHECK(literal.get<std::string>() == qbr::repairUTF8(bytes));

    const nlohmann::json document = nlohmann::json::parse(bytes, nullptr, false);
    if (document.is_discarded()) return 0;
    const auto value = toJV(document);
    if (!value) return 0;
    const std::string written = qbr::PyJSON::write(*value);
    // The output must be pure ASCII; unsigned char matters, since a signed byte of 0x80 or more
    // would be negative and pass.
    for (unsigned char c : written) FUZZ_CHECK(c < 0x80);
    const nlohmann::json back = nlohmann::json::parse(written, nullptr, false);
    FUZZ_CHECK(!back.is_discarded());
    FUZZ_CHECK(back == document);
    return 0;
}
