#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qbr {

inline bool isUTF8Continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed sequence that starts at bytes[i], or 0 when it is ill-formed; in
// that case *bad is the length of its maximal subpart (at least 1), which becomes one U+FFFD.
std::size_t utf8SequenceLength(std::string_view bytes, std::size_t i, std::size_t* bad);

// Text with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal invalid subpart, as
// Python's "replace" error handler and Swift's String(decoding:) do).
std::string repairUTF8(std::string_view bytes);

}  // namespace qbr
