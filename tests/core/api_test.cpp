/*
 * Drives the Api client against an in-process fake server and checks both directions: the exact
 * target, headers and body that go out, and what comes back as JSON, as an empty optional or as a
 * ServerError with a kind and a message. Replies are scripted per method and path, either for one
 * request or as a standing answer, and can be held until a name is released. Where a call must be
 * in flight, it runs on its own thread and the test waits until the server has the request before
 * it acts. Timings use a steady clock with loose bounds.
 */
#include "protocol/api.h"
#include "protocol/busy_lanes.h"

#include "base/errors.h"
#include "protocol/server_error.h"
#include "fake_server.h"
#include "test_ca.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace qbr {
namespace {

using nlohmann::json;
using namespace testkit;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The expected header in SendsEachCallAsSpecified lists these fields in this order, not sorted, so
// their order here is part of the test.
JV sampleLLMInfo() {
    return JV::object({{"present", JV::boolean(true)},
                       {"last4", JV::string("wxyz")},
                       {"base_url", JV::string("https://api.deepseek.com")}});
}

// The headers every call sends, after the transport's Host.
Headers apiHeaders(const FakeServer& server, const std::string& client = "qbr-test/1") {
    // Order matters, as the tests compare whole lists: a missing, extra or moved header fails
    // them.
    Headers headers = {{"Host", "127.0.0.1:" + std::to_string(server.port())},
                                       {"Authorization", "Bearer tok-abcd1234"},
                                       {"X-QBR-Driver-Protocol", "2"},
                                       {"X-QBR-Driver-Version", "2026.09.04"}};
    if (!client.empty()) headers.push_back({"X-QBR-Driver-Client", client});
    return headers;
}

class ApiTest : public ::testing::Test {
protected:
    // Declared before api, whose initialiser asks it for its URL; members are built in this order
    // and destroyed in reverse.
    FakeServer server;
    Api api{server.url(), "tok-abcd1234", sampleLLMInfo(), std::string("qbr-test/1"), std::nullopt};

