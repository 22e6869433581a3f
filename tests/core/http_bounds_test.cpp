// The HTTP layer against peers that try to hold a call without end: header lines that never stop.
// Every call ends at its bound, and the bound is what ended it.

#include "protocol/http.h"

#include "http_calls.h"
#include "raw_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace qbr {
namespace {

using testkit::failureOf;
using testkit::get;
using testkit::RawServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(HttpBounds, HeaderLinesWithoutEndFailTheCallAtTheBound) {
    struct Case {
        const char* what;
        RawServer::Conversation peer;
        std::string failure;
    } cases[] = {
        {"trailers after a chunked body", testkit::endlessTrailers(),
         "reply headers larger than " + std::to_string(kReplyHeaderLimit) + " bytes"},
        // curl bounds a head of its own, below ours.
        {"a head that never ends", testkit::endlessHeadLines(), ""},
    };
    for (const auto& c : cases) {
        RawServer peer(c.peer);
        auto session = HttpSession::make();
        HttpRequest request = get(peer.url() + "/");
        request.idleTimeout = 30.0;
        const auto start = Clock::now();
        const auto error = failureOf(*session, request);
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->kind(), TransportError::Kind::failed) << c.what << ": " << error->what();
        if (!c.failure.empty()) {
            EXPECT_EQ(std::string(error->what()), c.failure) << c.what;
        }
        EXPECT_LT(Clock::now() - start, 20s) << c.what;
    }
}

}  // namespace
}  // namespace qbr
