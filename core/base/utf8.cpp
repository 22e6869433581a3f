#include "base/utf8.h"

namespace qbr {

namespace {

constexpr const char replacement[] = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

std::size_t utf8SequenceLength(std::string_view bytes, std::size_t i, std::size_t* bad) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = at(i);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        *bad = 1;
        return 0;
    }
    std::size_t k = 1;
    for (; k < length && i + k < bytes.size(); ++k) {
        const unsigned char byte = at(i + k);
        const bool ok = k == 1 ? (byte >= low && byte <= high) : isUTF8Continuation(byte);
        if (!ok) break;
    }
    if (k == length) return length;
    *bad = k;
    return 0;
}

std::string repairUTF8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    if (i == bytes.size()) return std::string(bytes);
    std::string out(bytes.substr(0, i));
    out.reserve(bytes.size() + 8);
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            out.push_back(bytes[i++]);
            continue;
        }
        std::size_t bad = 0;
        if (const std::size_t length = utf8SequenceLength(bytes, i, &bad)) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append(replacement);
            i += bad;
        }
    }
    return out;
}

}  // namespace qbr
