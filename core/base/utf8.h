#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The engine's one UTF-8 codec. Decoding is strict as Unicode defines it: overlong forms, encoded
// surrogates and anything above U+10FFFF are ill-formed, and each maximal subpart of an ill-formed
// sequence (the longest prefix that could still have begun a well-formed one, at least one byte)
// stands for one U+FFFD, as Python's "replace" error handler and Swift's String(decoding:) read it.
// Pure functions, safe from any thread.
namespace qbr {

inline constexpr char32_t replacementCharacter = 0xFFFD;

inline bool isUTF8Continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// What one step of decoding finds at a position.
struct UTF8Step {
    enum class Fault {
        none,
        badLead,          // a byte that cannot begin a sequence
        badContinuation,  // a sequence cut short by a byte that cannot continue it
        truncated,        // a sequence cut short by the end of the text
    };
    char32_t codePoint = replacementCharacter;  // U+FFFD for an ill-formed sequence
    std::size_t length = 1;                     // the sequence, or its maximal subpart
    Fault fault = Fault::none;

    bool wellFormed() const { return fault == Fault::none; }
};

// The sequence that starts at bytes[at]; at must lie inside bytes.
UTF8Step decodeUTF8(std::string_view bytes, std::size_t at);

// The well-formed sequence that ends bytes, for reading text from its end; when the text does not end
// in one, an ill-formed step for its last byte. bytes must not be empty.
UTF8Step decodeLastUTF8(std::string_view bytes);

// Appends the UTF-8 form of a code point. A surrogate or a value above U+10FFFF, which have none,
// is written as U+FFFD.
void appendUTF8(char32_t codePoint, std::string& into);

// Whether the text is well-formed UTF-8 throughout.
bool isValidUTF8(std::string_view bytes);

// Text with every ill-formed sequence replaced by U+FFFD, one per maximal subpart.
std::string repairUTF8(std::string_view bytes);

// The number of characters in the text, each maximal subpart of an ill-formed sequence counting
// as one.
std::size_t utf8CharacterCount(std::string_view bytes);

// The last `count` characters of the text as they stand (all of it when it has fewer), counted as
// utf8CharacterCount counts them.
std::string_view utf8Suffix(std::string_view bytes, std::size_t count);

// Unicode's White_Space property.
bool isUnicodeWhiteSpace(char32_t codePoint);

// The text without the White_Space characters at either end; an ill-formed sequence is never one.
std::string_view trimUnicodeWhiteSpace(std::string_view bytes);

}  // namespace qbr
