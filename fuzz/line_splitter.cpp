#include "browser/line_reader.h"
#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> linesOf(qbr::LineSplitter& splitter, const std::vector<std::string_view>& pieces) {
    std::vector<std::string> lines;
    for (std::string_view piece : pieces) splitter.feed(piece, lines);
    if (auto last = splitter.finish()) lines.push_back(std::move(*last));
    return lines;
}

}  // namespace

// The first bytes say where to cut the rest; fed in those pieces, the splitter gives exactly the
// lines it gives for the whole input at once, and every line is valid UTF-8 again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t cuts = data[0] % 16;
    if (size < 1 + cuts) return 0;
    const std::uint8_t* widths = data + 1;
    const std::string_view text(reinterpret_cast<const char*>(data + 1 + cuts), size - 1 - cuts);

    std::vector<std::string_view> pieces;
    std::string_view rest = text;
    for (std::size_t i = 0; i < cuts && !rest.empty(); ++i) {
        const std::size_t width = std::min<std::size_t>(widths[i], rest.size());
        pieces.push_back(rest.substr(0, width));
        rest.remove_prefix(width);
    }
    pieces.push_back(rest);

    qbr::LineSplitter whole;
    qbr::LineSplitter cut;
    const auto expected = linesOf(whole, {text});
    FUZZ_CHECK(linesOf(cut, pieces) == expected);
    for (const std::string& line : expected) {
        FUZZ_CHECK(qbr::repairUTF8(line) == line);
        FUZZ_CHECK(line.find('\n') == std::string::npos);
    }

    // A bounded splitter may cut long lines anywhere between characters; each piece is still text.
    qbr::LineSplitter bounded(8);
    for (const std::string& line : linesOf(bounded, pieces)) FUZZ_CHECK(qbr::repairUTF8(line) == line);
    return 0;
}
