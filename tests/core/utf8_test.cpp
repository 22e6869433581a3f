/*
 * Checks the UTF-8 decoder, the encoder and the text functions for repair, counting, suffixes and
 * trimming. They share one rule for bad input: an ill-formed sequence is taken as its maximal
 * subpart, the longest start of a valid sequence, or else one byte, and stands for one U+FFFD.
 * Decoding from the end is the exception and takes a single byte. Tables fix the boundary cases,
 * and two exhaustive tests hold the decoder and the encoder against each other.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qbr {
namespace {

using Fault = UTF8Step::Fault;

// The encoding of U+FFFD, which the encoder writes for values that are not scalar values and
// repair writes for each ill-formed subpart.
const std::string fffd = "\xEF\xBF\xBD";

// gtest cannot print a char32_t.
std::uint32_t number(char32_t codePoint) { return codePoint; }

std::string encoded(char32_t codePoint) {
    std::string out;
    appendUTF8(codePoint, out);
    return out;
}

TEST(UTF8Decode, ReadsOneSequenceOrItsMaximalSubpart) {
    struct Case {
        const char* name;
        std::string bytes;
        char32_t codePoint;
        // How far a caller moves on, and at least 1 even for a fault. F0 9F 98 F0 gives 3, so the
        // next step starts at the second F0, which may open a sequence of its own.
        std::size_t length;
        // badLead means the first byte cannot open a sequence, badContinuation that a following
        // byte is out of range, and truncated that the text ended too early. After E0 only A0 to
        // BF may follow, so E0 80 AF fails at its second byte with length 1.
        Fault fault;
    } cases[] = {
        {"ASCII", "A", 'A', 1, Fault::none},
        {"NUL", std::string(1, '\0'), 0, 1, Fault::none},
        {"lowest two-byte", "\xC2\x80", 0x80, 2, Fault::none},
        {"two-byte", "\xC3\xA9", 0xE9, 2, Fault::none},
        {"highest two-byte", "\xDF\xBF", 0x7FF, 2, Fault::none},
        {"lowest three-byte", "\xE0\xA0\x80", 0x800, 3, Fault::none},
        {"three-byte", "\xE2\x82\xAC", 0x20AC, 3, Fault::none},
        {"below the surrogates", "\xED\x9F\xBF", 0xD7FF, 3, Fault::none},
        {"above the surrogates", "\xEE\x80\x80", 0xE000, 3, Fault::none},
        {"highest three-byte", "\xEF\xBF\xBF", 0xFFFF, 3, Fault::none},
        {"lowest four-byte", "\xF0\x90\x80\x80", 0x10000, 4, Fault::none},
        {"four-byte", "\xF0\x9F\x98\x80", 0x1F600, 4, Fault::none},
        {"highest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, Fault::none},
        {"only the first sequence", "\xC3\xA9\xC3\xA9", 0xE9, 2, Fault::none},

        {"overlong two-byte C0", "\xC0\xAF", 0xFFFD, 1, Fault::badLead},
        {"overlong two-byte C1", "\xC1\xBF", 0xFFFD, 1, Fault::badLead},
        {"overlong three-byte", "\xE0\x80\xAF", 0xFFFD, 1, Fault::badContinuation},
        {"overlong three-byte, highest", "\xE0\x9F\xBF", 0xFFFD, 1, Fault::badContinuation},
        {"overlong four-byte", "\xF0\x80\x80\xAF", 0xFFFD, 1, Fault::badContinuation},
        {"overlong four-byte, highest", "\xF0\x8F\xBF\xBF", 0xFFFD, 1, Fault::badContinuation},

        {"lowest surrogate", "\xED\xA0\x80", 0xFFFD, 1, Fault::badContinuation},
        {"highest surrogate", "\xED\xBF\xBF", 0xFFFD, 1, Fault::badContinuation},

        {"just above U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1, Fault::badContinuation},
        {"lead F5", "\xF5\x80\x80\x80", 0xFFFD, 1, Fault::badLead},
        {"lead F8", "\xF8\x88\x80\x80\x80", 0xFFFD, 1, Fault::badLead},
        {"lead FF", "\xFF", 0xFFFD, 1, Fault::badLead},

        {"stray continuation", "\x80", 0xFFFD, 1, Fault::badLead},
        {"stray continuation BF", "\xBF\xBF", 0xFFFD, 1, Fault::badLead},

        {"two-byte cut by the end", "\xC3", 0xFFFD, 1, Fault::truncated},
        {"three-byte cut after one", "\xE2", 0xFFFD, 1, Fault::truncated},
        {"three-byte cut after two", "\xE2\x82", 0xFFFD, 2, Fault::truncated},
        {"four-byte cut after three", "\xF0\x9F\x98", 0xFFFD, 3, Fault::truncated},

        {"two-byte cut by ASCII", "\xC3" "A", 0xFFFD, 1, Fault::badContinuation},
        {"three-byte cut by ASCII", "\xE2\x82" "A", 0xFFFD, 2, Fault::badContinuation},
        {"four-byte cut by a lead", "\xF0\x9F\x98\xF0", 0xFFFD, 3, Fault::badContinuation},
    };
    for (const auto& c : cases) {
        const UTF8Step step = decodeUTF8(c.bytes, 0);
        // Each faulty row expects U+FFFD, but a correctly encoded U+FFFD decodes to the same
        // value. Only the fault tells the two apart.
        EXPECT_EQ(number(step.codePoint), number(c.codePoint)) << c.name;
        EXPECT_EQ(step.length, c.length) << c.name;
        EXPECT_EQ(step.fault, c.fault) << c.name;
    }
}

TEST(UTF8Decode, DecodesAtAnyPosition) {
    // The letter a is at 0, the two bytes of é at 1 and 2, and a three-byte sequence without its
    // last byte at 3 and 4.
    const std::string text = "a\xC3\xA9\xE2\x82";
    EXPECT_EQ(number(decodeUTF8(text, 1).codePoint), 0xE9u);
    EXPECT_EQ(decodeUTF8(text, 2).fault, Fault::badLead);  // inside the é
    EXPECT_EQ(decodeUTF8(text, 3).fault, Fault::truncated);
    EXPECT_EQ(decodeUTF8(text, 3).length, 2u);
}

// Well-formed exactly when the bytes are the encoding of the code point they decode to: this
// checks every range boundary of the decoder against the encoder for all two- and three-byte
// inputs and the four-byte inputs that differ in the bytes the boundaries depend on.
TEST(UTF8Decode, WellFormedExactlyWhenTheEncodingOfItsCodePoint) {
    const auto check = [](const std::string& bytes) {
        const UTF8Step step = decodeUTF8(bytes, 0);
        // Both halves are needed. C0 AF fails on length, since only one byte is taken. E2 82 is
        // taken whole with length 2, but its U+FFFD encodes as three other bytes.
        const bool canonical = step.length == bytes.size() && encoded(step.codePoint) == bytes;
        if (step.wellFormed() != canonical) {
            ADD_FAILURE() << ::testing::PrintToString(bytes);
            // The loops stop at the first mismatch, so one broken boundary does not print
            // thousands of failures.
            return false;
        }
        return true;
    };
    for (int a = 0x80; a < 0x100; ++a) {
        for (int b = 0; b < 0x100; ++b) {
            const std::string two{static_cast<char>(a), static_cast<char>(b)};
            if (!check(two)) return;
            // Only the leads E0 to EF open three-byte sequences, so the other leads need no third
            // byte.
            if (a < 0xE0 || a > 0xEF) continue;
            // Third bytes run from 70 to CF, past both ends of the continuation range 80 to BF.
            for (int c = 0x70; c < 0xD0; ++c) {
                if (!check(two + static_cast<char>(c))) return;
            }
        }
    }
    // F0 to F4 can open a four-byte sequence and F5 to F8 cannot, so the loop crosses that limit.
    for (int a = 0xF0; a <= 0xF8; ++a) {
        // The second byte carries the narrower limits: after F0 it must be at least 90, which
        // excludes overlong forms, and after F4 at most 8F, which ends the range at U+10FFFF.
        for (int b = 0x70; b < 0xD0; ++b) {
            // The two ends of the continuation range and their neighbours just outside it. The
            // third byte stays at 80, which is valid.
            for (const char d : {'\x7F', '\x80', '\xBF', '\xC0'}) {
                if (!check(std::string{static_cast<char>(a), static_cast<char>(b), '\x80', d})) return;
            }
        }
    }
}

TEST(UTF8Encode, RoundTripsEveryScalarValueAndReplacesTheRest) {
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        const std::string bytes = encoded(cp);
        const UTF8Step step = decodeUTF8(bytes, 0);
        // A surrogate is encoded as U+FFFD and so cannot decode back to itself. The round-trip
        // checks below must be skipped for it.
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            ASSERT_EQ(bytes, fffd) << std::hex << number(cp);
            continue;
        }
        ASSERT_TRUE(step.wellFormed()) << std::hex << number(cp);
        ASSERT_EQ(number(step.codePoint), number(cp));
        ASSERT_EQ(step.length, bytes.size());
        // The length grows at 80, 800 and 10000 hexadecimal. U+07FF takes two bytes and U+0800
        // three, so an overlong encoding would fail here.
        ASSERT_EQ(bytes.size(), cp < 0x80 ? 1u : cp < 0x800 ? 2u : cp < 0x10000 ? 3u : 4u);
    }
    // The first value past the Unicode range and the largest a char32_t can hold.
    EXPECT_EQ(encoded(0x110000), fffd);
    EXPECT_EQ(encoded(0xFFFFFFFF), fffd);
}

// The number of replacements follows the decoder's lengths. F4 90 80 80 breaks after F4, and each
// of the three bytes left is a bad lead, which makes four. F0 9F 98 at the end of the text is a
// single subpart and makes one.
TEST(UTF8Repair, ReplacesEachMaximalSubpartAndChecksValidity) {
    struct Case {
        std::string bytes;
        std::string repaired;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xC0\xAF", fffd + fffd},                              // overlong: every byte on its own
        {"\xE0\x80\xAF", fffd + fffd + fffd},
        {"\xED\xA0\x80" "x", fffd + fffd + fffd + "x"},         // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},        // beyond U+10FFFF
        {"a\xF0\x9F\x98", "a" + fffd},                          // truncated: one replacement
        {"\xF0\x9F\x98" "b\xE2\x82" "c", fffd + "b" + fffd + "c"},
        {"\x80\x80", fffd + fffd},
        {std::string("\0\xFF", 2), std::string("\0", 1) + fffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repairUTF8(c.bytes), c.repaired) << ::testing::PrintToString(c.bytes);
        // Text is valid exactly when repair leaves it unchanged, so the two functions must agree
        // on each row. The next check makes sure that repaired text needs no second repair.
        EXPECT_EQ(isValidUTF8(c.bytes), c.bytes == c.repaired) << ::testing::PrintToString(c.bytes);
        EXPECT_TRUE(isValidUTF8(c.repaired));
    }
}

TEST(UTF8Characters, CountAndSuffixTakeEachSubpartAsOneCharacter) {
    struct Case {
        std::string bytes;
        // Counts characters, not bytes: "h\xC3\xA9llo\xE2\x82\xAC" has nine bytes but six
        // characters.
        std::size_t count;
        std::string lastFour;
    } cases[] = {
        {"", 0, ""},
        {"abc", 3, "abc"},
        {"abcdef", 6, "cdef"},
        {"h\xC3\xA9llo\xE2\x82\xAC", 6, "llo\xE2\x82\xAC"},
        {"x\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
         5, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
        {"abcde\x80\x80", 7, "de\x80\x80"},     // stray continuations are characters of their own
        {"abcd\xE2\x82", 5, "bcd\xE2\x82"},     // a cut-off sequence is one
        {"ab\xC0\xAF", 4, "ab\xC0\xAF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8CharacterCount(c.bytes), c.count) << ::testing::PrintToString(c.bytes);
        // The suffix is cut from the original bytes without repairing them, so ill-formed bytes
        // come back as they were. A text of fewer than four characters comes back whole.
        EXPECT_EQ(utf8Suffix(c.bytes, 4), c.lastFour) << ::testing::PrintToString(c.bytes);
    }
    EXPECT_EQ(utf8Suffix("abc", 0), "");
}

TEST(UTF8DecodeLast, ReadsTheCharacterThatEndsTheText) {
    struct Case {
        std::string bytes;
        char32_t codePoint;
        // An ill-formed end takes one byte, however long the broken sequence is. For "a\xE2\x80"
        // that is 1, where the forward decoder would take both bytes from position 1.
        std::size_t length;
    } cases[] = {
        {"a", 'a', 1},
        {"a\xC3\xA9", 0xE9, 2},
        {"\xE2\x80\xAF", 0x202F, 3},
        {"\xF0\x9F\x98\x80", 0x1F600, 4},
        {"\xF0\x9F\x98\x80\x80", 0xFFFD, 1},  // one continuation too many
        {"a\xE2\x80", 0xFFFD, 1},             // cut off
        {"\xC0\xA0", 0xFFFD, 1},              // overlong space
        {"\xED\xA0\x80", 0xFFFD, 1},          // surrogate
        {"\x80\x80\x80\x80\x80", 0xFFFD, 1},
    };
    for (const auto& c : cases) {
        const UTF8Step step = decodeLastUTF8(c.bytes);
        EXPECT_EQ(number(step.codePoint), number(c.codePoint)) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(step.length, c.length) << ::testing::PrintToString(c.bytes);
        // No row ends in a genuine U+FFFD, so here the code point alone tells whether the step is
        // well-formed.
        EXPECT_EQ(step.wellFormed(), c.codePoint != 0xFFFD) << ::testing::PrintToString(c.bytes);
    }
}

// C0 A0, E0 80 A0 and F0 80 80 A0 would all come out as a plain space, 20 hexadecimal, if their
// bits were joined without a check for overlong forms. Trimming must leave them in place. In "
// \xE2\x80 " the real spaces go and the cut-off sequence between them stays.
TEST(UTF8WhiteSpace, TrimsWhiteSpaceButNeverAnIllFormedLookAlike) {
    struct Case {
        std::string bytes;
        std::string trimmed;
    } cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"\xC2\x85\xC2\xA0x\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A", "x"},
        {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAFx y\xE2\x81\x9F\xE3\x80\x80", "x y"},
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // a zero-width space is not one
        {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},                   // overlong spaces
        {"\xE0\x80\xA0x\xE0\x80\xA0", "\xE0\x80\xA0x\xE0\x80\xA0"},
        {"\xF0\x80\x80\xA0x", "\xF0\x80\x80\xA0x"},
        {" \xE2\x80 ", "\xE2\x80"},                                   // a cut-off space
        {"\x80 ", "\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimUnicodeWhiteSpace(c.bytes), c.trimmed) << ::testing::PrintToString(c.bytes);
    }
}

}  // namespace
}  // namespace qbr
