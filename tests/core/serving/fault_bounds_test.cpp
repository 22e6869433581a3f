// Peers that try to hold the engine's memory or time without bound, byte by byte from the raw
// loopback peer: header and trailer lines without end.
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

}  // namespace
}  // namespace qbr
