/*
 * Keeps a sorted set of lanes and, beside it, the percent-encoded, separator-joined text of those
 * lanes. Adding or removing a lane edits that text in place, at an offset summed from the encoded
 * lengths stored in the map, so map and text must change together.
 */
#include "protocol/busy_lanes.h"

#include <array>

namespace qbr {

namespace {

// The comma between two lanes, encoded.
constexpr std::string_view kSeparator = "%2C";

constexpr std::array<bool, 256> safeBytes() {
    std::array<bool, 256> safe{};
    for (int c = 0; c < 256; ++c) {
        safe[static_cast<std::size_t>(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                            (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' ||
                                            c == '~' || c == '/';
    }
    return safe;
}

}  // namespace

// Measures first, then fills a string of exactly that size: "a b" takes 1 + 3 + 1 = 5 bytes and
// becomes "a%20b". Bytes are read as unsigned, since a negative char would index outside the
// table.
std::string BusyLanes::quote(std::string_view text) {
    static constexpr std::array<bool, 256> safe = safeBytes();
    static constexpr char hex[] = "0123456789ABCDEF";
    std::size_t size = 0;
    for (const unsigned char c : text) size += safe[c] ? 1 : 3;
    std::string out(size, '\0');
    char* at = out.data();
    for (const unsigned char c : text) {
        if (safe[c]) {
            *at++ = static_cast<char>(c);
        } else {
            *at++ = '%';
            *at++ = hex[c >> 4];
            *at++ = hex[c & 0x0F];
        }
    }
    return out;
}

// Linear in the lanes sorted before `it`; each counts its encoded length plus 3 for the separator.
std::size_t BusyLanes::offsetOf(std::map<std::string, std::size_t>::const_iterator it) const {
    std::size_t offset = 0;
    for (auto before = lanes_.begin(); before != it; ++before) offset += before->second + kSeparator.size();
    return offset;
}

void BusyLanes::add(const std::string& lane) {
    std::string encoded = quote(lane);
    const auto [it, added] = lanes_.emplace(lane, encoded.size());
    // A lane already present changes nothing, so one remove() drops it however often it was added.
    if (!added) return;
    const std::size_t offset = offsetOf(it);
    if (lanes_.size() == 1) {
        query_ = std::move(encoded);
    } else if (offset == 0) {
        // The first lane: the one that was first now follows it.
        query_.insert(0, encoded.append(kSeparator));
    } else {
        // After its predecessor: the separator goes in front of it.
        query_.insert(offset - kSeparator.size(), std::string(kSeparator).append(encoded));
    }
}

void BusyLanes::remove(const std::string& lane) {
    const auto it = lanes_.find(lane);
    if (it == lanes_.end()) return;
    // Taken before the erase, which invalidates `it`.
    const std::size_t offset = offsetOf(it);
    const std::size_t length = it->second;
    lanes_.erase(it);
    if (lanes_.empty()) {
        query_.clear();
    } else if (offset == 0) {
        query_.erase(0, length + kSeparator.size());
    } else {
        // Takes the separator in front along, which also suits the last lane: removing b from
        // "a%2Cb" erases 4 bytes from position 1.
        query_.erase(offset - kSeparator.size(), kSeparator.size() + length);
    }
}

}  // namespace qbr
