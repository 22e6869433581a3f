#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qbr {

// A run of whole lines of a LinesText, as the same text: the items of one upload's "lines" array.
// A view: valid while the text it was taken from is neither changed nor gone.
struct LinesSlice {
    std::string_view text;
    std::size_t count = 0;
};

// Lines of output held as the JSON text that carries them to the server: the items of the upload's
// "lines" array, each a string literal as PyJSON writes it, joined by ", ". A line is encoded once,
// when it is added, so what waits for an upload is the upload itself: the body is this text between
// its brackets, sent from here, and the memory a job's output holds is counted in the bytes that go
// on the wire (an escape costs six bytes per character, not one).
//
// A value type; not thread-safe.
class LinesText {
public:
    // The most that add() can grow the text by, per byte of a line (a control character or an
    // invalid byte becomes a six-byte \u escape) ...
    static constexpr std::size_t maxGrowthPerByte = 6;
    // ... and per line (its quotes and the separator before it).
    static constexpr std::size_t maxGrowthPerLine = 4;

    LinesText() = default;
    static LinesText of(const std::vector<std::string>& lines);

    // Appends one line: UTF-8 text, any invalid sequence of which is written as U+FFFD.
    void add(std::string_view line);
    // Makes room for `bytes` of text in all, so that filling it up to there never copies it.
    void reserve(std::size_t bytes) { text_.reserve(bytes); }

    std::size_t count() const { return count_; }
    bool empty() const { return count_ == 0; }
    // The encoded items, without the array's brackets; empty when there are no lines.
    const std::string& text() const { return text_; }
    std::size_t bytes() const { return text_.size(); }
    std::size_t capacity() const { return text_.capacity(); }
    // The lines again, as UTF-8 text.
    std::vector<std::string> decode() const;
    static std::vector<std::string> decode(LinesSlice slice);

    // Every line held, as one slice.
    LinesSlice all() const { return {text_, count_}; }
    // The longest front of slice whose text takes at most `bytes` (but always its first line), and
    // the rest, both cut between lines.
    static std::pair<LinesSlice, LinesSlice> split(LinesSlice slice, std::size_t bytes);
    // Two halves of about the same size, cut between lines; both have lines when slice has two.
    static std::pair<LinesSlice, LinesSlice> halve(LinesSlice slice) { return split(slice, slice.text.size() / 2); }

private:
    std::string text_;
    std::size_t count_ = 0;
};

}  // namespace qbr
