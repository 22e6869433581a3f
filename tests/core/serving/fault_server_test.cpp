// A server that misbehaves while a job runs: each case fails one upload of a job's output (or
// sends something unreadable) and checks that the engine kept serving, lost no line, reported each
// job exactly once and said what happened.

#include "serve_fixture.h"

namespace qbr {
namespace {

using namespace testkit;  // the serving fixture and the fakes
using Endpoint = testkit::JobBook::Endpoint;

TEST(FaultServer, EveryFailureStatusOnAnUploadLosesNoLine) {
    struct Case {
        int status;
        std::string logged;  // in the warning about the failed upload
    } cases[] = {
        {500, "-> 500: broken"}, {502, "-> 502: broken"}, {503, "-> 503: broken"}, {504, "-> 504: broken"},
        {404, "-> 404: broken"}, {409, "-> 409: broken"}, {400, "-> 400: broken"}, {429, "-> 429: broken"},
    };
    // A turned-away upload pauses a second each time: the retry window must outlast two of them.
    Timings timings = testkit::fastTimings();
    timings.retryWindow = 10;
    for (const auto& c : cases) {
        ServeHarness h(timings);
        // The second and third uploads of job 1's output fail; everything else goes through.
        h.book.setScript([&c](std::int64_t job, Endpoint endpoint, std::size_t nth) -> std::optional<FakeReply> {
            if (job == 1 && endpoint == Endpoint::lines && (nth == 2 || nth == 3)) return FakeReply::text(c.status, "broken");
            return std::nullopt;
        });
        serveTwo(h, jobRecord(1, testkit::kCountingScript));
        EXPECT_EQ(h.book.lines(1), countedLines()) << c.status << "\n" << dump(*h.log);
        ASSERT_EQ(h.book.completions(1).size(), 1u) << c.status;
        EXPECT_EQ(h.book.completions(1)[0].exitCode, 0) << c.status;
        ASSERT_EQ(h.book.completions(2).size(), 1u) << c.status << ": the engine stopped serving";
        EXPECT_EQ(h.book.lines(2), std::vector<std::string>{"next"});
        if (!c.logged.empty()) {
            EXPECT_TRUE(logHas(*h.log, "warn", "POST /api/driver/jobs/1/lines " + c.logged)) << c.status << "\n"
                                                                                            << dump(*h.log);
        }
    }
}

TEST(FaultServer, UnreadableReplyToAnUploadLosesNoLine) {
    struct Case {
        const char* what;
        FakeReply reply;
        std::string logged;
    } cases[] = {
        {"not JSON", FakeReply::text(200, "<html>oops</html>"), "JSONDecodeError"},
        {"not UTF-8", FakeReply::text(200, "{\"ok\": \"\xff\xfe\"}"), "JSONDecodeError"},
        {"not an object", FakeReply::text(200, "[1, 2]"), "body is not an object"},
    };
    for (const auto& c : cases) {
        ServeHarness h;
        h.book.setScript([&c](std::int64_t job, Endpoint endpoint, std::size_t nth) -> std::optional<FakeReply> {
            if (job == 1 && endpoint == Endpoint::lines && nth == 2) return c.reply;
            return std::nullopt;
        });
        serveTwo(h, jobRecord(1, testkit::kCountingScript));
        // The server took the batch whose answer could not be read, and gets it once more: nothing
        // is lost, and what is repeated is that one batch, in order.
        EXPECT_EQ(firstOccurrences(h.book.lines(1)), countedLines()) << c.what << "\n" << dump(*h.log);
        EXPECT_EQ(h.book.completions(1).size(), 1u) << c.what;
        EXPECT_EQ(h.book.completions(2).size(), 1u) << c.what << ": the engine stopped serving";
        EXPECT_TRUE(logHas(*h.log, "warn", c.logged)) << c.what << "\n" << dump(*h.log);
    }
}

TEST(FaultServer, AJobThatIsNotUTF8IsServedOrSkippedButNeverStopsServing) {
    ServeHarness h;
    h.server.setReply("GET", "/api/driver/poll", FakeReply::text(200, "{\"job_id\": 1, \"payload\": \"\xff\"}"));
    h.makeDriver(nlohmann::json::object(), 1);
    h.serve();
    ASSERT_TRUE(testkit::eventually([&] { return h.server.requestsTo("/api/driver/poll").size() >= 3; }))
        << dump(*h.log);
    h.server.clearReplies();
    h.server.queueJob(jobRecord(2, "echo next"));
    ASSERT_TRUE(h.book.waitCompletion(2, 20)) << dump(*h.log);
    EXPECT_EQ(h.book.lines(2), std::vector<std::string>{"next"});
    EXPECT_TRUE(logHas(*h.log, "", "JSONDecodeError")) << dump(*h.log);
    h.stop();
    EXPECT_TRUE(h.result());
}

}  // namespace
}  // namespace qbr
