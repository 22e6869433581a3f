/*
 * Runs UpdateChecker against a local HTTP server and checks what it fetches, reports, logs and
 * remembers. The fixture's handler answers with the status and body last set by serve() and
 * records the request; check() starts one fetch and pumps until the callback has delivered a
 * result. The handler and the test share the status, body and request list, so they are touched
 * only under one mutex. A typical test serves a reply, checks, then looks at the result, the
 * captured log, latest() or the recorded requests.
 */
#include "update_checker.h"

#include "recording_server.h"
#include "test_support.h"

#include "protocol/http.h"

#include <gtest/gtest.h>

namespace qbr {
namespace {

TEST(UpdateCheckerManifestURL, IsTheServerBaseFollowedByTheManifestPath) {
    struct Case { const char* server; std::optional<QString> url; } cases[] = {
        {"https://qbr.example", QString("https://qbr.example/driver/app.json")},
        {"https://qbr.example/", QString("https://qbr.example/driver/app.json")},
        {" \thttps://qbr.example/base// ", QString("https://qbr.example/base/driver/app.json")},
        {"", std::nullopt},
        {" / ", std::nullopt},
        {"https://bad host", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto url = UpdateChecker::manifestURL(c.server);
        // Both sides are optionals, so one expectation covers rows with a URL and rows without
        // one.
        EXPECT_EQ(url ? std::optional<QString>(url->toString()) : std::nullopt, c.url) << c.server;
    }
}

class UpdateCheckerTest : public testing::Test {
protected:
    void SetUp() override {
        // The handler runs on a server thread and reads the reply when a request arrives, so
        // serve() can change the answer between two checks without registering the route again.
        server_.Get(UpdateChecker::manifestPath, [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard<std::mutex> guard(lock_);
            requests_.push_back(testkit::RecordingServer::currentRequest());
            response.status = status_;
            response.set_content(body_, "application/json");
        });
        // The route is registered before the server starts, so no request can arrive without a
        // handler.
        server_.start();
        origin_ = QString::fromStdString(server_.origin());
    }
    void serve(int status, std::string body) {
        std::lock_guard<std::mutex> guard(lock_);
        status_ = status;
        body_ = std::move(body);
    }
    // Returns a copy, so the caller can inspect the list without the lock while the handler may
    // still append to it.
    std::vector<testkit::RecordedRequest> requests() {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }
    // Turns the callback into a return value by pumping until the callback has filled result. If
    // the wait gives up, the expectation fails and a transport error stands in, so the caller
    // still gets a valid variant to look at.
    UpdateChecker::Result check(UpdateChecker& checker, const QString& server, bool allowInsecure = false) {
        std::optional<UpdateChecker::Result> result;
        checker.check(server, allowInsecure, [&](const UpdateChecker::Result& r) { result = r; });
        EXPECT_TRUE(test::waitUntil([&] { return result.has_value(); }));
        return result.value_or(UpdateCheckError{UpdateCheckError::Kind::transport, "no result"});
    }
    // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    // Some tests expect the fallback kind, transport, but by then the failed expectation has
    // already marked the test as failed.
    static UpdateCheckError::Kind errorKind(const UpdateChecker::Result& result) {
        const auto* error = std::get_if<UpdateCheckError>(&result);
        EXPECT_TRUE(error);
        return error ? error->kind : UpdateCheckError::Kind::transport;
    }

    testkit::RecordingServer server_;
    QString origin_;
    std::mutex lock_;
    int status_ = 200;                                // guarded by lock_
    std::string body_ = R"({"app_version":"1.0.0"})";  // guarded by lock_
    std::vector<testkit::RecordedRequest> requests_;  // guarded by lock_
    // Declared last, so it is destroyed first, while the server and the lock still exist. Its
    // version, 1.2.3, is what the newer= part of the log is measured against.
    UpdateChecker checker_{HttpSession::make(), "1.2.3"};
};

TEST_F(UpdateCheckerTest, FetchesWithOnlyTheAcceptHeaderAndRemembersTheManifest) {
    test::LogCapture capture;
    serve(200, R"({"app_version":"1.3.0","protocol":2,"dmg_url":"https://cdn.example/QBR.dmg"})");
    // The added slash must not reach the request: the target below is /driver/app.json with a
    // single leading slash.
    const auto result = check(checker_, origin_ + "/");
    ASSERT_TRUE(std::holds_alternative<AppManifest>(result));
    AppManifest expected;
    expected.appVersion = "1.3.0";
    expected.protocolVersion = 2;
    expected.dmgURL = "https://cdn.example/QBR.dmg";
    EXPECT_EQ(std::get<AppManifest>(result), expected);
    EXPECT_EQ(checker_.latest(), expected);
    EXPECT_TRUE(capture.contains("[UpdateChecker] app_version=1.3.0 protocol=2 newer=true"));
    EXPECT_TRUE(capture.contains("[UpdateChecker] GET " + origin_ + "/driver/app.json"));

    ASSERT_EQ(requests().size(), 1u);
    const auto request = requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/driver/app.json");
    std::vector<std::string> ours;
    for (const auto& name : request.headerNames()) {
        // HTTP/1.1 requires Host, so it is left out. What remains must be Accept alone; an extra
        // header such as User-Agent would appear as a second entry.
        if (name != "Host") ours.push_back(name);
    }
    EXPECT_EQ(ours, std::vector<std::string>{"Accept"});
    EXPECT_EQ(request.header("Accept"), "application/json");
}

TEST_F(UpdateCheckerTest, LogsOlderAndMissingVersionsAsNotNewer) {
    test::LogCapture capture;
    // The same version as the checker's own is not newer. The absent protocol is logged as -1.
    serve(200, R"({"app_version":"1.2.3"})");
    check(checker_, origin_);
    EXPECT_TRUE(capture.contains("[UpdateChecker] app_version=1.2.3 protocol=-1 newer=false"));
    // A driver_version does not stand in for app_version, which is logged as none.
    serve(200, R"({"driver_version":"2026.09.04"})");
    check(checker_, origin_);
    EXPECT_TRUE(capture.contains("[UpdateChecker] app_version=none protocol=-1 newer=false"));

    // A prerelease still outranks 0.0.0, because the numbers are compared before the suffix: 0.0.1
    // is above 0.0.0.
    UpdateChecker unversioned(HttpSession::make(), "0.0.0");
    serve(200, R"({"app_version":"0.0.1-alpha"})");
    check(unversioned, origin_);
    EXPECT_TRUE(capture.contains("[UpdateChecker] app_version=0.0.1-alpha protocol=-1 newer=true"));
}

TEST_F(UpdateCheckerTest, FailuresAreReportedAndKeepTheLastManifest) {
    test::LogCapture capture;
    serve(200, R"({"app_version":"1.0.0"})");
    check(checker_, origin_);
    ASSERT_TRUE(checker_.latest());

    // The body is valid JSON, so the error has to come from the status, and its kind is
    // badServerResponse rather than decoding.
    serve(503, "{}");
    auto result = check(checker_, origin_);
    EXPECT_EQ(result, UpdateChecker::Result(UpdateCheckError{UpdateCheckError::Kind::badServerResponse, "HTTP 503"}));
    EXPECT_TRUE(capture.contains("[UpdateChecker] manifest fetch failed: HTTP 503"));

    serve(200, R"({"protocol":"2"})");
    EXPECT_EQ(errorKind(check(checker_, origin_)), UpdateCheckError::Kind::decoding);
    // A 200 with an empty body is a decoding error, not an empty manifest.
    serve(200, "");
    EXPECT_EQ(errorKind(check(checker_, origin_)), UpdateCheckError::Kind::decoding);

    // Three failures later, the manifest of the first check is still there.
    EXPECT_EQ(checker_.latest()->appVersion, "1.0.0");
}

// The manifest is read as the engine reads outside documents, and what it says is logged escaped.
TEST_F(UpdateCheckerTest, AHostileManifestIsRefusedOrLoggedEscaped) {
    test::LogCapture capture;
    const std::string prefix = R"({"app_version":"9.9.9","x":)";
    // The prefix is 27 bytes long and its brace is level 1, so the bracket at offset 27 is level 2
    // and the one at offset 27 + 511 = 538 is level 513, the first past the limit. Reading must
    // stop there, far before the roughly four million brackets that follow.
    serve(200, prefix + std::string((std::size_t{4} << 20) - 64, '[') + std::string((std::size_t{4} << 20) - 64, ']') + "}");
    const auto nested = check(checker_, origin_);
    const QString refusal =
        "bad manifest: not JSON: nested deeper than 512 levels at byte " + QString::number(prefix.size() + 511);
    EXPECT_EQ(nested, UpdateChecker::Result(UpdateCheckError{UpdateCheckError::Kind::decoding, refusal}));
    EXPECT_TRUE(capture.contains("[UpdateChecker] manifest fetch failed: " + refusal));
    // A well-formed app_version came before the nesting, yet nothing of a refused manifest is
    // kept.
    EXPECT_FALSE(checker_.latest());

    serve(200, R"({"app_version":"1.3.0-\u001b[2J\nforged"})");
    check(checker_, origin_);
    EXPECT_TRUE(capture.contains("[UpdateChecker] app_version=1.3.0-\\x1b[2J\\nforged protocol=-1 newer=true"));
}

TEST_F(UpdateCheckerTest, BadAndRefusedServersCompleteAtOnceWithoutTraffic) {
    test::LogCapture capture;
    std::optional<UpdateChecker::Result> result;
    // Calls the checker directly, because the fixture's check() pumps events and would hide a
    // completion that came late.
    checker_.check("  ", false, [&](const UpdateChecker::Result& r) { result = r; });
    ASSERT_TRUE(result) << "completes before check() returns";
    EXPECT_EQ(errorKind(*result), UpdateCheckError::Kind::badURL);

    result.reset();
    // Not one of the loopback names the policy knows; nothing listens there.
    const QString unlisted = QStringLiteral("http://127.0.0.2:%1").arg(server_.port());
    checker_.check(unlisted, false, [&](const UpdateChecker::Result& r) { result = r; });
    ASSERT_TRUE(result);
    const auto* error = std::get_if<UpdateCheckError>(&*result);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, UpdateCheckError::Kind::secureConnectionRequired);
    EXPECT_TRUE(error->description.startsWith(unlisted + " is plain http off loopback"));
    EXPECT_TRUE(capture.contains("[UpdateChecker] manifest fetch refused: " + error->description));
    EXPECT_TRUE(requests().empty());

    // With allowInsecure set, the same URL passes the policy and fails only on connecting, so the
    // kind changes from secureConnectionRequired to transport.
    EXPECT_EQ(errorKind(check(checker_, unlisted, true)), UpdateCheckError::Kind::transport) << "sent when allowed";
}

TEST_F(UpdateCheckerTest, NoServerIsATransportFailure) {
    // The port is read while the server is up, so the URL names a port that has just been closed.
    const int port = server_.port();
    server_.stop();
    EXPECT_EQ(errorKind(check(checker_, QStringLiteral("http://127.0.0.1:%1").arg(port))),
              UpdateCheckError::Kind::transport);
}

TEST_F(UpdateCheckerTest, ACheckerThatIsGoneCompletesNothing) {
    auto checker = std::make_unique<UpdateChecker>(HttpSession::make(), "1.0.0");
    bool called = false;
    checker->check(origin_, false, [&](const UpdateChecker::Result&) { called = true; });
    // No events are processed between check() and this reset, so the checker goes away with its
    // request still outstanding.
    checker.reset();
    // Gives a late completion several turns of the event loop in which to show itself.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace qbr
