#include "runtime/contract.h"

#include "base/py_value.h"
#include "base/text.h"
#include "base/utf8.h"
#include "browser/shlex.h"
#include "browser/which.h"
#include "protocol/url.h"

#include <algorithm>
#include <cctype>

namespace qbr {

namespace {

// "…" followed by the last four characters (code points) of a secret, or "none" when there is none.
std::string mask(const std::string& secret) {
    if (secret.empty()) return "none";
    return "\u2026" + std::string(utf8Suffix(secret, 4));
}

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string DriverConfig::description() const {
    std::string out = "DriverConfig(server: " + server;
    out += ", token: " + mask(token);
    out += ", exec: " + execCommand;
    out += ", llmKey: " + mask(llmKey);
    out += ", llmBase: " + llmBase;
    out += ", maxJobs: " + (maxJobs ? std::to_string(*maxJobs) : std::string("server"));
    out += ", pollWait: " + pyFloatStr(pollWait);
    out += std::string(", insecure: ") + boolText(insecure);
    out += std::string(", dryRun: ") + boolText(dryRun);
    out += std::string(", checkLLM: ") + boolText(checkLLM);
    out += ", client: " + clientHeader.value_or("none");
    out += ")";
    return out;
}

std::int32_t ExitReason::code() const {
    switch (kind_) {
    case Kind::serverUnreachable: return 1;
    case Kind::badConfig: return 2;
    case Kind::tokenRevoked: return 3;
    case Kind::outOfDate: return 6;
    case Kind::llmKeyRejected: return 7;
    case Kind::noExecutor: return 127;
    case Kind::clean: return 0;
    case Kind::stopped: return 130;
    }
    return 1;
}

void DriverObserver::driverConnected(const std::string&, std::int64_t, const std::string&) {}
void DriverObserver::driverBusyLanesChanged(const std::vector<std::string>&) {}
void DriverObserver::driverJobStarted(std::int64_t, const std::string&, const std::string&) {}
void DriverObserver::driverJobFinished(std::int64_t, const std::string&, std::int32_t,
                                       const std::optional<std::string>&) {}
void DriverObserver::driverRetrying(const std::string&, double) {}
void DriverObserver::driverPollRecovered() {}

namespace ServerURLPolicy {

namespace {

struct Target {
    bool plainHttp = false;
    bool loopback = false;
};

// Where a request to this URL would really go, read by the same parser that later sends it: a
// textual look at the host would let "http://127.0.0.1:x@example.com" or "HTTP://example.com"
// pass as loopback or as not-http while the token travels in clear to another machine.
// A URL without a scheme is read as http, as the transfer library would send it.
Target target(std::string_view server) {
    Target t;
    const std::optional<Url> url = Url::parse(server);
    if (!url) {
        // Not a URL that can be sent anywhere; still name plain http for what it is.
        t.plainHttp = startsWithIgnoringCase(server, "http://");
        return t;
    }
    t.plainHttp = url->scheme() == "http";
    const std::string_view host = url->hostName();
    t.loopback = host == "127.0.0.1" || host == "localhost" || host == "::1";
    return t;
}

// Whether the text starts with a scheme and "://". Without one no request could be sent (the
// client does not guess), whatever --insecure says.
bool hasScheme(std::string_view server) {
    const std::size_t colon = server.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    if (!std::isalpha(static_cast<unsigned char>(server[0]))) return false;
    return std::all_of(server.begin(), server.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

}  // namespace

std::optional<std::string> refusal(std::string_view server, bool insecure) {
    // Blank text is no URL at all, which the caller's own check names.
    const bool blank = server.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (!blank && !hasScheme(server)) return std::string(server) + " has no scheme — write http:// or https://";
    if (insecure) return std::nullopt;
    const Target t = target(server);
    if (!t.plainHttp || t.loopback) return std::nullopt;
    return std::string(server) +
           " is plain http off loopback — the token would travel in clear; use https:// or pass --insecure on a "
           "trusted network";
}

}  // namespace ServerURLPolicy

namespace Executor {

std::optional<std::string> locate(std::string_view command, const std::vector<std::string>& extraPathDirs) {
    std::vector<std::string> words;
    try {
        words = Shlex::split(command);
    } catch (const Shlex::Error&) {
        return std::nullopt;
    }
    if (words.empty() || words.front().empty()) return std::nullopt;
    return Which::find(words.front(), extraPathDirs);
}

}  // namespace Executor

}  // namespace qbr