    // Runs `call` on a thread of its own, once the server has a held request to `path` in hand.
    template <class Call>
    auto whileHeld(const std::string& path, Call call) {
        // launch::async forces a real thread; a deferred call would not start until get(), and the
        // wait below would run out. The caller must make the request end, since get() and the
        // future's destructor both wait for it.
        auto future = std::async(std::launch::async, call);
        EXPECT_TRUE(server.waitForRequest(path, 10.0)) << "no request to " << path;
        return future;
    }
};

TEST_F(ApiTest, SendsEachCallAsSpecified) {
    // The poll cases show how the query is built: 25.9 s is cut to wait=25, and the lanes "b" and
    // "a c" are sorted, joined with a comma and quoted as a%20c%2Cb. Quoting keeps / _ . - ~ and
    // turns the two bytes of é into %C3%A9.
    struct Case {
        std::string name;
        std::function<void(Api&)> call;
        std::string method, target;
        Headers extraHeaders;  // after the common ones
        std::string body;                      // a body also brings Content-Type and Content-Length
    } cases[] = {
        {"hello", [](Api& a) { a.hello(); }, "GET", "/api/driver/hello",
         {{"X-QBR-Driver-LLM", R"({"present": true, "last4": "wxyz", "base_url": "https://api.deepseek.com"})"}},
         ""},
        {"poll with busy lanes", [](Api& a) { a.poll(25.9, BusyLanes{"b", "a c"}.query()); }, "GET",
         "/api/driver/poll?wait=25&busy=a%20c%2Cb", {}, ""},
        {"poll quoting", [](Api& a) { a.poll(0, BusyLanes{"x/y_z.-~", "\xc3\xa9&="}.query()); }, "GET",
         "/api/driver/poll?wait=0&busy=x/y_z.-~%2C%C3%A9%26%3D", {}, ""},
        {"lines heartbeat", [](Api& a) { a.lines(7, {}); }, "POST", "/api/driver/jobs/7/lines",
         {}, R"({"lines": []})"},
        {"lines", [](Api& a) { a.lines(8, {"one", "t\"w\u00e9"}); }, "POST", "/api/driver/jobs/8/lines",
         {}, R"({"lines": ["one", "t\"w\u00e9"]})"},
        {"complete", [](Api& a) { a.complete(7, 0, std::nullopt); }, "POST", "/api/driver/jobs/7/complete",
         {}, R"({"exit_code": 0, "error": null})"},
        {"complete with error", [](Api& a) { a.complete(7, 1, "x"); }, "POST", "/api/driver/jobs/7/complete",
         {}, R"({"exit_code": 1, "error": "x"})"},
    };
    for (const auto& c : cases) {
        // Replies are looked up by path, so the query is cut off first; without a '?' find gives
        // npos and substr keeps the whole target.
        server.setReply(c.method, c.target.substr(0, c.target.find('?')), FakeReply::empty(204));
        server.clearRequests();
        c.call(api);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        const RecordedRequest& r = requests[0];
        EXPECT_EQ(r.method, c.method) << c.name;
        EXPECT_EQ(r.target, c.target) << c.name;
        auto headers = apiHeaders(server);
        headers.insert(headers.end(), c.extraHeaders.begin(), c.extraHeaders.end());
        // Calls without a body must send neither header, so these are added only here. The length
        // counts the bytes of the JSON text, 13 for {"lines": []}.
        if (!c.body.empty()) {
            headers.push_back({"Content-Type", "application/json"});
            headers.push_back({"Content-Length", std::to_string(c.body.size())});
        }
        EXPECT_EQ(r.headers, headers) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
    }
}

TEST(ApiWire, OmitsTheClientAndLLMHeadersWhenAbsent) {
    FakeServer server;
    Api api(server.url(), "tok-abcd1234", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(api.hello(), FakeServer::defaultGreeting());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].headers, apiHeaders(server, ""));
}

