// Reading documents from outside: nesting is bounded before anything recursive touches a value,
// numbers past a double's range are unreadable rather than an escaped exception, and values are
// rendered and quoted without recursion, control characters or unbounded length.

#include "base/json_read.h"
#include "base/outside_text.h"
#include "base/py_value.h"

#include <gtest/gtest.h>

#include <string>

namespace qbr {
namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

TEST(ReadJSON, RefusesNestingPastTheBoundAndReadsUpToIt) {
    EXPECT_TRUE(readJSON(nested(kMaxJSONDepth)).is_array());
    EXPECT_TRUE(tryReadJSON(nested(kMaxJSONDepth)).has_value());
    // 60 000 levels in a member: what used to overflow the stack when the value was copied.
    const std::string deep = "{\"user\": {\"username\": " + nested(60000) + "}}";
    for (const std::string& text : {nested(kMaxJSONDepth + 1), deep, nested(60000, '{', '}')}) {
        try {
            readJSON(text);
            ADD_FAILURE() << "read a document nested past the bound";
        } catch (const JSONReadError& error) {
            EXPECT_NE(std::string(error.what()).find("nested deeper than 512 levels"), std::string::npos)
                << error.what();
        }
        EXPECT_FALSE(tryReadJSON(text).has_value());
    }
    // Brackets inside strings are text, however many there are.
    const std::string inString = "{\"label\": \"" + std::string(100000, '[') + "\"}";
    EXPECT_EQ(readJSON(inString)["label"].get<std::string>().size(), 100000u);
    EXPECT_TRUE(readJSON("[\"\\\"[[[\"]").is_array());
}

TEST(ReadJSON, ANumberPastADoublesRangeIsUnreadable) {
    for (const char* text : {"{\"cancel\": 1e999}", "{\"cancel\": -1e999}", "[1e400]"}) {
        EXPECT_THROW(readJSON(text), JSONReadError) << text;
        EXPECT_FALSE(tryReadJSON(text).has_value()) << text;
    }
    try {
        readJSON("{\"cancel\": 1e999}");
    } catch (const JSONReadError& error) {
        EXPECT_EQ(std::string(error.what()), "number overflow parsing '1e999'");
    }
}

TEST(ReadJSON, DescriptionsAreShortAndCarryNoControlCharacters) {
    // An unterminated string of a megabyte: the parser's own text quotes all of it.
    const std::string text = "{\"user\": \"\x1b[31m" + std::string(1 << 20, 'x');
    try {
        readJSON(text);
        ADD_FAILURE() << "read an unterminated string";
    } catch (const JSONReadError& error) {
        const std::string what = error.what();
        EXPECT_LT(what.size(), 400u);
        EXPECT_EQ(what.find('\x1b'), std::string::npos) << what;
        EXPECT_EQ(what.find("[json.exception"), std::string::npos) << what;
    }
}

TEST(PyStr, RendersDeepContainersWithoutRecursion) {
    EXPECT_EQ(pyStr(nlohmann::json::parse(R"([1, "a", {"k": [true, null]}, {}])")), R"([1,"a",{"k":[true,null]},{}])");
    EXPECT_EQ(pyStr(nlohmann::json::parse(R"({"b": 1, "a": [2.5]})")), R"({"a":[2.5],"b":1})");
    // Built by hand: deeper than any document readJSON lets through, and than the stack would take
    // with one frame per level.
    nlohmann::json deep = nlohmann::json::array();
    for (int i = 0; i < 100000; ++i) {
        nlohmann::json outer = nlohmann::json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    const std::optional<std::string> text = pyStr(deep);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 2u * 100001u);
}

TEST(OutsideText, EscapesControlsAndKeepsTheFirstCharacters) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string quoted;
    } cases[] = {
        {"plain text, é and 😀", 300, "plain text, é and 😀"},
        {"a\nb\r\tc", 300, "a\\nb\\r\\tc"},
        {"\x1b[31mred\x1b[0m", 300, "\\x1b[31mred\\x1b[0m"},
        {std::string("nul\0del\x7f", 8), 300, "nul\\x00del\\x7f"},
        {"c1 \xc2\x9b""2J", 300, "c1 \\x9b2J"},                      // U+009B, the one-byte CSI
        {"line\xe2\x80\xa8" "sep \xe2\x80\xae" "evil", 300, "line\\u2028sep \\u202eevil"},
        {"bad \xff" " byte", 300, "bad \xef\xbf\xbd byte"},
        {"ééééé", 3, "ééé"},                                         // characters, not bytes
        {"\n\n\n\n", 2, "\\n\\n"},
        {std::string(10000, 'x'), 300, std::string(300, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(outsideText(c.text, c.limit), c.quoted) << c.text;
}

TEST(OutsideBody, QuotesAnHtmlPageByItsTitleOrFirstLine) {
    const std::string nginx504 =
        "<html>\r\n<head><title>504 Gateway Time-out</title></head>\r\n<body>\r\n"
        "<center><h1>504 Gateway Time-out</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
    struct Case {
        std::string body;
        std::size_t limit;
        std::string quoted;
    } cases[] = {
        {nginx504, 300, "504 Gateway Time-out"},
        {"\r\n  <!DOCTYPE HTML>\n<HTML><Head>\n<TITLE lang=en>\n  Bad\r\n\t Gateway  </TITLE>", 300, "Bad Gateway"},
        {"<html><title>unterminated\nrest", 300, "unterminated rest"},
        {"<html><title>" + std::string(1000, 'x') + "</title>", 300, std::string(300, 'x')},
        {"<html><title>\x1b[2Jred</title>", 300, "\\x1b[2Jred"},                  // still made safe
        // No title (or an empty one): the first line.
        {"<html><body>Service Unavailable</body>\r\n<p>more</p>", 300, "<html><body>Service Unavailable</body>"},
        {"<html><title> </title>\nsecond", 300, "<html><title> </title>"},
        // A title far down a huge page is not searched for.
        {"<html>" + std::string(100000, ' ') + "<title>late</title>", 10, "<html>    "},
        // Anything else is quoted whole, line breaks escaped, as before.
        {"{\"error\": \"busy\"}", 300, "{\"error\": \"busy\"}"},
        {"broken\r\n<title>not html</title>", 300, "broken\\r\\n<title>not html</title>"},
    };
    for (const auto& c : cases) EXPECT_EQ(outsideBody(c.body, c.limit), c.quoted) << c.body.substr(0, 80);
}

}  // namespace
}  // namespace qbr
