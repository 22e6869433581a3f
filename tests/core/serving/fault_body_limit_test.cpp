// A server (or a proxy before it) that refuses request bodies over a size: a job's output is cut
// into bodies it takes, and no line is lost, doubled or reordered on the way.

#include "serve_fixture.h"

namespace qbr {
namespace {

using namespace testkit;  // the serving fixture and the fakes
using Endpoint = testkit::JobBook::Endpoint;

constexpr std::size_t kLimit = 16 << 10;

// "line 1" … "line <count>", printed as fast as the shell can.
std::string floodScript(int count) { return "seq 1 " + std::to_string(count) + " | sed 's/^/line /'"; }

std::vector<std::string> floodLines(int count) {
    std::vector<std::string> lines;
    for (int i = 1; i <= count; ++i) lines.push_back("line " + std::to_string(i));
    return lines;
}

// The largest body of the requests to the path.
std::size_t largestBody(const FakeServer& server, const std::string& path) {
    std::size_t largest = 0;
    for (const auto& request : server.requestsTo(path)) largest = std::max(largest, request.body.size());
    return largest;
}

TEST(FaultServer, ABodyLimitLosesNoLineAndIsKeptForTheRun) {
    Timings timings = fastTimings();
    timings.heartbeat = 0.5;  // a beat's batch of the flood is many times the limit
    ServeHarness h(timings);
    h.server.limitBodies(kLimit);
    // Two lines longer than the limit on their own, between the floods: each goes in pieces.
    const std::string longX(50'000, 'x'), longY(40'000, 'y');
    h.server.queueJob(jobRecord(1, floodScript(20'000) + "; head -c 50000 /dev/zero | tr '\\0' x; echo; "
                                                         "head -c 40000 /dev/zero | tr '\\0' y; echo; echo after"));
    h.server.queueJob(jobRecord(2, floodScript(20'000)));
    h.makeDriver(nlohmann::json::object(), 1);
    h.serve(2);
    ASSERT_TRUE(h.result(60)) << dump(*h.log);

    // Job 1: the flood in order, then the long lines as pieces that join up to them.
    const std::vector<std::string> got = h.book.lines(1);
    const std::vector<std::string> flood = floodLines(20'000);
    ASSERT_GE(got.size(), flood.size() + 3) << dump(*h.log);
    EXPECT_TRUE(std::equal(flood.begin(), flood.end(), got.begin())) << "the flood arrived out of order or incomplete";
    std::string joined;
    std::size_t pieces = 0;
    for (std::size_t i = flood.size(); i + 1 < got.size(); ++i, ++pieces) {
        EXPECT_LT(got[i].size(), kLimit);
        joined += got[i];
    }
    EXPECT_GT(pieces, 4u);
    EXPECT_EQ(joined, longX + longY);
    EXPECT_EQ(got.back(), "after");
    ASSERT_EQ(h.book.completions(1).size(), 1u);
    EXPECT_EQ(h.book.completions(1)[0].exitCode, 0);

    // Job 2 is cut to the limit learned from job 1 before it is sent: not one of its bodies is refused.
    EXPECT_EQ(h.book.lines(2), flood);
    EXPECT_LE(largestBody(h.server, "/api/driver/jobs/2/lines"), kLimit);
    ASSERT_EQ(h.book.completions(2).size(), 1u);

    EXPECT_EQ(logCount(*h.log, "warn", "for its size — cutting uploads to fit from now on"), 1u) << dump(*h.log);
    EXPECT_EQ(logCount(*h.log, "warn", "bytes is more than the server takes in one upload — sending it in pieces"), 1u)
        << dump(*h.log);
    EXPECT_FALSE(logHas(*h.log, "error", "lost the server")) << dump(*h.log);
}

// A 413 to what cannot be cut (the acknowledgement, an empty beat, a completion) is a server
// failure like any other: retried, and nothing is lost.
TEST(FaultServer, A413ToWhatCannotBeCutIsRetriedAsAServerFailure) {
    struct Case {
        Endpoint endpoint;
        std::size_t nth;
        std::string logged;
    } cases[] = {
        {Endpoint::lines, 0, "POST /api/driver/jobs/1/lines -> 413"},
        {Endpoint::complete, 0, "POST /api/driver/jobs/1/complete -> 413"},
    };
    for (const auto& c : cases) {
        ServeHarness h;
        h.book.setScript([&c](std::int64_t job, Endpoint endpoint, std::size_t nth) -> std::optional<FakeReply> {
            if (job == 1 && endpoint == c.endpoint && nth == c.nth) return FakeReply::text(413, "too large");
            return std::nullopt;
        });
        serveTwo(h, jobRecord(1, testkit::kCountingScript));
        EXPECT_EQ(h.book.lines(1), countedLines()) << c.logged << "\n" << dump(*h.log);
        ASSERT_EQ(h.book.completions(1).size(), 1u) << c.logged;
        EXPECT_EQ(h.book.completions(1)[0].exitCode, 0) << c.logged;
        EXPECT_TRUE(logHas(*h.log, "warn", c.logged)) << dump(*h.log);
        EXPECT_FALSE(logHas(*h.log, "warn", "cutting uploads")) << dump(*h.log);
    }
}

}  // namespace
}  // namespace qbr
