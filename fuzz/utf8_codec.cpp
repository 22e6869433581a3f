#include "base/utf8.h"
#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The codec's parts agree with each other on any bytes: the decoder's steps tile the text, repair
// is those steps with U+FFFD for each ill-formed one, a well-formed step is exactly the encoding
// of its code point, and reading from the end finds the step reading from the front ends with.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string repaired;
    std::size_t steps = 0;
    std::size_t lastStart = 0;
    bool wellFormed = true;
    for (std::size_t i = 0; i < bytes.size(); ++steps) {
        const qbr::UTF8Step step = qbr::decodeUTF8(bytes, i);
        FUZZ_CHECK(step.length >= 1 && step.length <= 4 && i + step.length <= bytes.size());
        if (step.wellFormed()) {
            std::string encoded;
            qbr::appendUTF8(step.codePoint, encoded);
            FUZZ_CHECK(encoded == bytes.substr(i, step.length));
            repaired += encoded;
        } else {
            FUZZ_CHECK(step.codePoint == qbr::replacementCharacter);
            wellFormed = false;
            repaired += "\xEF\xBF\xBD";
        }
        lastStart = i;
        i += step.length;
    }
    FUZZ_CHECK(qbr::repairUTF8(bytes) == repaired);
    FUZZ_CHECK(qbr::isValidUTF8(bytes) == wellFormed);
    FUZZ_CHECK(qbr::isValidUTF8(repaired));
    FUZZ_CHECK(qbr::utf8CharacterCount(bytes) == steps);
    FUZZ_CHECK(qbr::utf8Suffix(bytes, steps) == bytes);
    if (steps > 0) {
        FUZZ_CHECK(qbr::utf8Suffix(bytes, 1) == bytes.substr(lastStart));
        const qbr::UTF8Step last = qbr::decodeUTF8(bytes, lastStart);
        const qbr::UTF8Step fromEnd = qbr::decodeLastUTF8(bytes);
        FUZZ_CHECK(fromEnd.wellFormed() == last.wellFormed());
        if (last.wellFormed()) FUZZ_CHECK(fromEnd.codePoint == last.codePoint && fromEnd.length == last.length);
    }
    const std::string_view trimmed = qbr::trimUnicodeWhiteSpace(bytes);
    FUZZ_CHECK(qbr::trimUnicodeWhiteSpace(trimmed) == trimmed);
    return 0;
}
