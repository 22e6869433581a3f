/*
 * Tests how PairingClient turns server text into requests and replies into values, first through
 * its static helpers (url, decodeStart, decodePoll, errorDetail) with literal input, then over
 * real HTTP against a loopback server. In the fixture a test scripts a reply for a path, runs the
 * start() or poll() helper, and then reads back what the server recorded. Server handlers and the
 * test body share the scripted replies and the recorded requests, both guarded by one mutex. The
 * reply has to be set before the call that needs it, and the helpers wait for the completion, so
 * the checks that follow see a finished exchange.
 */
#include "pairing_client.h"

#include "recording_server.h"
#include "test_support.h"

#include "protocol/http.h"
#include "runtime/contract.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>

namespace qbr {
namespace {

using StartReply = std::variant<PairingStart, PairingError>;
using PollReply = std::variant<PairingPoll, PairingError>;

TEST(PairingClientURL, TrimsBlanksAndTrailingSlashesAndAppendsThePath) {
    struct Case { const char* server; const char* path; std::optional<QString> url; } cases[] = {
        {"https://qbr.example", "/api/driver/pair/start", QString("https://qbr.example/api/driver/pair/start")},
        {"https://qbr.example//", "/api/driver/pair/start", QString("https://qbr.example/api/driver/pair/start")},
        {" \thttps://qbr.example/base/ \t", "/x", QString("https://qbr.example/base/x")},
        {"https://qbr.example", "/pair?code=ab", QString("https://qbr.example/pair?code=ab")},
        {"http://127.0.0.1:8765", "", QString("http://127.0.0.1:8765")},
        {"   ", "/x", std::nullopt},
        {"///", "/x", std::nullopt},
        {"", "/x", std::nullopt},
        {"https://qbr example", "/x", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto url = PairingClient::url(c.server, c.path);
        // The URL is turned into text only when there is one, so the cases that expect nullopt
        // compare as nullopt and not as an empty string.
        EXPECT_EQ(url ? std::optional<QString>(url->toString()) : std::nullopt, c.url) << c.server << " + " << c.path;
    }
}

TEST(PairingClientDecodePoll, ReadsTheStatusAndTheApprovalStrictly) {
    // A missing or non-string username becomes "?", while an empty string is kept as it came,
    // because a name is not essential to an approval. The token is: missing, empty or of another
    // type, it makes the reply bad. Status words match by exact case, so "Pending" is an unknown
    // status and is quoted in the error, whereas a status that is no string at all gives "no
    // status".
    struct Case { const char* body; PollReply expected; } cases[] = {
        {R"({"status":"pending"})", PairingPoll::pending()},
        {R"({"status":"denied","extra":1})", PairingPoll::denied()},
        {R"({"status":"expired"})", PairingPoll::expired()},
        {R"({"status":"approved","token":"tok-1","username":"alice"})", PairingPoll::approved("tok-1", "alice")},
        {R"({"status":"approved","token":"tok-1"})", PairingPoll::approved("tok-1", "?")},
        {R"({"status":"approved","token":"tok-1","username":7})", PairingPoll::approved("tok-1", "?")},
        {R"({"status":"approved","token":"tok-1","username":""})", PairingPoll::approved("tok-1", "")},
        {R"({"status":"approved","token":""})", PairingError::badReply("approved without a token")},
        {R"({"status":"approved","token":5})", PairingError::badReply("approved without a token")},
        {R"({"status":"approved"})", PairingError::badReply("approved without a token")},
        {R"({"status":"Pending"})", PairingError::badReply("status Pending")},
        {R"({"status":""})", PairingError::badReply("status ")},
        {R"({"status":1})", PairingError::badReply("no status")},
        {R"({"state":"pending"})", PairingError::badReply("no status")},
        {R"(["pending"])", PairingError::badReply("no status")},
        {R"("pending")", PairingError::badReply("no status")},
        {"", PairingError::badReply("no status")},
        {"<html>oops</html>", PairingError::badReply("no status")},
    };
    for (const auto& c : cases) EXPECT_EQ(PairingClient::decodePoll(c.body), c.expected) << c.body;

    // The decoder tests compare the bare reason; the sentence put before it for the user is
    // checked here.
    EXPECT_EQ(PairingError::badReply("no status").description(), "Unexpected reply from the server: no status");
    EXPECT_EQ(PairingError::badReply("approved without a token").description(),
              "Unexpected reply from the server: approved without a token");
}

TEST(PairingClientDecodeStart, NeedsAllFiveMembersWithTheirTypes) {
    // The extra member "more" must not disturb decoding: unknown members are ignored, as with
    // "extra" in the poll replies.
    const char* good = R"({"code":"dev-1","user_code":"ABCD-EFGH","verify_path":"/pair/verify","expires_in":600,"interval":5,"more":true})";
    const auto decoded = PairingClient::decodeStart(good);
    ASSERT_TRUE(std::holds_alternative<PairingStart>(decoded));
    EXPECT_EQ(std::get<PairingStart>(decoded), (PairingStart{"dev-1", "ABCD-EFGH", "/pair/verify", 600, 5}));

    // The objects here break one member at a time: a missing interval, a number sent as a string,
    // a number in place of the code, a null user code and a fractional interval. The last two
    // bodies are valid JSON of the wrong kind and no JSON at all.
    const char* bad[] = {
        R"({"code":"dev-1","user_code":"A","verify_path":"/v","expires_in":600})",
        R"({"code":"dev-1","user_code":"A","verify_path":"/v","expires_in":"600","interval":5})",
        R"({"code":7,"user_code":"A","verify_path":"/v","expires_in":600,"interval":5})",
        R"({"code":"dev-1","user_code":null,"verify_path":"/v","expires_in":600,"interval":5})",
        R"({"code":"dev-1","user_code":"A","verify_path":"/v","expires_in":600,"interval":1.5})",
        R"([])",
        "",
    };
    for (const char* body : bad) {
        const auto result = PairingClient::decodeStart(body);
        // This has to be an ASSERT: std::get on the other alternative throws, so going on after a
        // mismatch would hide which body failed.
        ASSERT_TRUE(std::holds_alternative<PairingError>(result)) << body;
        EXPECT_EQ(std::get<PairingError>(result).kind(), PairingError::Kind::badReply) << body;
        EXPECT_FALSE(std::get<PairingError>(result).message().isEmpty()) << body;
    }
}

TEST(PairingClientErrors, DescribeThemselvesForTheUser) {
    // The colon and the detail appear only when there is a detail, so an empty one gives "HTTP
    // 502" without a dangling separator.
    EXPECT_EQ(PairingError::http(404, "unknown code").description(), "HTTP 404: unknown code");
    EXPECT_EQ(PairingError::http(502, "").description(), "HTTP 502");
    EXPECT_EQ(PairingError::refused("no plain http").description(), "no plain http");
    EXPECT_EQ(PairingError::transport("Connection refused").description(), "Connection refused");
    EXPECT_EQ(PairingError::badURL().description(), "The server URL is not valid.");

    // Only a string under "detail" counts. Lists, objects, HTML and an empty body all give an
    // empty string, which is what makes the short "HTTP 502" form above come out.
    EXPECT_EQ(PairingClient::errorDetail(R"({"detail":"unknown code"})"), "unknown code");
    EXPECT_EQ(PairingClient::errorDetail(R"({"detail":["a","b"]})"), "");
    EXPECT_EQ(PairingClient::errorDetail(R"({"detail":{"msg":"x"}})"), "");
    EXPECT_EQ(PairingClient::errorDetail("<html><body>Bad gateway</body></html>"), "");
    EXPECT_EQ(PairingClient::errorDetail(""), "");
}

// Arrays nested `depth` deep: "[[…]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A server's reply is read as the engine reads outside documents: one nested past 512 levels is
// refused before it is parsed, wherever it sits, so 8 MiB of brackets cost nothing and never read
// as the status beside them.
TEST(PairingClientHostileReplies, ADeeplyNestedReplyIsRefusedWhereverItSits) {
    // 4 << 20 is 4,194,304 opening brackets, and as many closing ones make 8,388,608 bytes.
    const std::string deep = nested(std::size_t{4} << 20);  // the whole 8 MiB reply limit
    const std::string start = R"({"code":"dev-1","user_code":"A","verify_path":"/v","expires_in":600,"interval":5,"x":)";

    // The status stands before the deep part and is well formed, yet it must not be picked up: the
    // reply is refused as a whole.
    EXPECT_EQ(PairingClient::decodePoll(R"({"status":"pending","x":)" + deep + "}"),
              PollReply(PairingError::badReply("no status")));
    // The enclosing object is a level too, so 500 arrays make 501 levels, still within the limit
    // of 512.
    EXPECT_EQ(PairingClient::decodePoll(R"({"status":"pending","x":)" + nested(500) + "}"),
              PollReply(PairingPoll::pending()))
        << "nesting an honest reply might use is read";

    const auto refused = PairingClient::decodeStart(start + deep + "}");
    ASSERT_TRUE(std::holds_alternative<PairingError>(refused));
    // The object is level 1, so the n-th bracket opens level n + 1. The first one too deep, level
    // 513, is therefore bracket 512, which sits 511 bytes after the end of the prefix when
    // counting from zero.
    EXPECT_EQ(std::get<PairingError>(refused).message(),
              "not JSON: nested deeper than 512 levels at byte " + QString::number(start.size() + 511));
    EXPECT_TRUE(std::holds_alternative<PairingStart>(PairingClient::decodeStart(start + nested(500) + "}")));

    // errorDetail has no way to report an error, so a refused document looks like one without a
    // detail, even though "gone" could be read at its start.
    EXPECT_EQ(PairingClient::errorDetail(R"({"detail":"gone","x":)" + deep + "}"), "");
}

// What the server names in an error is shown and logged: it is cut to a few hundred characters.
TEST(PairingClientHostileReplies, LongTextIsCut) {
    const std::string huge(1 << 20, 'x');
    const QString detail = PairingClient::errorDetail(R"({"detail":")" + huge + R"("})");
    // Of 1,048,576 characters 300 remain, and the ellipsis comes on top of them, 301 in all. An
    // unknown status is cut sooner, at 64 characters plus the ellipsis, and the words "status " in
    // front are not counted.
    EXPECT_EQ(detail, QString(300, 'x') + QChar(0x2026));
    EXPECT_EQ(PairingClient::decodePoll(R"({"status":")" + huge + R"("})"),
              PollReply(PairingError::badReply("status " + QString(64, 'x') + QChar(0x2026))));
}

// A pairing server on loopback whose replies the test sets per path.
class PairingClientTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* path : {PairingClient::startPath, PairingClient::pollPath}) {
            // The handlers are registered before the server starts and run on its threads, not on
            // the test's, hence the lock. A request is recorded before its handler returns, so
            // once the client has its reply the request is already in the list.
            server_.Post(path, [this, path](const httplib::Request&, httplib::Response& response) {
                std::lock_guard<std::mutex> guard(lock_);
                requests_.push_back(testkit::RecordingServer::currentRequest());
                // operator[] adds an entry with status 0 and an empty body for a path nobody
                // scripted, so a test calls reply() before it lets a request out. The bindings
                // refer into the map and are good only while the lock is held.
                const auto& [status, body, type] = replies_[path];
                response.status = status;
                response.set_content(body, type);
            });
        }
        server_.start();
    }