TEST(ApiWire, KeepsThePathPrefixOfTheBaseAndDropsTrailingSlashes) {
    FakeServer server;
    server.setReply("GET", "/x/api/driver/hello", FakeReply::json({{"protocol", 2}}));
    // Two slashes show that all trailing ones go, not just the last, while "/x" has to stay in
    // front of the call's path.
    Api api(server.url() + "/x//", "tok-abcd1234", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(api.base(), server.url() + "/x");
    EXPECT_EQ(api.hello(), (json{{"protocol", 2}}));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/x/api/driver/hello");
}

TEST_F(ApiTest, MapsEveryReplyAsTheFailureTableSays) {
    const std::string longBody(1000, 'a');
    std::string accented;
    // 400 characters in 800 bytes: cutting at 300 bytes would leave 150 of them, while the
    // expected text below has 300 characters in 600 bytes.
    for (int i = 0; i < 400; ++i) accented += "\xc3\xa9";
    std::string accented300;
    for (int i = 0; i < 300; ++i) accented300 += "\xc3\xa9";
    FakeReply redirect = FakeReply::empty(302);
    // The target is a path this server answers, so a client that followed the redirect would show
    // up as a second request.
    redirect.headers.push_back({"Location", "/api/driver/hello"});
    FakeReply redirectWithText = FakeReply::text(302, "moved");
    redirectWithText.headers.push_back({"Location", "/api/driver/hello"});

    // The frame around the pad is 24 bytes, so 8388608 - 24 = 8388584 letters bring the reply to
    // the limit exactly. A reply of that size must still be accepted.
    const std::string atTheLimitPad(Api::replyLimit - std::string(R"({"job_id": 7, "pad": ""})").size(), 'p');
    const std::string atTheLimit = R"({"job_id": 7, "pad": ")" + atTheLimitPad + R"("})";

    // object is a reply with a value, absent an empty optional, which is how poll says there is no
    // job, and error a thrown ServerError.
    enum class Outcome { object, absent, error };
    // The nesting case names byte 534: 23 bytes come before the first '[', the outer object is
    // level 1, and 511 brackets reach level 512. The next one, at offset 23 + 511 = 534, is the
    // first too deep.
    struct Case {
        std::string name;
        FakeReply reply;
        Outcome outcome;
        json object = json::object();              // the reply, for Outcome::object
        ServerError::Kind kind = ServerError::Kind::server;
        // Invalid UTF-8 shows as U+FFFD once per broken sequence: the lone ff gives one, and the
        // cut-off pair e2 82 also gives one, not two.
        std::string message = "";                  // the whole message, or its start when `prefix`
        // For a message that ends in the JSON parser's own words, which are not pinned down here.
        bool prefix = false;
    } cases[] = {
        {"401 keeps 300 characters", FakeReply::text(401, longBody), Outcome::error, {}, ServerError::Kind::auth,
         "GET /api/driver/poll?wait=25 -> 401: " + longBody.substr(0, 300)},
        {"characters, not bytes", FakeReply::text(401, accented), Outcome::error, {}, ServerError::Kind::auth,
         "GET /api/driver/poll?wait=25 -> 401: " + accented300},
        {"426", FakeReply::text(426, "too old"), Outcome::error, {}, ServerError::Kind::outOfDate,
         "GET /api/driver/poll?wait=25 -> 426: too old"},
        {"503", FakeReply::text(503, "down"), Outcome::error, {}, ServerError::Kind::server,
         "GET /api/driver/poll?wait=25 -> 503: down"},
        {"invalid UTF-8 replaced", FakeReply::text(500, "a\xff" "b\xe2\x82" "c"), Outcome::error, {},
         ServerError::Kind::server, "GET /api/driver/poll?wait=25 -> 500: a\xef\xbf\xbd" "b\xef\xbf\xbd" "c"},
        {"404 with no body", FakeReply::empty(404), Outcome::error, {}, ServerError::Kind::server,
         "GET /api/driver/poll?wait=25 -> 404: "},
        {"204 is no job", FakeReply::empty(204), Outcome::absent},
        {"an empty 200 is an empty object", FakeReply::empty(200), Outcome::object, json::object()},
        {"a job", FakeReply::json({{"job_id", 7}}), Outcome::object, json{{"job_id", 7}}},
        {"null body", FakeReply::text(200, "null"), Outcome::error, {}, ServerError::Kind::server,
         "GET /api/driver/poll?wait=25 -> JSONDecodeError: body is not an object"},
        {"array body", FakeReply::text(200, "[1, 2]"), Outcome::error, {}, ServerError::Kind::server,
         "GET /api/driver/poll?wait=25 -> JSONDecodeError: body is not an object"},
        {"not JSON", FakeReply::text(200, "<html>"), Outcome::error, {}, ServerError::Kind::server,
         "GET /api/driver/poll?wait=25 -> JSONDecodeError: ", true},
        // A redirect is not followed and is no answer: a failure like a 5xx, to be retried.
        {"a redirect without a body is a server failure", redirect, Outcome::error, {}, ServerError::Kind::server,
         "GET /api/driver/poll?wait=25 -> 302: "},
        {"a redirect with text quotes it", redirectWithText, Outcome::error, {}, ServerError::Kind::server,
         "GET /api/driver/poll?wait=25 -> 302: moved"},
        {"307", FakeReply::json({{"job_id", 7}}, 307), Outcome::error, {}, ServerError::Kind::server,
         "GET /api/driver/poll?wait=25 -> 307: {\"job_id\":7}"},
        {"308", FakeReply::empty(308), Outcome::error, {}, ServerError::Kind::server,
         "GET /api/driver/poll?wait=25 -> 308: "},
        {"304", FakeReply::empty(304), Outcome::error, {}, ServerError::Kind::server,
         "GET /api/driver/poll?wait=25 -> 304: "},
        // What is quoted from the server can neither colour the terminal nor start a line.
        {"control characters are escaped", FakeReply::text(503, "\x1b[31mdown\n\xe2\x9c\x97 forged\r"),
         Outcome::error, {}, ServerError::Kind::server,
         "GET /api/driver/poll?wait=25 -> 503: \\x1b[31mdown\\n\xe2\x9c\x97 forged\\r"},
        {"a reply of exactly the limit", FakeReply::text(200, atTheLimit), Outcome::object,
         json{{"job_id", 7}, {"pad", atTheLimitPad}}},
        {"a reply past the limit", FakeReply::text(200, "{\"job_id\": 7, \"payload\": \"" + std::string(9u << 20, 'x') + "\"}"),
         Outcome::error, {}, ServerError::Kind::server,
         "GET /api/driver/poll?wait=25 -> URLError: reply larger than 8388608 bytes"},
        {"a failure past the limit is cut", FakeReply::text(503, std::string(10u << 20, 'x')), Outcome::error, {},
         ServerError::Kind::server, "GET /api/driver/poll?wait=25 -> 503: " + std::string(300, 'x')},
        {"nested past the bound", FakeReply::text(200, "{\"job_id\": 7, \"label\": " + std::string(60000, '[') +
                                                      std::string(60000, ']') + "}"),
         Outcome::error, {}, ServerError::Kind::server,
         "GET /api/driver/poll?wait=25 -> JSONDecodeError: nested deeper than 512 levels at byte 534"},
        {"a number past a double's range", FakeReply::text(200, "{\"job_id\": 1e999}"), Outcome::error, {},
         ServerError::Kind::server, "GET /api/driver/poll?wait=25 -> JSONDecodeError: number overflow parsing '1e999'"},
    };
    for (const auto& c : cases) {
        // Queued for one request only, so each case gets its own reply from the same path and
        // client.
        server.enqueueReply("GET", "/api/driver/poll", c.reply);
        server.clearRequests();
        try {
            // The empty lane list leaves the busy parameter out, which is why the messages above
            // have just ?wait=25.
            const auto reply = api.poll(25, {});
            EXPECT_NE(c.outcome, Outcome::error) << c.name << ": no error";
            if (c.outcome == Outcome::absent) {
                EXPECT_FALSE(reply) << c.name;
            } else if (c.outcome == Outcome::object) {
                EXPECT_EQ(reply, std::optional<json>(c.object)) << c.name;
            }
        } catch (const ServerError& error) {
            EXPECT_EQ(c.outcome, Outcome::error) << c.name << ": " << error.message();
            EXPECT_EQ(error.kind(), c.kind) << c.name;
            if (c.prefix) {
                EXPECT_EQ(error.message().substr(0, c.message.size()), c.message) << c.name;
                EXPECT_GT(error.message().size(), c.message.size()) << c.name;
            } else {
                EXPECT_EQ(error.message(), c.message) << c.name;
            }
        }
        // Redirects are never followed: the fake saw the poll and nothing else.
        EXPECT_EQ(server.requests().size(), 1u) << c.name;
    }
}

TEST_F(ApiTest, PostFailuresNameTheirMethodAndPath) {
    server.enqueueReply("POST", "/api/driver/jobs/7/lines", FakeReply::text(503, "down"));
    try {
        api.lines(7, {"x"});
        FAIL() << "no error";
    } catch (const ServerError& error) {
        EXPECT_EQ(error.message(), "POST /api/driver/jobs/7/lines -> 503: down");
    }
    server.enqueueReply("POST", "/api/driver/jobs/7/complete", FakeReply::text(401, "revoked"));
    try {
        api.complete(7, 0, std::nullopt);
        FAIL() << "no error";
    } catch (const ServerError& error) {
        EXPECT_EQ(error.kind(), ServerError::Kind::auth);
        EXPECT_EQ(error.message(), "POST /api/driver/jobs/7/complete -> 401: revoked");
    }
}

TEST_F(ApiTest, EmptyRepliesBecomeEmptyObjectsWhereTheCallPromisesOne) {
    server.enqueueReply("GET", "/api/driver/hello", FakeReply::empty(204));
    EXPECT_EQ(api.hello(), json::object());
    server.enqueueReply("POST", "/api/driver/jobs/7/lines", FakeReply::empty(204));
    EXPECT_EQ(api.lines(7, {}), json::object());
    server.enqueueReply("POST", "/api/driver/jobs/7/complete", FakeReply::empty(204));
    // complete tells an empty reply apart as nullopt, where hello and lines fold it into an empty
    // object.
    EXPECT_EQ(api.complete(7, 0, std::nullopt), std::nullopt);
    // The queued 204 is used up, so the fake's standing answer comes back.
    EXPECT_EQ(api.lines(7, {}), (json{{"ok", true}}));
}

// Turned away, an upload is a failure to retry (its lines or completion were not taken); a greeting,
// a poll or an empty upload (a heartbeat, an acknowledgement) is merely empty.
TEST_F(ApiTest, TooManyRequestsPausesOneSecondAndFailsOnlyUploadsThatCarrySomething) {
    for (const std::string path : {"/api/driver/jobs/7/lines", "/api/driver/jobs/7/complete"}) {
        server.enqueueReply("POST", path, FakeReply::text(429, "slow down"));
        const auto start = Clock::now();
        try {
            // The casts to void give both branches one type, as the conditional operator needs;
            // the two calls return different types.
            path.ends_with("lines") ? (void)api.lines(7, {"kept"}) : (void)api.complete(7, 0, std::nullopt);
            ADD_FAILURE() << path << ": no error";
        } catch (const ServerError& error) {
            EXPECT_EQ(error.kind(), ServerError::Kind::server) << path;
            EXPECT_EQ(std::string(error.what()), "POST " + path + " -> 429: slow down");
        }
        // Just under the one-second pause, to allow for timer rounding. The error arrives after
        // the pause, not before it.
        EXPECT_GE(secondsSince(start), 0.95) << path;
    }
    server.enqueueReply("GET", "/api/driver/poll", FakeReply::text(429, "slow down"));
    EXPECT_EQ(api.poll(25, {}), std::nullopt);
    server.enqueueReply("POST", "/api/driver/jobs/7/lines", FakeReply::text(429, "slow down"));
    const auto start = Clock::now();
    // The heartbeat does not throw, yet it still pauses, so a loop of heartbeats is slowed down as
    // well.
    EXPECT_EQ(api.lines(7, {}), json::object());
    EXPECT_GE(secondsSince(start), 0.95);
}

TEST_F(ApiTest, TooManyRequestsDoesNotPauseOnceEverythingIsCancelled) {
    // A cancel does not bar later requests, so the upload below still goes out and fails on its
    // 429; just the pause is dropped.
    api.cancelAll();
    server.enqueueReply("POST", "/api/driver/jobs/7/lines", FakeReply::text(429, "slow down"));
    const auto start = Clock::now();
    EXPECT_THROW(api.lines(7, {"x"}), ServerError);
    EXPECT_LT(secondsSince(start), 0.9);
}

TEST(ApiFailures, BadURLsAndUnreachableServers) {
    for (const std::string base : {"", "no scheme here", "http://exa mple.com"}) {
        // Built outside the try: a bad base must not throw here but turn into an error of the
        // first call.
        Api api(base, "t", std::nullopt, std::nullopt, std::nullopt);
        try {
            api.hello();
            ADD_FAILURE() << base << ": no error";
        } catch (const ServerError& error) {
            EXPECT_EQ(error.kind(), ServerError::Kind::server);
            EXPECT_EQ(error.message(), "GET /api/driver/hello -> ValueError: bad URL") << base;
        }
    }
    std::string closed;
    {
        // The URL of a server that has just been destroyed gives a port where nothing listens any
        // more.
        FakeServer gone;
        closed = gone.url();
    }
    Api api(closed, "t", std::nullopt, std::nullopt, std::nullopt);
    try {
        api.lines(3, {});
        ADD_FAILURE() << "no error";
    } catch (const ServerError& error) {
        EXPECT_EQ(error.kind(), ServerError::Kind::server);
        const std::string start = "POST /api/driver/jobs/3/lines -> URLError: ";
        EXPECT_EQ(error.message().substr(0, start.size()), start) << error.message();
        EXPECT_GT(error.message().size(), start.size());
    }
}

TEST_F(ApiTest, TimeoutCapShortensEveryLaterRequest) {
    FakeReply never;
    // No test releases "never", so the server keeps holding the reply and the client has to end
    // the call.
    never.holdUntil = "never";
    server.setReply("POST", "/api/driver/jobs/7/complete", never);
    api.setTimeoutCap([] { return std::optional<double>(1.0); });
    const auto start = Clock::now();
    try {
        api.complete(7, 0, std::nullopt);
        FAIL() << "no error";
    } catch (const ServerError& error) {
        EXPECT_EQ(error.kind(), ServerError::Kind::server);
        const std::string begin = "POST /api/driver/jobs/7/complete -> URLError: ";
        EXPECT_EQ(error.message().substr(0, begin.size()), begin) << error.message();
    }
    const double elapsed = secondsSince(start);
    // The lower bound shows that the call waited for the cap instead of failing at once, the upper
    // one that it did not wait much longer.
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 10.0);
}

