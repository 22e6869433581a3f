#include "base/outside_text.h"

#include "base/utf8.h"

#include <algorithm>

namespace qbr {

namespace {

// Line and paragraph separators and the bidirectional overrides: a log viewer may break a line
// there, or show the text around them in another order than it was written.
bool isLayoutControl(char32_t cp) {
    return cp == 0x200E || cp == 0x200F || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

bool needsEscape(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || isLayoutControl(cp); }

void appendEscape(char32_t cp, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (cp) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
    }
    if (cp <= 0xFF) {
        out += "\\x";
        out += hex[cp >> 4];
        out += hex[cp & 0xF];
        return;
    }
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xF];
}

}  // namespace

std::string outsideText(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit) + 8);
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size() && characters < limit; ++characters) {
        const UTF8Step step = decodeUTF8(text, i);
        // An ill-formed sequence decodes as U+FFFD, which is written as itself.
        if (step.wellFormed() && needsEscape(step.codePoint)) {
            appendEscape(step.codePoint, out);
        } else if (step.wellFormed()) {
            out.append(text.substr(i, step.length));
        } else {
            appendUTF8(replacementCharacter, out);
        }
        i += step.length;
    }
    return out;
}

}  // namespace qbr
