// Peers that try to hold the engine's memory or time without bound, byte by byte from the raw
// loopback peer: header and trailer lines without end, replies trickled a line every half second.
// Every call of the engine ends at its bound, and says which bound ended it.

#include "serve_fixture.h"

#include "llm/chat_client.h"
#include "llm/llm_errors.h"
#include "raw_server.h"

#include <fcntl.h>

#include <chrono>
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

}  // namespace
}  // namespace qbr