TEST_F(ApiTest, AnUnsetCapLeavesTheTimeoutAlone) {
    FakeReply slow = FakeReply::json({{"ok", true}});
    // Longer than the 1.0 s cap of the test above, so a cap wrongly left at that value would fail
    // the call.
    slow.delay = 1.5;
    server.enqueueReply("POST", "/api/driver/jobs/7/lines", slow);
    api.setTimeoutCap([] { return std::optional<double>(); });
    EXPECT_EQ(api.lines(7, {}), (json{{"ok", true}}));
}

TEST_F(ApiTest, CancelAllEndsEveryRequestInFlight) {
    FakeReply held;
    held.holdUntil = "never";
    server.setReply("GET", "/api/driver/poll", held);
    server.setReply("POST", "/api/driver/jobs/5/lines", held);
    // Both requests are known to be at the server before the cancel; otherwise one might start
    // after it and go through.
    auto poll = whileHeld("/api/driver/poll", [&] { return api.poll(25, {"a"}); });
    auto lines = whileHeld("/api/driver/jobs/5/lines", [&] { return api.lines(5, {}); });
    const auto start = Clock::now();
    api.cancelAll();
    try {
        poll.get();
        ADD_FAILURE() << "poll: no error";
    } catch (const ServerError& error) {
        EXPECT_EQ(error.kind(), ServerError::Kind::server);
        EXPECT_NE(error.message().find("GET /api/driver/poll?wait=25&busy=a -> Cancelled: "), std::string::npos)
            << error.message();
    }
    try {
        lines.get();
        ADD_FAILURE() << "lines: no error";
    } catch (const ServerError& error) {
        EXPECT_NE(error.message().find("POST /api/driver/jobs/5/lines -> Cancelled: "), std::string::npos)
            << error.message();
    }
    // Well under the poll's 25 s wait, so the cancel must have ended it.
    EXPECT_LT(secondsSince(start), 5.0);
}

