/*
 * Exercises the fake HTTP server through the project's own HttpSession, so each check covers a
 * full round trip. Replies come from one-shot queues, fixed replies, routes with a handler, or
 * built-in answers, and every request is recorded for later inspection. Endpoints are matched by
 * method and path, with the query left out. Held replies block their client until a named gate is
 * released or the server is destroyed, so those tests send from another thread and wait for the
 * request to arrive before going on.
 */
#include "fake_server.h"

#include "protocol/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace qbr {
namespace {

using nlohmann::json;
using namespace testkit;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// googletest builds a new fixture per test, so no recorded requests or scripted replies carry
// over. The session is declared after the server and is therefore let go before the server shuts
// down.
class FakeServerTest : public ::testing::Test {
protected:
    FakeServer server;
    std::shared_ptr<HttpSession> session = HttpSession::make();

    // Blocks until the reply is complete, so a test that expects a held reply has to call it from
    // another thread.
    HttpResponse send(const std::string& method, const std::string& target, std::vector<HttpHeader> headers = {},
                      std::optional<std::string> body = std::nullopt) {
        HttpRequest request;
        request.method = method;
        request.url = server.url() + target;
        request.headers = std::move(headers);
        request.body = std::move(body);
        request.idleTimeout = 20;
        return session->prepare(std::move(request))->perform();
    }
};

TEST_F(FakeServerTest, RecordsEveryRequestAsSent) {
    // The explicit length 4 keeps the leading NUL; built from the bare literal, the string would
    // be empty. The double space in the header value must survive as well.
    send("POST", "/some/where?b=2&a=1", {{"X-Zeta", "last  but sent first"}, {"x-alpha", "1"}}, std::string("\0bin", 4));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/some/where?b=2&a=1");
    EXPECT_EQ(r.path(), "/some/where");
    EXPECT_EQ(r.queryValue("a"), "1");
    EXPECT_EQ(r.queryValue("c"), std::nullopt);
    // Names keep their spelling and order, although the lookup below ignores case.
    EXPECT_EQ(r.headerNames(), (std::vector<std::string>{"Host", "X-Zeta", "x-alpha", "Content-Length"}));
    EXPECT_EQ(r.header("x-zeta"), "last  but sent first");
    EXPECT_EQ(r.body, std::string("\0bin", 4));
}

TEST_F(FakeServerTest, QueuedRepliesComeFirstInOrderThenTheEndpointsOwnAnswer) {
    server.enqueueReply("GET", "/api/driver/hello", FakeReply::text(503, "one"));
    server.enqueueReply("GET", "/api/driver/hello", FakeReply::json({{"n", 2}}, 201));
    HttpResponse first = send("GET", "/api/driver/hello");
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.body, "one");
    HttpResponse second = send("GET", "/api/driver/hello?x=1");  // the query does not matter
    EXPECT_EQ(second.status, 201);
    EXPECT_EQ(json::parse(second.body), (json{{"n", 2}}));
    // Both queued replies are used up, so the built-in greeting answers, and setGreeting then
    // replaces it.
    EXPECT_EQ(json::parse(send("GET", "/api/driver/hello").body), FakeServer::defaultGreeting());
    server.setGreeting({{"protocol", 9}});
    EXPECT_EQ(json::parse(send("GET", "/api/driver/hello").body), (json{{"protocol", 9}}));
}

TEST_F(FakeServerTest, FixedRepliesStayUntilCleared) {
    FakeReply moved = FakeReply::empty(302);
    moved.headers.push_back({"Location", "/elsewhere"});
    server.setReply("POST", "/api/driver/jobs/1/lines", moved);
    // Two rounds show that a fixed reply is not consumed as a queued one is. The 302 reaching the
    // test also shows that the session does not follow the redirect by itself.
    for (int i = 0; i < 2; ++i) {
        const HttpResponse r = send("POST", "/api/driver/jobs/1/lines", {}, "{}");
        EXPECT_EQ(r.status, 302);
        bool located = false;
        for (const auto& h : r.headers) located = located || (h.name == "Location" && h.value == "/elsewhere");
        EXPECT_TRUE(located);
    }
    server.clearReplies();
    EXPECT_EQ(json::parse(send("POST", "/api/driver/jobs/1/lines", {}, "{}").body), (json{{"ok", true}}));
}

