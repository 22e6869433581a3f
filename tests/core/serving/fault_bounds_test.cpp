// Peers that try to hold the engine's memory or time without bound, byte by byte from the raw
// loopback peer: header and trailer lines without end, replies trickled a line every half second.
// Every call of the engine ends at its bound, and says which bound ended it.

#include "serve_fixture.h"

#include "llm/chat_client.h"
#include "llm/llm_errors.h"
#include "raw_server.h"
#include "recording_server.h"
#include "test_ca.h"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace qbr {
namespace {

using testkit::RawServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each of the engine's calls to the server, by name.
struct ServerCall {
    const char* what;
    std::function<void(Api&)> call;
};

std::vector<ServerCall> everyServerCall() {
    return {
        {"hello", [](Api& api) { api.hello(); }},
        {"poll", [](Api& api) { api.poll(1, {}); }},
        {"lines", [](Api& api) { api.lines(7, {"a line"}); }},
        {"complete", [](Api& api) { api.complete(7, 0, std::nullopt); }},
    };
}

// The message of the ServerError the call ended with; empty when it did not fail so.
std::string serverFailure(const std::function<void(Api&)>& call, Api& api) {
    try {
        call(api);
    } catch (const ServerError& e) {
        return e.message();
    }
    return {};
}

// The message of the LLMCallError one completion ended with.
std::string providerFailure(const std::string& base, double budget) {
    ChatClient client("sk-test-wxyz", base, {}, testkit::fastTimings());
    try {
        client.complete({{"prompt", "hi"}, {"model", "m"}, {"timeout_seconds", budget}});
    } catch (const LLMCallError& e) {
        return e.message();
    }
    return {};
}

TEST(FaultBounds, TrailerLinesWithoutEndEndEveryCallAtTheHeaderBound) {
    const std::string bound = "URLError: reply headers larger than " + std::to_string(kReplyHeaderLimit) + " bytes";
    RawServer peer(testkit::endlessTrailers());
    Api api(peer.url(), "tok-abcd1234", std::nullopt, std::nullopt, std::nullopt);
    for (const auto& c : everyServerCall()) {
        const std::string message = serverFailure(c.call, api);
        EXPECT_NE(message.find(" -> " + bound), std::string::npos) << c.what << ": " << message;
    }

    EXPECT_EQ(providerFailure(peer.url(), 30), "provider unreachable: " + bound);

    testkit::TempDir dir;
    try {
        api.download(peer.url() + "/f", AT_FDCWD, (dir.path() / "f").string(), 30);
        ADD_FAILURE() << "the download did not fail";
    } catch (const PyError& e) {
        EXPECT_EQ(e.pyName(), "URLError");
        EXPECT_EQ(e.message(), bound.substr(std::string("URLError: ").size()));
    }
}

// A reply trickled a header line (or a body byte) every half second makes progress for ever; each
// server call ends at its reply's deadline all the same. The cap stands for the call's time-out
// (the greeting's 20 s, a poll's wait plus 20 s, an upload's 45 s), so the test need not wait it out.
TEST(FaultBounds, ATrickledReplyEndsEveryServerCallAtItsDeadline) {
    for (const bool inBody : {false, true}) {
        RawServer peer(testkit::trickled(0.5, 60, inBody));
        Api api(peer.url(), "tok-abcd1234", std::nullopt, std::nullopt, std::nullopt);
        api.setTimeoutCap([] { return std::optional<double>(2.0); });
        for (const auto& c : everyServerCall()) {
            const auto start = Clock::now();
            const std::string message = serverFailure(c.call, api);
            EXPECT_NE(message.find(" -> URLError: no whole reply "), std::string::npos) << c.what << ": " << message;
            EXPECT_LT(Clock::now() - start, 15s) << c.what;
        }
    }
}

// A provider that sends a byte now and then holds no LLM call past its job's budget.
TEST(FaultBounds, AnLLMJobsBudgetIsADeadlineOverTheWholeExchange) {
    for (const bool inBody : {false, true}) {
        RawServer peer(testkit::trickled(0.5, 60, inBody));
        const auto start = Clock::now();
        EXPECT_EQ(providerFailure(peer.url(), 3), "provider timed out after 3s") << (inBody ? "body" : "head");
        EXPECT_LT(Clock::now() - start, 12s) << "a 3-s budget held the call";
        EXPECT_EQ(peer.connections(), 1u) << "a budget under the retry floor has no second attempt";
    }
}

// What a job file download fetched, or why it failed.
std::string downloaded(Api& api, const std::string& url, const testkit::TempDir& dir) {
    try {
        return "digest " + api.download(url, AT_FDCWD, dir / "f", 30);
    } catch (const PyError& e) {
        return e.pyName() + ": " + e.message();
    }
}

// A chunked 200 with the given extra header lines and pieces of 64 KiB without end.
RawServer::Conversation endlessBody(std::string headers) {
    return [headers](int fd, const std::string&, const std::atomic<bool>& stopping) {
        if (!RawServer::sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + headers + "\r\n")) return;
        const std::string piece = "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
        while (!stopping && RawServer::sendAll(fd, piece)) {
        }
    };
}

