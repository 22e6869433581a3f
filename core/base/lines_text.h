#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qbr {

// A run of whole lines of a LinesText, as the same bytes: each line followed by a line feed.
// A view: valid while the text it was taken from is neither changed nor gone.
struct LinesSlice {
    std::string_view text;
    std::size_t count = 0;
};

// Lines of output on their way to the server, held as they were read: each line's bytes (never a
// line feed: that ended it) followed by a line feed. What a job holds is counted in those bytes, so
// a flood of characters that cost six bytes each on the wire takes no more room, nor time to
// gather, than one of plain ASCII; the escaping is done once, as an upload's body is built
// (encode()), by a table-driven writer.
//
// A value type; not thread-safe.
class LinesText {
public:
    // What add() grows the text by beyond the line's own bytes: the line feed after it.
    static constexpr std::size_t perLine = 1;
    // The most that encode() writes per byte of a line (a control character or an invalid byte
    // becomes a six-byte \u escape) ...
    static constexpr std::size_t maxEncodedPerByte = 6;
    // ... and per line (its quotes and the separator before it).
    static constexpr std::size_t maxEncodedPerLine = 4;

    LinesText() = default;
    static LinesText of(const std::vector<std::string>& lines);

    // Appends one line, as read: bytes without a line feed, UTF-8 or not.
    void add(std::string_view line) {
        text_.append(line);
        text_.push_back('\n');
        ++count_;
    }
    // Makes room for `bytes` of text in all, so that filling it up to there never copies it.
    void reserve(std::size_t bytes) { text_.reserve(bytes); }

    std::size_t count() const { return count_; }
    bool empty() const { return count_ == 0; }
    // The bytes held, the line feeds included.
    std::size_t bytes() const { return text_.size(); }
    std::size_t capacity() const { return text_.capacity(); }
    // Every line held, as one slice.
    LinesSlice all() const { return {text_, count_}; }

    // The items of an upload's "lines" array for these lines, appended to into: each line a string
    // literal as PyJSON writes it (any invalid UTF-8 as U+FFFD), joined by ", ". Whole lines only,
    // and only while into stays within upTo bytes (but always the first line): the number of lines
    // written.
    static std::size_t encode(LinesSlice lines, std::string& into, std::size_t upTo = std::string::npos);
    // The bytes encode() writes for all these lines.
    static std::size_t encodedSize(LinesSlice lines);
    // At least what encode() writes, without looking at the lines: for reserving room.
    static std::size_t encodedBound(LinesSlice lines) {
        return maxEncodedPerByte * lines.text.size() + maxEncodedPerLine * lines.count;
    }
    // The lines again, as UTF-8 text (decoded as the server reads them).
    std::vector<std::string> decode() const { return decode(all()); }
    static std::vector<std::string> decode(LinesSlice lines);

    // The first `count` lines, and the rest.
    static std::pair<LinesSlice, LinesSlice> cut(LinesSlice lines, std::size_t count);
    // Two halves of about the same size, cut between lines; both have lines when `lines` has two.
    static std::pair<LinesSlice, LinesSlice> halve(LinesSlice lines);

private:
    std::string text_;
    std::size_t count_ = 0;
};

}  // namespace qbr
