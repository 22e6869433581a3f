/*
 * Scans the text once, byte by byte, with the quote state deciding what a byte means. Bytes
 * collect in a current word, which moves to the result at a blank outside quotes or at the end of
 * the text. Errors are thrown, so a caller never gets a partial list.
 */
#include "browser/shlex.h"

namespace qbr::Shlex {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::vector<std::string> split(std::string_view text) {
    enum class Quote { none, single, dbl };
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word.empty() so that empty quotes still count: a '' b gives three words, the
    // middle one empty.
    bool inWord = false;
    Quote quote = Quote::none;

    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (quote) {
        case Quote::none:
            if (isBlank(c)) {
                if (inWord) words.push_back(std::move(word));
                // A moved-from string has an unspecified value, so it is emptied before reuse.
                word.clear();
                inWord = false;
            } else if (c == '\\') {
                if (++i == text.size()) throw Error("No escaped character");
                if (text[i] != '\n') word += text[i];
                inWord = true;
            } else if (c == '\'' || c == '"') {
                quote = c == '\'' ? Quote::single : Quote::dbl;
                inWord = true;
            } else {
                word += c;
                inWord = true;
            }
            break;
        case Quote::single:
            if (c == '\'') quote = Quote::none;
            else word += c;
            break;
        case Quote::dbl:
            if (c == '"') {
                quote = Quote::none;
            } else if (c == '\\') {
                // Consumes the escaped character in the same round, so an escaped quote never
                // reaches the closing test above.
                if (++i == text.size()) throw Error("No escaped character");
                const char next = text[i];
                if (next == '"' || next == '\\' || next == '$' || next == '`') {
                    word += next;
                } else if (next != '\n') {
                    // Before any other character the backslash is kept: "\d" yields both
                    // characters.
                    word += '\\';
                    word += next;
                }
            } else {
                word += c;
            }
            break;
        }
    }
    if (quote != Quote::none) throw Error("No closing quotation");
    if (inWord) words.push_back(std::move(word));
    return words;
}

}  // namespace qbr::Shlex
