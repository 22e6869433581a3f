#include "base/py_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace qbr {
namespace {

using nlohmann::json;

// Expected texts are Python 3's repr() of the same doubles.
struct FloatCase {
    double value;
    const char* text;
};
const FloatCase kFloats[] = {
    {0.0, "0.0"},
    {-0.0, "-0.0"},
    {1.0, "1.0"},
    {-1.0, "-1.0"},
    {2.5, "2.5"},
    {25.0, "25.0"},
    {0.7, "0.7"},
    {0.1, "0.1"},
    {0.3, "0.3"},
    {1.0 / 3.0, "0.3333333333333333"},
    {2.0 / 3.0, "0.6666666666666666"},
    {0.1 + 0.2, "0.30000000000000004"},
    {1e16, "1e+16"},
    {1e15, "1000000000000000.0"},
    {9999999999999998.0, "9999999999999998.0"},
    {9007199254740992.0, "9007199254740992.0"},
    {12345678901234567.0, "1.2345678901234568e+16"},
    {123456789012345680.0, "1.2345678901234568e+17"},
    {1e-4, "0.0001"},
    {0x1.a36e2eb1c432cp-14, "9.999999999999999e-05"},
    {1e-5, "1e-05"},
    {0.00012345, "0.00012345"},
    {1.5e-7, "1.5e-07"},
    {1e22, "1e+22"},
    {1e100, "1e+100"},
    {-1e-300, "-1e-300"},
    {5e-324, "5e-324"},
    {1.7976931348623157e308, "1.7976931348623157e+308"},
    {2.2250738585072014e-308, "2.2250738585072014e-308"},
    {3.141592653589793, "3.141592653589793"},
    {100.0, "100.0"},
    {1234.5, "1234.5"},
    {0.5, "0.5"},
    {-9223372036854775808.0, "-9.223372036854776e+18"},
};

TEST(PyFloatStr, MatchesPythonRepr) {
    for (const auto& c : kFloats) EXPECT_EQ(pyFloatStr(c.value), c.text) << c.text;
    EXPECT_EQ(pyFloatStr(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(pyFloatStr(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(pyFloatStr(std::nan("")), "nan");
}

TEST(PyInt, ReadsIntegersLikePythonInt) {
    struct Case {
        json value;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {json(7), 7},
        {json(-7), -7},
        {json(1.9), 1},
        {json(3.9), 3},
        {json(-3.9), -3},
        {json(std::numeric_limits<std::uint64_t>::max()), std::nullopt},
        {json(1e300), std::nullopt},
        {json(true), std::nullopt},
        {json(false), std::nullopt},
        {json(nullptr), std::nullopt},
        {json::array({1}), std::nullopt},
        {json::object({{"a", 1}}), std::nullopt},
        {json("42"), 42},
        {json("  42  "), 42},
        {json("\t+42\t"), 42},
        {json("-0"), 0},
        {json("\u00a012\u3000"), 12},  // no-break space and ideographic space are blanks
        {json("\u2003-5"), -5},        // em space
        {json("\n42"), std::nullopt},  // line breaks are not trimmed
        {json("42\r"), std::nullopt},
        {json("4 2"), std::nullopt},
        {json("+"), std::nullopt},
        {json("-"), std::nullopt},
        {json(""), std::nullopt},
        {json("   "), std::nullopt},
        {json("1.5"), std::nullopt},
        {json("0x10"), std::nullopt},
        {json("\xd9\xa3"), std::nullopt},  // an Arabic-Indic digit is not an ASCII digit
        {json("9223372036854775807"), std::numeric_limits<std::int64_t>::max()},
        {json("9223372036854775808"), std::nullopt},
        {json("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
        {json("-9223372036854775809"), std::nullopt},
        {json("00012"), 12},
    };
    for (const auto& c : cases) EXPECT_EQ(pyInt(c.value), c.expected) << c.value.dump();
    EXPECT_EQ(pyInt(nullptr), std::nullopt);
}

TEST(PyStr, FollowsPythonStr) {
    struct Case {
        const char* json;
        std::optional<std::string> text;
    } cases[] = {
        {"null", std::nullopt},
        {"5", "5"},
        {"-17", "-17"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551615", "18446744073709551615"},
        {"2.5", "2.5"},
        {"25.0", "25.0"},
        {"1e16", "1e+16"},
        {"1E2", "100.0"},
        {"-0.0", "-0.0"},
        {"true", "True"},
        {"false", "False"},
        {"\"x y\"", "x y"},
        {"\"\"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(pyStr(json::parse(c.json)), c.text) << c.json;
    EXPECT_EQ(pyStr(nullptr), std::nullopt);
    EXPECT_TRUE(pyStr(json::parse("[1]")).has_value());
    EXPECT_TRUE(pyStr(json::parse("{\"a\": 1}")).has_value());
}

TEST(PyTruthy, FollowsPythonTruth) {
    struct Case {
        const char* json;
        bool truthy;
    } cases[] = {
        {"null", false}, {"0", false},      {"0.0", false},    {"-0.0", false},   {"false", false},
        {"\"\"", false}, {"[]", false},     {"{}", false},     {"1", true},       {"-1", true},
        {"0.5", true},   {"true", true},    {"\"0\"", true},   {"\"False\"", true}, {"[0]", true},
        {"{\"a\": null}", true}, {"18446744073709551615", true},
    };
    for (const auto& c : cases) EXPECT_EQ(pyTruthy(json::parse(c.json)), c.truthy) << c.json;
    EXPECT_FALSE(pyTruthy(nullptr));
}

TEST(Member, FindsOnlyObjectMembers) {
    const json object = json::parse(R"({"a": 1, "b": null})");
    ASSERT_NE(member(object, "a"), nullptr);
    EXPECT_EQ(*member(object, "a"), 1);
    ASSERT_NE(member(object, "b"), nullptr);
    EXPECT_TRUE(member(object, "b")->is_null());
    EXPECT_EQ(member(object, "c"), nullptr);
    EXPECT_EQ(member(json::parse("[1]"), "a"), nullptr);
    EXPECT_EQ(member(json::parse("\"a\""), "a"), nullptr);
    EXPECT_EQ(member(static_cast<const json*>(nullptr), "a"), nullptr);
    EXPECT_EQ(member(member(json::parse(R"({"x": {"y": 2}})"), "x"), "y")->get<int>(), 2);
}

// Text that is not UTF-8 never reaches here from the wire, but its bytes must not pass for
// blanks: "\xE2\x80" followed by "A" is no space and the "A" is no digit.
TEST(PyInt, IllFormedBytesAreNeverBlanks) {
    EXPECT_EQ(pyInt(json("\xE2\x80" "A5")), std::nullopt);
    EXPECT_EQ(pyInt(json("5\xE2\x80")), std::nullopt);
    EXPECT_EQ(pyInt(json("\xC0\xA0" "5")), std::nullopt);  // an overlong space
    EXPECT_EQ(pyInt(json("\xE2\x80\x8A" "5\xE2\x80\xAF")), 5);  // hair space, narrow no-break space
}

}  // namespace
}  // namespace qbr