    void reply(const char* path, int status, std::string body, std::string type = "application/json") {
        std::lock_guard<std::mutex> guard(lock_);
        // The reply stays in force for later requests to the same path until another call replaces
        // it; nothing is queued.
        replies_[path] = {status, std::move(body), std::move(type)};
    }
    std::vector<testkit::RecordedRequest> requests() {
        std::lock_guard<std::mutex> guard(lock_);
        // A copy made under the lock, so a caller can inspect it while handlers go on recording.
        return requests_;
    }

    // Calls start and waits for its completion; checks that it came exactly once, on the main
    // thread, after start() had returned.
    StartReply start(const QString& server, bool allowInsecure = false) {
        std::optional<StartReply> reply;
        int calls = 0;
        bool returned = false;
        bool early = false;
        client_.start(server, allowInsecure, "Ada's laptop", [&](const StartReply& r) {
            // `returned` is still false while client_.start() is running, so a completion from
            // inside the call sets `early`, and a later, proper one cannot clear it again.
            early = early || !returned;
            EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
            reply = r;
            ++calls;
        });
        returned = true;
        EXPECT_TRUE(test::waitUntil([&] { return calls > 0; }));
        // The wait ends at the first completion; one more round of the event loop lets a second
        // one that is already queued show up in the count.
        QCoreApplication::processEvents();
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(early) << "completed inside start()";
        // The fallback is reached only after the wait above has failed, and gives the caller a
        // value to return.
        return reply.value_or(PairingError::badURL());
    }

