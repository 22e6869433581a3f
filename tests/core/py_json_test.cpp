#include "base/py_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace qbr {
namespace {

using nlohmann::json;

TEST(PyJSONWrite, WritesLikePythonJsonDumps) {
    struct Case {
        JV value;
        const char* text;
    } cases[] = {
        {JV::null(), "null"},
        {JV::boolean(true), "true"},
        {JV::boolean(false), "false"},
        {JV::integer(0), "0"},
        {JV::integer(-42), "-42"},
        {JV::integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {JV::integer(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
        {JV::real(0.7), "0.7"},
        {JV::real(1.0), "1.0"},
        {JV::real(-0.0), "-0.0"},
        {JV::real(std::numeric_limits<double>::infinity()), "Infinity"},
        {JV::real(-std::numeric_limits<double>::infinity()), "-Infinity"},
        {JV::real(std::nan("")), "NaN"},
        {JV::string("x"), "\"x\""},
        {JV::array({}), "[]"},
        {JV::object({}), "{}"},
        {JV::array({JV::null(), JV::boolean(true), JV::string("x")}), "[null, true, \"x\"]"},
        {JV::object({{"b", JV::integer(1)}, {"a", JV::integer(2)}}), "{\"b\": 1, \"a\": 2}"},
        {JV::object({{"a", JV::integer(1)}, {"a", JV::integer(2)}}), "{\"a\": 1, \"a\": 2}"},
        {JV::object({{"lines", JV::array({JV::string("l1"), JV::string("")})},
                     {"n\u00e9", JV::object({{"t", JV::real(0.2)}, {"e", JV::array({})}})}}),
         "{\"lines\": [\"l1\", \"\"], \"n\\u00e9\": {\"t\": 0.2, \"e\": []}}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PyJSON::write(c.value), c.text) << c.text;
        std::string into = "prefix:";
        PyJSON::write(c.value, into);
        EXPECT_EQ(into, std::string("prefix:") + c.text);
    }
}

TEST(PyJSONWrite, SharedValuesAreWrittenWherePlaced) {
    const JV shared = JV::array({JV::integer(1)});
    const JV doc = JV::object({{"x", shared}, {"y", JV::array({shared, shared})}});
    EXPECT_EQ(PyJSON::write(doc), "{\"x\": [1], \"y\": [[1], [1]]}");
    ASSERT_NE(doc.asObject(), nullptr);
    EXPECT_EQ(doc.asObject()->size(), 2u);
    EXPECT_EQ(doc.asArray(), nullptr);
    EXPECT_EQ(shared.asArray()->size(), 1u);
    EXPECT_EQ(*JV::integer(3).asInt(), 3);
    EXPECT_EQ(JV::integer(3).asDouble(), nullptr);
}

TEST(PyJSONWriteString, EscapesAsUtf16UnitsLikeEnsureAscii) {
    // Expected texts are Python's json.dumps of the same text (invalid bytes decoded with "replace").
    struct Case {
        std::string text;
        const char* json;
    } cases[] = {
        {std::string("\x00\x01\x07\x08\t\n\x0b\x0c\r\x1b\x1f", 11),
         R"("\u0000\u0001\u0007\b\t\n\u000b\f\r\u001b\u001f")"},
        {std::string("\t\0\u00e9", 4), R"("\t\u0000\u00e9")"},
        {" ~\x7f", R"(" ~\u007f")"},
        {"\u00e9", R"("\u00e9")"},
        {"\U0001F600", R"("\ud83d\ude00")"},
        {"a/b", R"("a/b")"},
        {"\"q\" \\\\", R"("\"q\" \\\\")"},
        {"\u2028\u20ac\uffff", R"("\u2028\u20ac\uffff")"},
        {"", R"("")"},
        {"\xff", R"("\ufffd")"},
        {"a\xc3", R"("a\ufffd")"},
        {"\xe2\x82", R"("\ufffd")"},
        {"\xe2\x82x", R"("\ufffdx")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"\xf0\x9f\x98", R"("\ufffd")"},
    };
    for (const auto& c : cases) EXPECT_EQ(PyJSON::writeString(c.text), c.json) << c.json;
}

// Every ASCII byte, at every place of a run of plain text (the runs are scanned eight bytes at a
// time), is written as ASCII that reads back as itself, and as itself when it needs no escape.
TEST(PyJSONWriteString, EveryASCIIByteAnywhereInARunReadsBackAsItself) {
    const std::string plain(19, 'p');
    for (int c = 0; c < 128; ++c) {
        for (std::size_t at = 0; at <= plain.size(); ++at) {
            std::string text = plain;
            text.insert(at, 1, static_cast<char>(c));
            const std::string written = PyJSON::writeString(text);
            ASSERT_EQ(json::parse(written).get<std::string>(), text) << c << " at " << at;
            ASSERT_TRUE(std::all_of(written.begin(), written.end(), [](char b) { return b >= 0x20 && b < 0x7F; })) << c;
            const bool plainByte = c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
            if (plainByte) {
                ASSERT_EQ(written, "\"" + text + "\"") << c;
            }
        }
    }
}

TEST(PyJSONPyFloat, MatchesPythonReprWithJsonTokens) {
    // Expected texts are Python 3's json.dumps of the same doubles.
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.7, "0.7"},       {1.0, "1.0"},          {-0.0, "-0.0"},     {0.0, "0.0"},
        {0.2, "0.2"},       {1e16, "1e+16"},       {1e-5, "1e-05"},    {0.0001, "0.0001"},
        {123.456, "123.456"}, {1e15, "1000000000000000.0"}, {2.0 / 3.0, "0.6666666666666666"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
        {-std::nan(""), "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(PyJSON::pyFloat(c.value), c.text) << c.text;
}

TEST(PyJSONPyRepr, QuotesLikePythonRepr) {
    struct Case {
        std::string text;
        const char* repr;
    } cases[] = {
        {"", "''"},
        {"abc", "'abc'"},
        {"it's", "\"it's\""},
        {"'", "\"'\""},
        {"\"", "'\"'"},
        {"a\"b'c", "'a\"b\\'c'"},
        {"\r\n", "'\\r\\n'"},
        {"\t\\", "'\\t\\\\'"},
        {std::string("\x00\x1b\x7f\x1f", 4), "'\\x00\\x1b\\x7f\\x1f'"},
        {"\u00e9\u2713\U0001F600", "'\u00e9\u2713\U0001F600'"},
        {"/tmp/a b", "'/tmp/a b'"},
        {"bad\xff", "'bad\ufffd'"},
    };
    for (const auto& c : cases) EXPECT_EQ(PyJSON::pyRepr(c.text), c.repr) << c.repr;
}

std::string reprOf(const char* text) {
    const json value = json::parse(text);
    return pyReprValue(&value);
}

TEST(PyReprValue, ReprsDecodedValues) {
    struct Case {
        const char* json;
        const char* repr;
    } cases[] = {
        {"null", "None"}, {"2", "2"},   {"true", "True"},   {"false", "False"},
        {"\"2\"", "'2'"}, {"2.5", "2.5"}, {"3.0", "3.0"}, {"\"it's\"", "\"it's\""},
    };
    for (const auto& c : cases) EXPECT_EQ(reprOf(c.json), c.repr) << c.json;
    EXPECT_EQ(pyReprValue(nullptr), "None");
    EXPECT_FALSE(reprOf("[1, \"a\"]").empty());
}

}  // namespace
}  // namespace qbr
