#include "fuzz_check.h"
#include "semver.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Any text parses or not without failing; versions that parse are ordered consistently: never
// below themselves, and of two, exactly one of "less", "greater" or "equal" holds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t split = text.find('\n');
    const std::string_view first = text.substr(0, split);
    const std::string_view second = split == std::string_view::npos ? std::string_view{} : text.substr(split + 1);

    const auto a = qbr::Semver::parse(first);
    const auto b = qbr::Semver::parse(second);
    if (a) FUZZ_CHECK(!(*a < *a) && *a == *a);
    if (a && b) {
        const int holding = int(*a < *b) + int(*b < *a) + int(*a == *b);
        FUZZ_CHECK(holding == 1);
        FUZZ_CHECK(qbr::isNewerVersion(first, second) == (*a > *b));
    } else {
        FUZZ_CHECK(!qbr::isNewerVersion(first, second));
    }
    return 0;
}