TEST(FaultBounds, ADownloadPastItsLengthOrTheLimitFailsAtOnce) {
    constexpr std::uint64_t kLimit = 1u << 20;
    struct Case {
        const char* what;
        RawServer::Conversation peer;
        std::string outcome;
    } cases[] = {
        {"no length, a body without end", endlessBody(""), "URLError: file larger than the limit of 1048576 bytes"},
        {"a body past its Content-Length", endlessBody("Content-Length: 10\r\n"),
         "URLError: file longer than its Content-Length of 10 bytes"},
        {"announced past the limit", endlessBody("Content-Length: 2097152\r\n"),
         "URLError: file of 2097152 bytes is larger than the limit of 1048576 bytes"},
    };
    for (const auto& c : cases) {
        RawServer peer(c.peer);
        Api api(peer.url(), "tok-abcd1234", std::nullopt, std::nullopt, std::nullopt);
        api.setDownloadLimit(kLimit);
        testkit::TempDir dir;
        const auto start = Clock::now();
        EXPECT_EQ(downloaded(api, "/f", dir), c.outcome) << c.what;
        EXPECT_LT(Clock::now() - start, 15s) << c.what;
        if (std::filesystem::exists(dir / "f")) {
            EXPECT_LE(std::filesystem::file_size(dir / "f"), kLimit) << c.what;
        }
    }
    // A file of exactly the limit is fetched.
    RawServer exact("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(kLimit, 'e'), false);
    Api api(exact.url(), "tok-abcd1234", std::nullopt, std::nullopt, std::nullopt);
    api.setDownloadLimit(kLimit);
    testkit::TempDir dir;
    EXPECT_EQ(downloaded(api, "/f", dir).rfind("digest ", 0), 0u);
    EXPECT_EQ(std::filesystem::file_size(dir / "f"), kLimit);
}

// A job file redirected from https to plain http is never fetched in clear text, even with the
// server's own CA; nor is any other change of scheme followed.
TEST(FaultBounds, AJobFileRedirectThatLeavesHttpsIsRefused) {
    const testkit::TestCA ca;
    const testkit::TestCA::Leaf leaf{ca.certPath(), ca.keyPath()};
    testkit::RecordingServer plain;
    testkit::RecordingServer secure(leaf.certPath, leaf.keyPath);
    std::atomic<int> clearFetches{0};
    plain.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
        ++clearFetches;
        res.set_content("clear", "text/plain");
    });
    plain.Get("/up", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(secure.url("/x"), 302); });
    secure.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
    secure.Get("/down", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain.url("/x"), 302); });
    plain.start();
    secure.start();

    Api api(secure.url(""), "tok-abcd1234", std::nullopt, std::nullopt, ca.anchors());
    testkit::TempDir first, second;
    EXPECT_EQ(downloaded(api, "/down", first), "URLError: redirect from https to http refused");
    EXPECT_EQ(downloaded(api, plain.url("/up"), second), "URLError: redirect from http to https refused");
    EXPECT_EQ(clearFetches.load(), 0);
}

}  // namespace
}  // namespace qbr
