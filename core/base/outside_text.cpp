#include "base/outside_text.h"

#include "base/text.h"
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

// Where a page's title is looked for: error pages name it near the top, and a body of megabytes
// is not searched through.
constexpr std::size_t kTitleSearch = 64 << 10;

std::size_t findIgnoringCase(std::string_view text, std::string_view word, std::size_t from = 0) {
    for (std::size_t i = from; i + word.size() <= text.size(); ++i) {
        if (startsWithIgnoringCase(text.substr(i), word)) return i;
    }
    return std::string_view::npos;
}

// The title's text with every run of blanks and line breaks made one space; empty without one.
std::string titleOf(std::string_view page) {
    const std::size_t open = findIgnoringCase(page, "<title");
    if (open == std::string_view::npos) return {};
    const std::size_t start = page.find('>', open);
    if (start == std::string_view::npos) return {};
    std::size_t end = findIgnoringCase(page, "</title", start);
    if (end == std::string_view::npos) end = page.size();
    std::string title;
    for (const char c : trimmed(page.substr(start + 1, end - start - 1), " \t\r\n")) {
        const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (!blank) {
            title += c;
        } else if (!title.empty() && title.back() != ' ') {
            title += ' ';
        }
    }
    return title;
}

}  // namespace

std::string outsideBody(std::string_view body, std::size_t limit) {
    const std::string_view text = trimmed(body, " \t\r\n");
    const bool html = startsWithIgnoringCase(text, "<!doctype html") || startsWithIgnoringCase(text, "<html");
    if (!html) return outsideText(body, limit);
    const std::string title = titleOf(text.substr(0, kTitleSearch));
    if (!title.empty()) return outsideText(title, limit);
    std::string_view first = text.substr(0, text.find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    return outsideText(first, limit);
}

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
