#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace qbr {
namespace {

TEST(Trimmed, TakesBlanksOffBothEndsAndNothingElse) {
    EXPECT_EQ(trimmed(" \t a b \t "), "a b");
    EXPECT_EQ(trimmed("\na\r"), "\na\r");  // line breaks are not blanks
    EXPECT_EQ(trimmed(" \t "), "");
    EXPECT_EQ(trimmed(""), "");
    EXPECT_EQ(trimmed("\r\n v \r\n", " \t\r\n"), "v");
    EXPECT_EQ(trimmed("\"'x'\"", "\"'"), "x");
    // Cut from the text itself, so a caller can tell where the rest begins.
    const std::string_view blank = "   ";
    EXPECT_EQ(trimmed(blank).data(), blank.data() + blank.size());
    EXPECT_EQ(trimmed(std::u16string_view(u"\t\u00e9 \u00e9 ")), std::u16string_view(u"\u00e9 \u00e9"));
}

TEST(AsciiLower, LowersAsciiCapitalsOnly) {
    EXPECT_EQ(asciiLower("HTTPS://Example.INVALID"), "https://example.invalid");
    EXPECT_EQ(asciiLower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // "ÉTÉ": the UTF-8 bytes stay
    EXPECT_TRUE(equalsIgnoringCase("Content-Type", "content-TYPE"));
    EXPECT_FALSE(equalsIgnoringCase("Content-Type", "Content-Typ"));
    EXPECT_FALSE(equalsIgnoringCase("\xC3\x89", "\xC3\xA9"));
    EXPECT_TRUE(startsWithIgnoringCase("HTTP://box", "http://"));
    EXPECT_FALSE(startsWithIgnoringCase("HTTP:/", "http://"));
}

}  // namespace
}  // namespace qbr
