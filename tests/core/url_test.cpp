/*
 * Checks how a text is split into the parts of a URL and which texts count as fit to request.
 * Parsing is the lenient step: it accepts unknown schemes and guesses a missing one. The
 * requestable check is stricter and refuses both. The expected values follow libcurl's reading, so
 * the parts agree with what a transfer would use.
 */
#include "protocol/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qbr {
namespace {

TEST(Url, ReadsTheURLAsTheTransferWouldSendIt) {
    struct Case {
        const char* text;
        const char* scheme;
        // False when the scheme was guessed. "mailto:x@y" is such a case: without "//" the text
        // before the "@" is read as user and password, which leaves y as the host and http as the
        // guess.
        bool schemeWritten;
        const char* host;
        const char* hostName;
        // Holds only a port written in the text. The scheme's default is not filled in, and
        // "host:" with no digits counts as no port.
        std::optional<int> port;
        // Dot segments stay as written, even percent-encoded ones, and a missing path becomes "/".
        const char* path;
    } cases[] = {
        {"https://api.example.com:8443/v1/x?q#f", "https", true, "api.example.com", "api.example.com", 8443, "/v1/x"},
        {"HTTP://Example.COM", "http", true, "Example.COM", "Example.COM", std::nullopt, "/"},
        // The user part is not the host, however much it looks like one.
        {"http://127.0.0.1:x@example.com", "http", true, "example.com", "example.com", std::nullopt, "/"},
        {"http://[::1]:9000/", "http", true, "[::1]", "::1", 9000, "/"},
        {"http://host:/p", "http", true, "host", "host", std::nullopt, "/p"},
        {"http://h/a/../b/%2e%2e/c", "http", true, "h", "h", std::nullopt, "/a/../b/%2e%2e/c"},
        {"foo://h/p", "foo", true, "h", "h", std::nullopt, "/p"},
        {"file:///etc/passwd", "file", true, "", "", std::nullopt, "/etc/passwd"},
        // libcurl reads a third slash as the start of the host.
        {"https:///v1", "https", true, "v1", "v1", std::nullopt, "/"},
        // Without a scheme, libcurl guesses one as it would for a transfer.
        {"example.com/v1", "http", false, "example.com", "example.com", std::nullopt, "/v1"},
        {"ftp.example.com", "ftp", false, "ftp.example.com", "ftp.example.com", std::nullopt, "/"},
        {"Box:8080", "http", false, "Box", "Box", 8080, "/"},
        {"user@box:8080/x", "http", false, "box", "box", 8080, "/x"},
        {"mailto:x@y", "http", false, "y", "y", std::nullopt, "/"},
    };
    for (const auto& c : cases) {
        const std::optional<Url> url = Url::parse(c.text);
        // Ends the test here on a failed parse, because the checks below read through the
        // optional.
        ASSERT_TRUE(url.has_value()) << c.text;
        EXPECT_EQ(url->scheme(), c.scheme) << c.text;
        EXPECT_EQ(url->schemeWritten(), c.schemeWritten) << c.text;
        EXPECT_EQ(url->host(), c.host) << c.text;
        // Differs from host only for an IPv6 literal: "[::1]" loses its brackets and becomes
        // "::1".
        EXPECT_EQ(url->hostName(), c.hostName) << c.text;
        EXPECT_EQ(url->port(), c.port) << c.text;
        EXPECT_EQ(url->path(), c.path) << c.text;
    }
}

TEST(Url, RefusesWhatCannotBeSent) {
    // The texts lack a host, hold a space, give a port above 65535 or leave a bracket open.
    for (const char* text : {"", "http://", "http://ho st/", "http://host:99999/", "http://[::1", "h t"}) {
        EXPECT_FALSE(Url::parse(text).has_value()) << text;
        EXPECT_FALSE(Url::isRequestable(text)) << text;
    }
}

TEST(Url, RequestableOnlyWithAWrittenSchemeLibcurlKnows) {
    struct Case {
        const char* text;
        bool requestable;
    } cases[] = {
        {"https://api.example.com/v1", true},
        {"http://127.0.0.1:8080/api/driver/hello", true},
        {"file:///etc/passwd", true},  // known to libcurl; the session's protocol list refuses it
        {"foo://h/p", false},
        {"example.com/v1", false},
        {"Box:8080", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Url::isRequestable(c.text), c.requestable) << c.text;
}

}  // namespace
}  // namespace qbr