    PollReply poll(const QString& server, const std::string& code) {
        std::optional<PollReply> reply;
        bool returned = false;
        // Always sent with allowInsecure off; a test that needs it on calls the client itself.
        client_.poll(server, false, code, [&](const PollReply& r) {
            EXPECT_TRUE(returned);
            reply = r;
        });
        returned = true;
        EXPECT_TRUE(test::waitUntil([&] { return reply.has_value(); }));
        return reply.value_or(PairingError::badURL());
    }

    testkit::RecordingServer server_;
    std::mutex lock_;
    std::map<std::string, std::tuple<int, std::string, std::string>> replies_;  // guarded by lock_
    std::vector<testkit::RecordedRequest> requests_;                             // guarded by lock_
    PairingClient client_{HttpSession::make(), "app/1.2.3"};
};

TEST_F(PairingClientTest, StartPostsTheHostWithExactlyTheThreeHeaders) {
    test::LogCapture capture;
    reply(PairingClient::startPath, 200,
          R"({"code":"dev-1","user_code":"WXYZ-1234","verify_path":"/driver/pair?c=WXYZ","expires_in":600,"interval":5})");
    // The two slashes would show up in the recorded target if they were not trimmed before the
    // path is appended.
    const auto result = start(QString::fromStdString(server_.origin()) + "//");
    ASSERT_TRUE(std::holds_alternative<PairingStart>(result));
    EXPECT_EQ(std::get<PairingStart>(result), (PairingStart{"dev-1", "WXYZ-1234", "/driver/pair?c=WXYZ", 600, 5}));

    ASSERT_EQ(requests().size(), 1u);
    // A copy, because requests() returns a temporary vector and a reference to its element would
    // outlive it.
    const auto request = requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/driver/pair/start");
    EXPECT_EQ(request.body, R"({"host":"Ada's laptop"})");
    std::vector<std::string> ours;
    for (const auto& name : request.headerNames()) {
        // These two belong to HTTP itself and not to the client. What remains is compared as a
        // list, so an additional header or a changed order fails the test.
        if (name != "Host" && name != "Content-Length") ours.push_back(name);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type", "Accept", "X-QBR-Driver-Client"}));
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("X-QBR-Driver-Client"), "app/1.2.3");
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
    const auto line = capture.find("[PairingClient] POST /api/driver/pair/start");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->type, QtDebugMsg);
}

