// Waits on a child end when the child does, not at the next of a series of looks: each case gives
// its fallback step a length no test run would live through, so a wait that looked instead of
// sleeping on the child would not come back at all.

#include "serving/serve_fixture.h"

#include "browser/browser.h"
#include "browser/spawn.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>

namespace qbr {
namespace {

using testkit::dump;
using testkit::ServeHarness;
using testkit::FakeReply;
using Endpoint = testkit::JobBook::Endpoint;

constexpr double never = 1e6;  // seconds: a step or a deadline nothing here waits out

// Runs body on a thread and reports whether it came back before the watchdog gave up on it.
template <class Body>
bool comesBack(Body body) {
    auto running = std::async(std::launch::async, std::move(body));
    const bool back = running.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!back) {
        ADD_FAILURE() << "the wait did not end when the child did";
        std::quick_exit(1);  // the thread would hold the test binary for ever
    }
    running.get();
    return back;
}

std::shared_ptr<ChildProcess> shell(const std::string& script) {
    return Spawn::launch("/bin/sh", {"sh", "-c", script}, {{"PATH", "/usr/bin:/bin"}}, true);
}

TEST(ChildExit, AWaitEndsWhenTheChildEnds) {
    struct Case { const char* script; int status; } cases[] = {
        {"exit 3", 3},
        {"sleep 0.05; exit 0", 0},
        {"kill -TERM $$", -15},
    };
    for (const auto& c : cases) {
        auto child = shell(c.script);
        EXPECT_TRUE(comesBack([&] { EXPECT_TRUE(child->waitExit(never, never)) << c.script; }));
        EXPECT_EQ(child->poll(), c.status) << c.script;
    }
}

TEST(ChildExit, AWaitForAChildThatRunsOnEndsAtItsDeadline) {
    auto child = shell("sleep 30");
    EXPECT_FALSE(child->waitExit(0.05, never));
    EXPECT_FALSE(child->poll());
    child->signalGroup(SIGKILL);
    EXPECT_TRUE(child->waitExit(never, never));
    EXPECT_EQ(child->poll(), -9);
}

TEST(ChildExit, TheKillGraceEndsWhenTheGroupDies) {
    Timings timings;
    timings.killGraceSteps = 1;
    timings.killGraceStep = never;
    auto child = shell("sleep 30");
    EXPECT_TRUE(comesBack([&] { EXPECT_EQ(child->terminateGroup(timings), -15); }));
}

TEST(ChildExit, AMaintenanceScriptIsDoneWhenItsExecutorExits) {
    Timings timings;
    timings.maintenancePoll = never;
    auto log = std::make_shared<testkit::MemoryLog>();
    Browser browser("/bin/sh", {"sh", "-c", "cat >/dev/null; echo closed"}, {{"PATH", "/usr/bin:/bin"}}, never, log,
                    timings);
    EXPECT_TRUE(comesBack([&] {
        const Browser::Result result = browser.run("cliLog('closed')\n");
        EXPECT_EQ(result.code, 0);
        EXPECT_EQ(result.lines, (std::vector<std::string>{"closed"}));
    }));
}

// A cancel's kill grace, and the beat that ends with the executor, last until the executor is gone,
// not until the next look at it: the looks are set so far apart that waiting for one would not end.
Timings looksNeverCome() {
    Timings timings = testkit::fastTimings();
    timings.killGraceSteps = 1;
    timings.killGraceStep = never;
    timings.exitPoll = never;
    return timings;
}

TEST(ChildExit, ACancelledJobEndsWhenItsExecutorDies) {
    ServeHarness h(looksNeverCome());
    h.book.setScript([&h](std::int64_t job, Endpoint endpoint, std::size_t) -> std::optional<FakeReply> {
        if (endpoint == Endpoint::lines && !h.book.lines(job).empty()) {
            return FakeReply::json({{"ok", true}, {"cancel", true}});
        }
        return std::nullopt;
    });
    const auto done = testkit::runJob(h, testkit::jobRecord(1, "echo started; exec sleep 30"), 60);
    ASSERT_TRUE(done) << dump(*h.log);
    EXPECT_EQ(done->exitCode, -15);
    EXPECT_TRUE(testkit::logHas(*h.log, "warn", "job 1: finished with exit -15 (cancelled)")) << dump(*h.log);
}

TEST(ChildExit, AStopEndsWhenTheJobsExecutorsDie) {
    ServeHarness h(looksNeverCome());
    h.server.queueJob(testkit::jobRecord(1, "echo started; exec sleep 30"));
    h.makeDriver();
    h.serve();
    ASSERT_TRUE(testkit::eventually([&] { return h.book.lines(1).size() == 1; })) << dump(*h.log);
    h.stop();
    ASSERT_EQ(h.result(60), 130) << dump(*h.log);
    const auto done = h.book.completions(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].exitCode, -15);
}

}  // namespace
}  // namespace qbr
