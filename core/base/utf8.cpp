#include "base/utf8.h"

namespace qbr {

namespace {

constexpr const char replacement[] = "\xEF\xBF\xBD";  // U+FFFD

bool isASCII(char byte) { return static_cast<unsigned char>(byte) < 0x80; }

}  // namespace

UTF8Step decodeUTF8(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[at + k]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1, UTF8Step::Fault::none};

    std::size_t length;
    char32_t codePoint;
    // The second byte's range is what rules out overlong forms, surrogates and values beyond
    // U+10FFFF; the bytes after it are plain continuations.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, codePoint = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // below U+0800: overlong
        if (lead == 0xED) high = 0x9F;  // U+D800..U+DFFF: surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, codePoint = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // below U+10000: overlong
        if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
        return {replacementCharacter, 1, UTF8Step::Fault::badLead};
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (at + k >= bytes.size()) return {replacementCharacter, k, UTF8Step::Fault::truncated};
        const unsigned char next = byte(k);
        const bool fits = k == 1 ? next >= low && next <= high : isUTF8Continuation(next);
        if (!fits) return {replacementCharacter, k, UTF8Step::Fault::badContinuation};
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    return {codePoint, length, UTF8Step::Fault::none};
}

UTF8Step decodeLastUTF8(std::string_view bytes) {
    // A sequence is at most four bytes: its lead and up to three continuations.
    std::size_t start = bytes.size() - 1;
    while (start > 0 && bytes.size() - start < 4 && isUTF8Continuation(static_cast<unsigned char>(bytes[start])))
        --start;
    const UTF8Step step = decodeUTF8(bytes, start);
    if (step.wellFormed() && start + step.length == bytes.size()) return step;
    // The last byte is not ASCII here, so on its own it is ill-formed.
    return {replacementCharacter, 1, decodeUTF8(bytes, bytes.size() - 1).fault};
}

void appendUTF8(char32_t codePoint, std::string& into) {
    if (codePoint < 0x80) {
        into.push_back(static_cast<char>(codePoint));
        return;
    }
    if ((codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) {
        into.append(replacement);
        return;
    }
    // The lead byte carries the length and the top bits; each continuation six more.
    const std::size_t length = codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
    constexpr unsigned char leadMarks[] = {0, 0, 0xC0, 0xE0, 0xF0};
    char bytes[4];
    for (std::size_t k = length - 1; k > 0; --k, codePoint >>= 6) bytes[k] = static_cast<char>(0x80 | (codePoint & 0x3F));
    bytes[0] = static_cast<char>(leadMarks[length] | codePoint);
    into.append(bytes, length);
}

bool isValidUTF8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (isASCII(bytes[i])) {
            ++i;
            continue;
        }
        const UTF8Step step = decodeUTF8(bytes, i);
        if (!step.wellFormed()) return false;
        i += step.length;
    }
    return true;
}

// Every line of a child's output passes through here. Flattened, the decoder and the string's
// appends are compiled into this loop, which keeps text dense with multi-byte characters at the
// speed of the former length-only check (about a third faster than calls).
[[gnu::flatten]] std::string repairUTF8(std::string_view bytes) {
    // Most text is ASCII throughout and comes back as it is, in one copy.
    std::size_t i = 0;
    while (i < bytes.size() && isASCII(bytes[i])) ++i;
    if (i == bytes.size()) return std::string(bytes);
    std::string out(bytes.substr(0, i));
    out.reserve(bytes.size() + 8);
    while (i < bytes.size()) {
        if (isASCII(bytes[i])) {
            out.push_back(bytes[i++]);
            continue;
        }
        const UTF8Step step = decodeUTF8(bytes, i);
        if (step.wellFormed()) {
            out.append(bytes.substr(i, step.length));
        } else {
            out.append(replacement);
        }
        i += step.length;
    }
    return out;
}

std::size_t utf8CharacterCount(std::string_view bytes) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < bytes.size(); ++count) i += decodeUTF8(bytes, i).length;
    return count;
}

std::string_view utf8Suffix(std::string_view bytes, std::size_t count) {
    const std::size_t total = utf8CharacterCount(bytes);
    std::size_t i = 0;
    for (std::size_t skipped = 0; total > count && skipped < total - count; ++skipped) {
        i += decodeUTF8(bytes, i).length;
    }
    return bytes.substr(i);
}

bool isUnicodeWhiteSpace(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trimUnicodeWhiteSpace(std::string_view text) {
    const auto isSpace = [](const UTF8Step& step) { return step.wellFormed() && isUnicodeWhiteSpace(step.codePoint); };
    while (!text.empty()) {
        const UTF8Step step = decodeUTF8(text, 0);
        if (!isSpace(step)) break;
        text.remove_prefix(step.length);
    }
    while (!text.empty()) {
        const UTF8Step step = decodeLastUTF8(text);
        if (!isSpace(step)) break;
        text.remove_suffix(step.length);
    }
    return text;
}

}  // namespace qbr
