/*
 * Turns version text into a Semver and orders two of them. Semver::parse splits the text at the
 * first dash, then splits the core at its dots, and each of the three pieces must pass
 * parseComponent or the whole parse gives none. operator< carries the ordering, and isNewerVersion
 * combines both steps.
 */
#include "semver.h"

#include "base/text.h"

#include <charconv>
#include <vector>

namespace qbr {
namespace {

// A decimal integer with an optional leading "+", nothing else.
std::optional<std::int64_t> parseComponent(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // from_chars reports overflow through ec and stops at the first foreign character, so "12x"
    // fails the end check. It accepts a minus sign itself, hence the separate test, which also
    // refuses "+-5".
    if (ec != std::errc() || end != piece.data() + piece.size() || piece.front() == '-') return std::nullopt;
    return value;
}

}  // namespace

std::optional<Semver> Semver::parse(std::string_view text) {
    text = trimmed(text);
    if (text.empty()) return std::nullopt;

    Semver version;
    std::string_view core = text;
    // Only the first dash splits: "1.2.3-rc-1" has the core "1.2.3" and the prerelease "rc-1".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        if (dash + 1 < text.size()) version.prerelease = std::string(text.substr(dash + 1));
    }

    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const auto dot = core.find('.', start);
        // Empty pieces are kept, so "1..3" yields three pieces and fails in parseComponent on the
        // empty middle one.
        pieces.push_back(core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (pieces.size() != 3) return std::nullopt;
    const auto major = parseComponent(pieces[0]);
    const auto minor = parseComponent(pieces[1]);
    const auto patch = parseComponent(pieces[2]);
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

bool operator<(const Semver& a, const Semver& b) {
    if (a.major != b.major) return a.major < b.major;
    if (a.minor != b.minor) return a.minor < b.minor;
    if (a.patch != b.patch) return a.patch < b.patch;
    // Exactly one side has a prerelease here, and that side is the smaller: 1.2.0-beta < 1.2.0.
    if (a.prerelease.has_value() != b.prerelease.has_value()) return a.prerelease.has_value();
    if (!a.prerelease) return false;
    // Whole-string comparison in code-point order; UTF-8 byte order is the same order.
    return *a.prerelease < *b.prerelease;
}

bool isNewerVersion(std::string_view announced, std::string_view current) {
    const auto a = Semver::parse(announced);
    const auto c = Semver::parse(current);
    return a && c && *a > *c;
}

}  // namespace qbr
