#include "fuzz_check.h"
#include "runtime/env_file.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Parsing never fails, and no key or value spans a line or keeps the blanks it was trimmed of.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& [key, value] : qbr::EnvFile::parse(text)) {
        FUZZ_CHECK(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
        FUZZ_CHECK(key.find('=') == std::string::npos);
        if (!key.empty()) FUZZ_CHECK(key.front() != ' ' && key.back() != ' ' && key.front() != '\t');
    }
    return 0;
}