TEST_F(PairingClientTest, PollSendsTheCodeAndDecodesTheReply) {
    reply(PairingClient::pollPath, 200, R"({"status":"approved","token":"drv-secret","username":"ada"})");
    EXPECT_EQ(poll(QString::fromStdString(server_.origin()), "dev-1"), PollReply(PairingPoll::approved("drv-secret", "ada")));
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].target, "/api/driver/pair/poll");
    EXPECT_EQ(requests()[0].body, R"({"code":"dev-1"})");
}

TEST_F(PairingClientTest, RepliesOutsideTwoHundredAreHttpErrorsWithTheJsonDetail) {
    const QString origin = QString::fromStdString(server_.origin());
    // The status decides before the body does: outside the 200 range the body is searched for a
    // detail and never decoded as a poll status.
    reply(PairingClient::pollPath, 404, R"({"detail":"unknown code"})");
    EXPECT_EQ(poll(origin, "c"), PollReply(PairingError::http(404, "unknown code")));
    reply(PairingClient::pollPath, 502, "<html><body>Bad gateway</body></html>", "text/html");
    const auto html = poll(origin, "c");
    EXPECT_EQ(html, PollReply(PairingError::http(502, "")));
    EXPECT_EQ(std::get<PairingError>(html).description(), "HTTP 502");
    reply(PairingClient::pollPath, 422, R"({"detail":[{"loc":["code"]}]})");
    EXPECT_EQ(poll(origin, "c"), PollReply(PairingError::http(422, "")));
    // With status 200 the same kind of useless body goes to decodePoll, so it ends as a bad reply
    // and not as an HTTP error.
    reply(PairingClient::pollPath, 200, "");
    EXPECT_EQ(poll(origin, "c"), PollReply(PairingError::badReply("no status")));
}

