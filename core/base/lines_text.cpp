#include "base/lines_text.h"

#include "base/py_json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>

namespace qbr {

LinesText LinesText::of(const std::vector<std::string>& lines) {
    LinesText text;
    for (const std::string& line : lines) text.add(line);
    return text;
}

namespace {

// The length of line's front that a JSON string carries as itself: printable ASCII but for the quote
// and the backslash. Eight bytes at a time, since that is nearly every byte of a job's output.
std::size_t plainPrefix(std::string_view line) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const auto hasZero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    std::size_t i = 0;
    for (; i + 8 <= line.size(); i += 8) {
        std::uint64_t x;
        std::memcpy(&x, line.data() + i, 8);
        const std::uint64_t control = (x - 0x20 * ones) & ~x & highs;  // a byte below 0x20
        const std::uint64_t high = (x | (x + ones)) & highs;            // 0x7F and above
        if (control | high | hasZero(x ^ ('"' * ones)) | hasZero(x ^ ('\\' * ones))) break;
    }
    while (i < line.size()) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') break;
        ++i;
    }
    return i;
}

}  // namespace

void LinesText::add(std::string_view line) {
    if (count_ > 0) text_.append(", ", 2);
    if (plainPrefix(line) == line.size()) {
        text_.push_back('"');
        text_.append(line);
        text_.push_back('"');
    } else {
        PyJSON::writeString(line, text_);
    }
    ++count_;
}

std::vector<std::string> LinesText::decode() const { return decode(all()); }

std::vector<std::string> LinesText::decode(LinesSlice slice) {
    std::vector<std::string> lines;
    if (slice.count == 0) return lines;
    lines.reserve(slice.count);
    for (auto& item : nlohmann::json::parse("[" + std::string(slice.text) + "]")) lines.push_back(item.get<std::string>());
    return lines;
}

namespace {

// Where the item that starts at `from` (its opening quote) ends: just past its closing quote. Inside
// an item a quote or a backslash always follows a backslash, and every escape is a backslash and one
// more character before its hex digits, so skipping the character after each backslash is enough.
std::size_t itemEnd(std::string_view text, std::size_t from) {
    std::size_t i = from + 1;
    for (;;) {
        i = text.find_first_of("\\\"", i);
        if (i == std::string_view::npos) return text.size();
        if (text[i] == '"') return i + 1;
        i += 2;
    }
}

}  // namespace

std::pair<LinesSlice, LinesSlice> LinesText::split(LinesSlice slice, std::size_t bytes) {
    constexpr std::size_t separator = 2;  // ", "
    std::size_t end = 0, count = 0;
    while (count < slice.count) {
        const std::size_t start = count == 0 ? 0 : end + separator;
        const std::size_t next = itemEnd(slice.text, start);
        if (count > 0 && next > bytes) break;
        end = next;
        ++count;
    }
    const LinesSlice rest = count == slice.count ? LinesSlice{}
                                                 : LinesSlice{slice.text.substr(end + separator), slice.count - count};
    return {{slice.text.substr(0, end), count}, rest};
}

}  // namespace qbr
