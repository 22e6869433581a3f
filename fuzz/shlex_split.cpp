#include "browser/shlex.h"
#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Any text either splits or fails with one of the two errors; and every word, quoted again in
// single quotes, splits back to itself.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> words;
    try {
        words = qbr::Shlex::split(text);
    } catch (const qbr::Shlex::Error& error) {
        FUZZ_CHECK(error.message == "No closing quotation" || error.message == "No escaped character");
        return 0;
    }
    for (const std::string& word : words) {
        if (word.find('\'') != std::string::npos) continue;
        const auto again = qbr::Shlex::split("'" + word + "'");
        FUZZ_CHECK(again.size() == 1 && again.front() == word);
    }
    return 0;
}