TEST_F(PairingClientTest, AStartReplyWithoutAllMembersIsABadReply) {
    const QString origin = QString::fromStdString(server_.origin());
    reply(PairingClient::startPath, 200, R"({"code":"c","user_code":"U","verify_path":"/v","expires_in":600})");
    // The decoder's verdict has to arrive through the callback like a success; start() also checks
    // that it came once and on the main thread.
    auto result = start(origin);
    ASSERT_TRUE(std::holds_alternative<PairingError>(result));
    EXPECT_EQ(std::get<PairingError>(result).kind(), PairingError::Kind::badReply);
    reply(PairingClient::startPath, 200, R"({"code":"c","user_code":"U","verify_path":"/v","expires_in":"600","interval":5})");
    result = start(origin);
    ASSERT_TRUE(std::holds_alternative<PairingError>(result));
    EXPECT_EQ(std::get<PairingError>(result).kind(), PairingError::Kind::badReply);
}

TEST_F(PairingClientTest, RefusedAndBadURLsCompleteLaterWithoutAnyTraffic) {
    test::LogCapture capture;
    const QString offLoopback = QStringLiteral("http://127.0.0.2:%1").arg(server_.port());
    const auto refused = start(offLoopback);
    ASSERT_TRUE(std::holds_alternative<PairingError>(refused));
    EXPECT_EQ(std::get<PairingError>(refused).kind(), PairingError::Kind::refused);
    // The user sees the policy's own words, obtained here by asking it about the same URL with
    // allowInsecure off.
    EXPECT_EQ(std::get<PairingError>(refused).description(),
              QString::fromStdString(*ServerURLPolicy::refusal(offLoopback.toStdString(), false)));
    EXPECT_TRUE(capture.contains("[PairingClient] refused: " + std::get<PairingError>(refused).message()));

    // Neither input yields a URL, so there is nothing to send, yet the completion still comes
    // after start() has returned, as the helper checks.
    EXPECT_EQ(start("   "), StartReply(PairingError::badURL()));
    EXPECT_EQ(start("https://bad host"), StartReply(PairingError::badURL()));
    EXPECT_TRUE(requests().empty());
}

TEST_F(PairingClientTest, AllowInsecureSendsPlainHttpOffLoopback) {
    // 127.0.0.2 is not one of the loopback names the policy knows, yet it is this machine; nothing
    // listens there, so a request that was sent ends as a transport failure instead of a refusal.
    std::optional<PollReply> result;
    client_.poll(QStringLiteral("http://127.0.0.2:%1").arg(server_.port()), true, "c",
                 [&](const PollReply& r) { result = r; });
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(std::holds_alternative<PairingError>(*result));
    EXPECT_EQ(std::get<PairingError>(*result).kind(), PairingError::Kind::transport);
}

TEST_F(PairingClientTest, NoConnectionIsATransportError) {
    // The port is read while the server is up; after stop() a connection to it finds no listener.
    const int port = server_.port();
    server_.stop();
    const auto result = start(QStringLiteral("http://127.0.0.1:%1").arg(port));
    ASSERT_TRUE(std::holds_alternative<PairingError>(result));
    EXPECT_EQ(std::get<PairingError>(result).kind(), PairingError::Kind::transport);
    EXPECT_FALSE(std::get<PairingError>(result).description().isEmpty());
}

}  // namespace
}  // namespace qbr
