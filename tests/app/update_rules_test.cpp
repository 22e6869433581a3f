/*
 * Table-driven checks of three small rules: how version text is parsed and ordered, how a manifest
 * body is decoded, and which download links are allowed for a given server. Nothing here needs a
 * server or an event loop; each test passes in literals and looks at the returned value.
 */
#include "app_manifest.h"
#include "safe_link.h"
#include "semver.h"

#include <gtest/gtest.h>

namespace qbr {
namespace {

// Outer whitespace is ignored and a plus sign is accepted, but there must be exactly three
// numbers.
TEST(Semver, ParsesOnlyThreeDecimalComponents) {
    struct Case { const char* text; bool parses; } cases[] = {
        {"1.2.3", true},        {"  1.2.3\t", true}, {"1.2.3-rc1", true}, {"1.2.3-", true},
        {"+1.2.3", true},       {"1.2", false},      {"1.2.3.4", false},  {"v1.2.3", false},
        {"1..3", false},        {"", false},         {"   ", false},      {"1.2.x", false},
        {"1.-2.3", false},      {"a.b.c", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Semver::parse(c.text).has_value(), c.parses) << c.text;

    // Only the first hyphen splits the text, so the suffix keeps its own: 1.2.3 and "beta-2".
    const auto v = Semver::parse("1.2.3-beta-2");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->prerelease, "beta-2");
    // An empty suffix is stored as no prerelease, not as empty text.
    EXPECT_FALSE(Semver::parse("1.2.3-")->prerelease.has_value());
}

TEST(Semver, OrdersReleasesAfterPrereleasesAndPrereleasesAsText) {
    // The numbers are compared as numbers, so 1.9.9 is below 1.10.0. Suffixes are compared as
    // text, so beta.10 is below beta.2 because '1' sorts before '2'. A suffix matters only when
    // the numbers are equal.
    struct Case { const char* lower; const char* higher; } cases[] = {
        {"1.2.3-rc1", "1.2.3"},
        {"1.9.9", "1.10.0"},
        {"1.2.3-beta.10", "1.2.3-beta.2"},
        {"1.2.3-beta", "1.2.3-rc"},
        {"0.0.0", "0.0.1-alpha"},
        {"2.0.0", "10.0.0"},
    };
    for (const auto& c : cases) {
        // Dereferenced without a check, so each row must hold versions that parse.
        const auto a = *Semver::parse(c.lower);
        const auto b = *Semver::parse(c.higher);
        EXPECT_TRUE(a < b) << c.lower << " < " << c.higher;
        EXPECT_TRUE(b > a);
        EXPECT_TRUE(a <= b);
        EXPECT_FALSE(a >= b);
        EXPECT_FALSE(a == b);
    }
    EXPECT_TRUE(*Semver::parse("1.2.3") == *Semver::parse(" 1.2.3 "));
    EXPECT_TRUE(*Semver::parse("1.2.3") <= *Semver::parse("1.2.3"));
    EXPECT_TRUE(isNewerVersion("1.0.0", "0.0.0"));
    EXPECT_FALSE(isNewerVersion("1.0.0", "1.0.0"));
    // Text that does not parse, on either side, means not newer.
    EXPECT_FALSE(isNewerVersion("garbage", "0.0.0"));
    EXPECT_FALSE(isNewerVersion("2.0.0", "garbage"));
}

TEST(AppManifest, DecodesTypedMembersAndRefusesMistypedOnes) {
    // An absent or null member is fine and unknown members are ignored, but one member of the
    // wrong type refuses the whole body. The root must be an object.
    struct Case { const char* body; bool decodes; } cases[] = {
        {R"({"app_version": "1.2.3"})", true},
        {R"({"app_version": null, "protocol": 2, "extra": [1]})", true},
        {R"({"protocol": "2"})", false},
        {R"({"app_version": 5})", false},
        {R"({"dmg_url": true})", false},
        {R"([])", false},
        {R"(null)", false},
        {"", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(AppManifest::decode(c.body, &error).has_value(), c.decodes) << c.body;
        if (!c.decodes) {
            EXPECT_FALSE(error.empty()) << c.body;
        }
    }

    const auto only = AppManifest::decode(R"({"app_version": "1.2.3"})");
    ASSERT_TRUE(only);
    // Only appVersion is set, so the comparison also requires the absent members to stay at their
    // defaults.
    AppManifest expected;
    expected.appVersion = "1.2.3";
    EXPECT_EQ(*only, expected);

    const auto full = AppManifest::decode(
        R"({"app_version": "2.0.0", "dmg_url": "https://x/a.dmg", "protocol": 2,
            "driver_version": "2026.09.04", "ego_install_url": "https://ego/"})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->protocolVersion, 2);
    EXPECT_EQ(full->driverVersion, "2026.09.04");
    EXPECT_EQ(full->egoInstallURL, "https://ego/");
}

// An https link passes whatever the server text is, even "garbage". An http link must match the
// server's scheme, host and port, with letter case ignored in scheme and host. Ports are compared
// as written: an explicit :80 does not match a server without a port, although http defaults to
// 80.
TEST(SafeLink, AllowsHttpsAnywhereAndOtherSchemesOnlyOnTheServersOrigin) {
    struct Case { std::optional<QString> link; const char* server; bool allowed; } cases[] = {
        {QString("https://cdn.example.net/app.dmg"), "http://127.0.0.1:8765", true},
        {QString("HTTPS://cdn.example.net/app.dmg"), "garbage", true},
        {QString("http://evil.example/app.dmg"), "http://qbr.example", false},
        {QString("http://qbr.example/app.dmg"), "http://qbr.example", true},
        {QString("http://QBR.example/app.dmg"), "HTTP://qbr.EXAMPLE/", true},
        {QString("http://qbr.example:80/app.dmg"), "http://qbr.example", false},
        {QString("http://qbr.example:8080/a"), "http://qbr.example:8080", true},
        {QString("http://qbr.example:8080/a"), "http://qbr.example:8081", false},
        {QString("http://qbr.example/a"), "https://qbr.example", false},
        {QString("file:///etc/passwd"), "http://qbr.example", false},
        {QString("javascript:alert(1)"), "http://qbr.example", false},
        {QString("/relative/path"), "http://qbr.example", false},
        {QString("http://qbr.example/a"), "not a url", false},
        {std::nullopt, "http://qbr.example", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SafeLink::allowed(c.link, c.server).has_value(), c.allowed)
            << (c.link ? c.link->toStdString() : "(none)") << " on " << c.server;
    }
}

}  // namespace
}  // namespace qbr