TEST_F(FakeServerTest, LaterRoutesWinAndUnknownPathsAre404) {
    // The path is a regular expression. "/files/abc.pdf" matches, "ABC" falls outside [a-z], and a
    // POST misses because the method must match too.
    server.route("GET", "/files/([a-z]+)\\.pdf", [](const RecordedRequest& r) {
        return FakeReply::text(200, "file " + r.path());
    });
    // This path has a built-in answer, and the route added later takes its place.
    server.route("GET", "/api/driver/poll", [](const RecordedRequest&) { return FakeReply::json({{"job_id", 5}}); });
    EXPECT_EQ(send("GET", "/files/abc.pdf").body, "file /files/abc.pdf");
    EXPECT_EQ(send("GET", "/files/ABC.pdf").status, 404);
    EXPECT_EQ(send("POST", "/files/abc.pdf", {}, "").status, 404);
    EXPECT_EQ(json::parse(send("GET", "/api/driver/poll?wait=1").body), (json{{"job_id", 5}}));
}

TEST_F(FakeServerTest, DelaysAndHoldsUntilReleased) {
    FakeReply slow = FakeReply::json({{"ok", true}});
    slow.delay = 0.3;
    server.enqueueReply("GET", "/slow", slow);
    auto start = Clock::now();
    EXPECT_EQ(send("GET", "/slow").status, 200);
    EXPECT_GE(secondsSince(start), 0.3);

    FakeReply held = FakeReply::text(200, "released");
    held.holdUntil = "gate";
    server.setReply("GET", "/held", held);
    auto reply = std::async(std::launch::async, [&] { return send("GET", "/held"); });
    // Once the request has arrived, the 200 ms of silence below can be put down to the gate and
    // not to a slow connection.
    ASSERT_TRUE(server.waitForRequest("/held", 10.0));
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    server.release("gate");
    EXPECT_EQ(reply.get().body, "released");
    EXPECT_EQ(send("GET", "/held").body, "released");  // a gate stays open
}

TEST_F(FakeServerTest, WaitsForTheNthRequest) {
    send("GET", "/a?n=1");
    send("GET", "/b");
    send("GET", "/a?n=2");
    // The count is per path and starts at 1: of /a?n=1, /b and /a?n=2, the second for /a is the
    // third request overall.
    const auto second = server.waitForRequest("/a", 1.0, 2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->target, "/a?n=2");
    // No third request comes, so the result is empty once 0.05 seconds have passed.
    EXPECT_FALSE(server.waitForRequest("/a", 0.05, 3));
    EXPECT_EQ(server.requestsTo("/a").size(), 2u);
    server.clearRequests();
    EXPECT_TRUE(server.requests().empty());
}

TEST(FakeServerLifetime, DestructionReleasesHeldRequestsPromptly) {
    auto server = std::make_unique<FakeServer>();
    FakeReply held;
    held.holdUntil = "never";
    server->setReply("GET", "/held", held);
    auto session = HttpSession::make();
    // The status the call ends with, or -1 when it ends in a transport error.
    const auto get = [&](const std::string& target) {
        HttpRequest request;
        request.url = server->url() + target;
        request.idleTimeout = 60;
        // The capture runs prepare on the calling thread, while the server still exists; just
        // perform runs on the new one.
        return std::async(std::launch::async, [call = session->prepare(request)] {
            try {
                return call->perform().status;
            } catch (const TransportError&) {
                return -1;
            }
        });
    };
    auto reply = get("/held");
    ASSERT_TRUE(server->waitForRequest("/held", 10.0));
    auto polled = get("/api/driver/poll?wait=60");  // nothing to hand out: held as well
    ASSERT_TRUE(server->waitForRequest("/api/driver/poll", 10.0));
    const auto start = Clock::now();
    // Both clients would sit idle for up to 60 seconds, so finishing within 5 shows that
    // destruction ends the held requests itself.
    server.reset();
    EXPECT_LT(secondsSince(start), 5.0);
    // Either a status or -1 will do. What counts is that get returns, meaning the client thread
    // has ended.
    EXPECT_NE(reply.get(), 0);
    EXPECT_NE(polled.get(), 0);
}

}  // namespace
}  // namespace qbr
