// The serve loop's graceful end: a drain takes no new job, lets the running ones finish with their
// heartbeats and uploads, closes the run's task spaces and ends clean; a stop still ends it at once.

#include "serving/serve_fixture.h"

#include <chrono>
#include <fstream>

namespace qbr {
namespace {

using namespace testkit;  // the serving fixture and the fakes

// A job that keeps running until the test creates the file "go", then prints one more line.
nlohmann::json gatedJob(std::int64_t id, const std::string& space = "") {
    return jobRecord(id,
                     "echo started; while [ ! -e \"$QBR_FAKE_DIR/go\" ]; do sleep 0.02; done; echo after", "", "",
                     space);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(DriverDrain, LetsTheRunningJobFinishAndPollsNoMore) {
    ServeHarness h;
    h.executor.setSpaces({"apply-left", "notes"});
    h.makeDriver({}, 2, 25.0);
    h.server.queueJob(gatedJob(1, "apply-1"));
    h.serve();
    ASSERT_TRUE(h.book.waitUploads(1, 2, 10)) << dump(*h.log);
    // Every poll from now on is held, so none can be on its way back when the drain comes.
    h.server.setReply("GET", "/api/driver/poll", heldReply("polls"));
    const std::size_t before = h.server.requestsTo("/api/driver/poll").size();
    ASSERT_TRUE(h.server.waitForRequest("/api/driver/poll", 10, before + 1));
    const std::size_t polls = h.server.requestsTo("/api/driver/poll").size();

    h.driver->drain();
    EXPECT_TRUE(h.driver->draining());
    // The job is still running: the loop waits for it, heartbeats and all.
    const std::size_t beats = h.book.requestCount(1, JobBook::Endpoint::lines);
    ASSERT_TRUE(eventually([&] { return h.book.requestCount(1, JobBook::Endpoint::lines) > beats + 2; }))
        << dump(*h.log);
    EXPECT_EQ(h.result(0.2), std::nullopt);
    EXPECT_TRUE(h.book.completions(1).empty());

    std::ofstream(h.executor.file("go")).put('\n');
    EXPECT_EQ(h.result(), 0) << dump(*h.log);
    const auto done = h.book.completions(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].exitCode, 0);
    EXPECT_EQ(h.book.lines(1), (std::vector<std::string>{"started", "after"}));
    EXPECT_EQ(h.server.requestsTo("/api/driver/poll").size(), polls);
    EXPECT_EQ(h.executor.closed(), std::vector<std::string>{"apply-left"});
    EXPECT_FALSE(logHas(*h.log, "warn", "retrying"));
    EXPECT_EQ(lastLine(*h.log), "drained — the running jobs finished and no new ones were taken");
}

TEST(DriverDrain, EndsAtOnceWhenNoJobRuns) {
    // Whatever the loop is waiting in — a long-poll the server holds, or the pause after a failed
    // poll — the drain cuts it short.
    struct Case {
        const char* name;
        bool failing;
    } cases[] = {{"held poll", false}, {"retry pause", true}};
    for (const auto& c : cases) {
        Timings timings = fastTimings();
        timings.pollBackoffMin = 60.0;
        timings.pollBackoffMax = 60.0;
        ServeHarness h(timings);
        h.makeDriver({}, 2, 25.0);
        if (c.failing) h.server.setReply("GET", "/api/driver/poll", FakeReply::text(503, "down"));
        h.serve();
        if (c.failing) {
            ASSERT_TRUE(eventually([&] { return logHas(*h.log, "warn", "retrying in 60s"); })) << c.name;
        } else {
            ASSERT_TRUE(h.server.waitForRequest("/api/driver/poll", 5)) << c.name;
        }
        const auto start = std::chrono::steady_clock::now();
        h.driver->drain();
        EXPECT_EQ(h.result(), 0) << c.name << dump(*h.log);
        EXPECT_LT(secondsSince(start), 20.0) << c.name;
        EXPECT_EQ(h.server.requestsTo("/api/driver/poll").size(), 1u) << c.name;
    }
}

TEST(DriverDrain, BeforeServingNothingIsPolled) {
    ServeHarness h;
    h.makeDriver();
    h.driver->drain();
    h.serve();
    EXPECT_EQ(h.result(), 0);
    EXPECT_TRUE(h.server.requestsTo("/api/driver/poll").empty());
    EXPECT_TRUE(logHas(*h.log, "success", "drained"));
}

TEST(DriverDrain, AStopDuringTheDrainKillsTheJobAtOnce) {
    ServeHarness h;
    h.server.queueJob(gatedJob(1));
    h.serve();
    ASSERT_TRUE(h.book.waitUploads(1, 2, 10)) << dump(*h.log);
    h.driver->drain();
    h.driver->drain();  // a second drain changes nothing
    EXPECT_EQ(h.result(0.2), std::nullopt);
    h.stop();
    EXPECT_EQ(h.result(), 130);
    const auto done = h.book.completions(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].exitCode, -15);
    EXPECT_FALSE(logHas(*h.log, "success", "drained"));
}

}  // namespace
}  // namespace qbr
