#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qbr {

// A version number "major.minor.patch[-prerelease]", as the server's manifest announces it.
// A prerelease sorts before its release; two prereleases compare as whole strings in code-point
// order ("beta.10" < "beta.2"), which is what the server's own ordering does.
// A value: any thread. The comparison below is pure.
struct Semver {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;
    std::optional<std::string> prerelease;

    // Absent when the text (spaces and tabs around it allowed) is not such a version.
    static std::optional<Semver> parse(std::string_view text);

    bool operator==(const Semver&) const = default;
    friend bool operator<(const Semver& a, const Semver& b);
    friend bool operator>(const Semver& a, const Semver& b) { return b < a; }
    friend bool operator<=(const Semver& a, const Semver& b) { return !(b < a); }
    friend bool operator>=(const Semver& a, const Semver& b) { return !(a < b); }
};

// True exactly when both versions parse and the announced one is the greater.
bool isNewerVersion(std::string_view announced, std::string_view current);

}  // namespace qbr
