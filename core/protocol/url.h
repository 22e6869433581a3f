#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qbr {

// A URL as libcurl reads it when it sends a request. Every decision about where a request would go
// (the server-URL policy, the LLM base, the host a log line names) reads the URL through this one
// parser with one set of flags, so that no check can see a different host or scheme than the
// transfer that follows it. Like the transfer, it accepts schemes it cannot send and reads a text
// without a scheme as libcurl would send it (http, or what the host suggests, such as ftp for
// "ftp.example.com"); schemeWritten() tells such a guess apart. The path is kept as written.
// An immutable value, safe to share between threads.
class Url {
public:
    // Absent when libcurl cannot read the text as a URL.
    static std::optional<Url> parse(std::string_view text);

    // Whether the text is an absolute URL with a scheme libcurl knows, which the API client asks
    // before it sends: unlike parse(), this guesses no scheme and takes no unknown one.
    static bool isRequestable(std::string_view text);

    const std::string& scheme() const { return scheme_; }  // lower case
    bool schemeWritten() const { return schemeWritten_; }   // false when the scheme was guessed
    // As written, an IPv6 literal in its brackets; empty when the URL has no host.
    const std::string& host() const { return host_; }
    // The host without the brackets of an IPv6 literal.
    std::string_view hostName() const;
    const std::optional<int>& port() const { return port_; }  // only a port the text names
    const std::string& path() const { return path_; }

private:
    Url() = default;

    std::string scheme_;
    bool schemeWritten_ = false;
    std::string host_;
    std::optional<int> port_;
    std::string path_;
};

}  // namespace qbr