TEST_F(ApiTest, AGreetingDecidedBeforeACancelIsEndedEvenIfItRegistersAfterIt) {
    FakeReply held;
    held.holdUntil = "never";
    server.setReply("GET", "/api/driver/hello", held);
    // Taken before the cancel and handed to hello, this tells the client that the cancel came
    // after the decision to greet. hello starts after cancelAll, so without it the request would
    // go through like the upload at the end.
    const std::uint64_t epoch = api.cancelEpoch();
    api.cancelAll();  // the stop lands before the greeting's transfer exists
    const auto start = Clock::now();
    try {
        api.hello(epoch);
        ADD_FAILURE() << "no error";
    } catch (const ServerError& error) {
        EXPECT_NE(error.message().find("GET /api/driver/hello -> Cancelled: "), std::string::npos) << error.message();
    }
    EXPECT_LT(secondsSince(start), 5.0);

    // Requests begun after the cancel (the shutdown's own uploads) still go through.
    EXPECT_TRUE(api.lines(5, {}).is_object());
}

TEST_F(ApiTest, CancelPollEndsOnlyThePoll) {
    FakeReply held = FakeReply::json({{"ok", true}});
    // A name of its own, so the upload can be let go later while the poll stays held.
    held.holdUntil = "lines";
    server.setReply("POST", "/api/driver/jobs/5/lines", held);
    FakeReply heldPoll;
    heldPoll.holdUntil = "never";
    server.setReply("GET", "/api/driver/poll", heldPoll);
    auto lines = whileHeld("/api/driver/jobs/5/lines", [&] { return api.lines(5, {}); });
    auto poll = whileHeld("/api/driver/poll", [&] { return api.poll(25, {}); });
    api.cancelPoll();
    try {
        poll.get();
        ADD_FAILURE() << "poll: no error";
    } catch (const ServerError& error) {
        EXPECT_NE(error.message().find(" -> Cancelled: "), std::string::npos) << error.message();
    }
    // A timeout is the good result: 200 ms after the poll has ended, the upload is still waiting
    // for its reply.
    EXPECT_EQ(lines.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    server.release("lines");
    EXPECT_EQ(lines.get(), (json{{"ok", true}}));
}

TEST_F(ApiTest, APollWakesAsSoonAsAJobIsQueued) {
    // The poll may wait 20 s, so an answer within 5 s has to come from the queued job.
    auto poll = whileHeld("/api/driver/poll", [&] { return api.poll(20, {}); });
    const auto start = Clock::now();
    server.queueJob({{"job_id", 9}, {"label", "a"}});
    EXPECT_EQ(poll.get(), std::optional<json>(json{{"job_id", 9}, {"label", "a"}}));
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_EQ(server.queuedJobs(), 0u);
}

TEST_F(ApiTest, APollWithoutAJobEndsAfterItsWait) {
    const auto start = Clock::now();
    // Nothing is queued yet, so the fake holds the poll for the full second and then reports no
    // job; the bound of 0.9 leaves room for timer error.
    EXPECT_EQ(api.poll(1, {}), std::nullopt);
    EXPECT_GE(secondsSince(start), 0.9);
    server.queueJob({{"job_id", 1}});
    server.queueJob({{"job_id", 2}});
    // Jobs come one per poll, oldest first.
    EXPECT_EQ(api.poll(1, {}), std::optional<json>(json{{"job_id", 1}}));
    EXPECT_EQ(api.poll(1, {}), std::optional<json>(json{{"job_id", 2}}));
}

TEST(ApiTls, SpeaksToAServerVouchedForByItsAnchors) {
    // Supplies both the server's certificate and the anchors the client checks it against.
    TestCA ca;
    FakeServer server(FakeServer::Tls{ca.certPath(), ca.keyPath()});
    Api api(server.url(), "tok-abcd1234", std::nullopt, std::nullopt, ca.anchors());
    EXPECT_EQ(api.hello(), FakeServer::defaultGreeting());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer tok-abcd1234");

    // Has no part in the server's certificate; the server stays the same and just the client's
    // anchors change.
    TestCA other("Another CA");
    Api stranger(server.url(), "tok-abcd1234", std::nullopt, std::nullopt, other.anchors());
    try {
        stranger.hello();
        ADD_FAILURE() << "no error";
    } catch (const ServerError& error) {
        EXPECT_NE(error.message().find("GET /api/driver/hello -> Cancelled: "), std::string::npos) << error.message();
    }
}

}  // namespace
}  // namespace qbr
