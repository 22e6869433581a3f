// The serve loop: construction from the greeting's settings, the sweep and the reaper, and serving
// against the fake server with the stand-in executor.

#include "serving/serve_fixture.h"

#include "runtime/worker.h"

#include <algorithm>
#include <set>

namespace qbr {
namespace {

using namespace testkit;  // the serving fixture and the fakes

// JSON numbers and booleans convert directly, while text counts only if all of it is a number:
// "1.5e2" gives 150, but a space at either end, a trailing letter or a second sign gives nothing.
TEST(DriverNumber, ReadsNumbersAndWholeNumericText) {
    struct Case {
        nlohmann::json value;
        std::optional<double> expected;
    } cases[] = {
        {5, 5.0},
        {2.5, 2.5},
        {true, 1.0},
        {false, 0.0},
        {"30", 30.0},
        {"1.5e2", 150.0},
        {"+4", 4.0},
        {"-4.5", -4.5},
        {" 30", std::nullopt},
        {"30 ", std::nullopt},
        {"", std::nullopt},
        {"3x", std::nullopt},
        {"+-3", std::nullopt},
        {nullptr, std::nullopt},
        {nlohmann::json::array({1}), std::nullopt},
        {nlohmann::json::object(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ServerSettings::number(&c.value), c.expected) << c.value.dump();
    // A null pointer, unlike the JSON null in the table, means there is no value to look at; both
    // give nothing.
    EXPECT_EQ(ServerSettings::number(nullptr), std::nullopt);
}

TEST(DriverConstruction, DerivesItsSettingsFromTheGreeting) {
    ServeHarness h;
    struct Case {
        nlohmann::json settings;
        // The limit passed in, followed by the one the driver keeps. Values are clamped to the
        // range 1 to 4: 9 becomes 4, 0 and -2 become 1, and 2 and 3 stay as they are.
        std::int64_t maxJobs;
        std::int64_t clampedJobs;
        // A setting that is missing or not numeric, such as "soon", falls back to 900 seconds,
        // while the text "60" is read as a number.
        double idleClose;
        double reapInterval;
        // A valid pattern from the server replaces the built-in one entirely. A missing, empty or
        // malformed one leaves the built-in pattern in force.
        std::string pattern;
    } cases[] = {
        {nlohmann::json::object(), 3, 3, 900, 120, "^(u\\d+-|replay-|apply-|audit-|agent-|co-sweep-|co-id-)"},
        {{{"idle_close_seconds", "60"}, {"reap_interval_seconds", 5}}, 9, 4, 60, 5,
         "^(u\\d+-|replay-|apply-|audit-|agent-|co-sweep-|co-id-)"},
        {{{"space_pattern", "^mine-"}}, 0, 1, 900, 120, "^mine-"},
        {{{"space_pattern", "(unclosed"}}, -2, 1, 900, 120, "^(u\\d+-|replay-|apply-|audit-|agent-|co-sweep-|co-id-)"},
        {{{"space_pattern", ""}, {"idle_close_seconds", "soon"}}, 2, 2, 900, 120,
         "^(u\\d+-|replay-|apply-|audit-|agent-|co-sweep-|co-id-)"},
    };
    for (const auto& c : cases) {
        auto driver = h.makeDriver(c.settings, c.maxJobs);
        EXPECT_EQ(driver->maxJobs(), c.clampedJobs) << c.settings.dump();
        EXPECT_EQ(driver->idleClose(), c.idleClose) << c.settings.dump();
        EXPECT_EQ(driver->reapInterval(), c.reapInterval) << c.settings.dump();
        EXPECT_EQ(driver->spacePattern(), c.pattern) << c.settings.dump();
        EXPECT_EQ(driver->llmBase(), DriverConstants::llmDefaultBase);
    }
}

TEST(DriverConstruction, CapsEveryRequestOnceStopping) {
    Timings timings = testkit::fastTimings();
    timings.stoppingTimeoutCap = 0.3;
    ServeHarness h(timings);
    auto driver = h.makeDriver();
    // The fake never answers this completion; without the cap its 45-second timeout would apply.
    h.server.setReply("POST", "/api/driver/jobs/1/complete", testkit::heldReply("never"));
    // Set before the request starts and without a serve loop, so the cap of 0.3 seconds has to
    // come from the flag alone.
    driver->stopping().set();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(h.api->complete(1, 0, std::nullopt), ServerError);
    // The bound is loose enough for a slow machine, yet well under the 45 seconds an uncapped
    // request would take.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20.0);
    h.server.release("never");
}

class DriverSpaces : public ::testing::Test {
protected:
    // Must stay above the driver: members are initialised in the order they are declared, and the
    // driver is made by calling this harness.
    ServeHarness h;
    std::shared_ptr<Driver> driver = h.makeDriver();
};

TEST_F(DriverSpaces, SweepClosesOnlyMatchingNames) {
    h.executor.setSpaces({"apply-1", "notes", "u12-cv", "U12-cv", "co-id-7"});
    // Matching is case-sensitive, so U12-cv stays open, and the names come back in the order of
    // the listing.
    EXPECT_EQ(driver->sweepSpaces(false), (std::vector<std::string>{"apply-1", "u12-cv", "co-id-7"}));
    EXPECT_EQ(h.executor.closed(), (std::vector<std::string>{"apply-1", "u12-cv", "co-id-7"}));
    EXPECT_TRUE(logHas(*h.log, "info", "closed 3 leftover task space(s): apply-1, u12-cv, co-id-7"));
}

TEST_F(DriverSpaces, SweepOfEverythingClosesEveryName) {
    h.executor.setSpaces({"apply-1", "notes"});
    // With true the pattern is not applied, so notes is closed as well.
    EXPECT_EQ(driver->sweepSpaces(true), (std::vector<std::string>{"apply-1", "notes"}));
}

TEST_F(DriverSpaces, SweepOfNothingLogsNothing) {
    h.executor.setSpaces({"notes"});
    EXPECT_TRUE(driver->sweepSpaces(false).empty());
    EXPECT_EQ(logCount(*h.log, "info", "leftover"), 0u);
}

TEST_F(DriverSpaces, ServerPatternReplacesTheDefault) {
    // The pattern may match anywhere in a name, as "ine" does inside mine-2. A pattern meant for
    // the start of a name has to bring its own anchor.
    auto mine = h.makeDriver({{"space_pattern", "ine"}});
    h.executor.setSpaces({"apply-1", "mine-2"});
    EXPECT_EQ(mine->sweepSpaces(false), (std::vector<std::string>{"mine-2"}));
}

TEST_F(DriverSpaces, BrokenServerPatternFallsBackToTheDefault) {
    auto broken = h.makeDriver({{"space_pattern", "[unclosed"}});
    // The second space is named exactly like the broken pattern, so falling back to a plain text
    // comparison would close the wrong one.
    h.executor.setSpaces({"apply-1", "[unclosed"});
    EXPECT_EQ(broken->sweepSpaces(false), (std::vector<std::string>{"apply-1"}));
}

TEST_F(DriverSpaces, NeverClosesASpaceARunningJobOwns) {
    h.executor.setSpaces({"apply-1", "apply-2"});
    h.server.queueJob(jobRecord(5, "sleep 30", "", "", "apply-1"));
    h.serve();
    // A space is owned only once its job has been taken, so sweeping before this point could close
    // apply-1.
    ASSERT_TRUE(eventually([&] { return driver->ownedSpaces().count("apply-1") > 0; }));
    // Ownership outranks even a sweep of everything.
    EXPECT_EQ(driver->sweepSpaces(true), (std::vector<std::string>{"apply-2"}));
    h.executor.setSpaces({"apply-1"});
    driver->touchSpace("apply-1");
    EXPECT_TRUE(driver->reapIdle().empty());
}

TEST_F(DriverSpaces, ReaperClosesOnlyIdleSpacesThisRunTouched) {
    auto idle = h.makeDriver({{"idle_close_seconds", 0.2}});
    h.executor.setSpaces({"apply-old", "apply-fresh", "apply-stranger", "notes"});
    // With a limit of 0.2 seconds, the pause of 300 ms makes both touched spaces overdue, but
    // notes does not match the pattern. Of the others, apply-fresh is touched too late to be idle
    // and apply-stranger matches but was not touched by this run.
    idle->touchSpace("apply-old");
    idle->touchSpace("notes");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    idle->touchSpace("apply-fresh");
    EXPECT_EQ(idle->reapIdle(), (std::vector<std::string>{"apply-old"}));
    EXPECT_TRUE(logHas(*h.log, "info", "idle reaper closed 1 space(s): apply-old"));
    // A space closed once is not reaped again when it shows up idle in a later listing, until it
    // has been idle again for the whole time.
    h.executor.setSpaces({"apply-old", "apply-fresh"});
    EXPECT_TRUE(idle->reapIdle().empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Both are past the limit again, apply-old without a new touch, so its clock was started
    // afresh rather than dropped when it was closed.
    EXPECT_EQ(idle->reapIdle(), (std::vector<std::string>{"apply-old", "apply-fresh"}));
}

TEST_F(DriverSpaces, ReaperPassBeforeAnyJobTouchedASpaceListsNothing) {
    auto idle = h.makeDriver({{"idle_close_seconds", 0}});
    h.executor.setSpaces({"apply-old"});
    EXPECT_TRUE(idle->reapIdle().empty());
    // With nothing touched there is nothing to reap, so the pass ends without asking the executor
    // for a listing.
    EXPECT_EQ(h.executor.listings(), 0u);
    idle->touchSpace("apply-old");
    // Lets the clock move past the moment of the touch, since even with a limit of 0 the space has
    // to have been idle for some time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(idle->reapIdle(), (std::vector<std::string>{"apply-old"}));
    EXPECT_EQ(h.executor.listings(), 1u);
}

TEST_F(DriverSpaces, ReaperThreadRunsEveryInterval) {
    auto reaping = h.makeDriver({{"idle_close_seconds", 0}, {"reap_interval_seconds", 0.05}});
    // The harness serves the driver it holds here, so this has to be the one with the short
    // interval.
    h.driver = reaping;
    h.executor.setSpaces({"apply-9"});
    // No job runs in this test, so the touch has to be made by hand for the reaper to consider the
    // space.
    reaping->touchSpace("apply-9");
    h.serve();
    // Serving has not been stopped at this point, so the closing cannot come from the sweep at
    // shutdown.
    EXPECT_TRUE(eventually([&] { return h.executor.closed() == std::vector<std::string>{"apply-9"}; }));
}

TEST_F(DriverSpaces, FailedListingClosesNothing) {
    std::ofstream(h.executor.file("list-exit")) << "3";
    h.executor.setSpaces({"apply-1"});
    EXPECT_TRUE(driver->sweepSpaces(true).empty());
    EXPECT_TRUE(h.executor.closed().empty());
}

TEST(DriverServe, RefusesAJobWhoseLaneIsBusy) {
    ServeHarness h;
    h.server.queueJob(jobRecord(1, "sleep 30", "apply-3"));
    // Shares the lane of job 1, which sleeps far longer than the test lasts, so the lane is still
    // taken when this job arrives.
    h.server.queueJob(jobRecord(2, "echo never", "apply-3"));
    h.serve();
    ASSERT_TRUE(eventually([&] { return logHas(*h.log, "warn", "job 2: lane 'apply-3' already busy here — refusing"); }))
        << dump(*h.log);
    // The refused job is neither acknowledged nor completed.
    EXPECT_EQ(h.book.requestCount(2, testkit::JobBook::Endpoint::lines), 0u);
    h.stop();
    EXPECT_EQ(h.result(), 130);
    // Checked only after the serve loop has ended, when a late completion can no longer arrive.
    EXPECT_TRUE(h.book.completions(2).empty());
}

TEST(DriverServe, EndsCleanlyOnceTheBudgetIsServed) {
    ServeHarness h;
    h.server.queueJob(jobRecord(1, "echo one"));
    h.serve(1);
    EXPECT_EQ(h.result(), 0);
    EXPECT_EQ(h.driver->served(), 1);
    // Reaching the budget sets the same flag as a stop does, but the run ends with 0 instead of
    // 130.
    EXPECT_TRUE(h.driver->stopping().isSet());
    // No waiting time is needed, because the loop ends only after the job's completion has been
    // sent.
    ASSERT_TRUE(h.book.waitCompletion(1, 0));
    EXPECT_EQ(h.book.lines(1), std::vector<std::string>{"one"});
}

TEST(DriverServe, TakesNoJobBeyondTheBudgetAndEndsWithItsLastJob) {
    // A poll sent while the job runs would be held for ten minutes, and would take job 2.
    Timings timings = fastTimings();
    timings.busyPollWait = 600;
    ServeHarness h(timings);
    h.makeDriver({}, 2, 600);
    h.server.queueJob(jobRecord(1, "sleep 0.3; echo one"));
    h.server.queueJob(jobRecord(2, "echo two"));
    h.serve(1);
    EXPECT_EQ(h.result(), 0);
    EXPECT_EQ(h.driver->served(), 1);
    ASSERT_TRUE(h.book.waitCompletion(1, 0));
    // The one poll that brought job 1 used up the budget, so the loop then waits for the worker
    // instead of asking for more.
    EXPECT_EQ(h.server.requestsTo("/api/driver/poll").size(), 1u);
    EXPECT_EQ(h.book.requestCount(2, testkit::JobBook::Endpoint::lines), 0u);
}

TEST(DriverServe, IdleLimitEndsServingWithoutJobs) {
    ServeHarness h;
    h.serve(std::nullopt, 0.3);
    // Running out of idle time is a normal end, so the code is 0 and not the 130 of a stop.
    EXPECT_EQ(h.result(), 0);
    EXPECT_FALSE(h.server.requestsTo("/api/driver/poll").empty());
}

TEST(DriverServe, IdleLimitOfZeroMeansNoLimit) {
    ServeHarness h;
    h.serve(std::nullopt, 0.0);
    // It keeps polling with the full wait and serves what comes.
    ASSERT_TRUE(h.server.waitForRequest("/api/driver/poll", 5));
    EXPECT_EQ(h.server.requestsTo("/api/driver/poll").front().queryValue("wait"), "1");
    h.server.queueJob(jobRecord(4, "echo late"));
    EXPECT_TRUE(h.book.waitCompletion(4, 10));
    // An empty result means the loop is still running half a second later, so finishing a job does
    // not end it either.
    EXPECT_EQ(h.result(0.5), std::nullopt);
    h.stop();
    EXPECT_EQ(h.result(), 130);
}

TEST(DriverServe, PollsWithTheBusyLanesAndAShortWaitWhileJobsRun) {
    ServeHarness h;
    // Three slots leave one free while both jobs run; with two, the loop would stop polling and
    // the third request would not come.
    h.makeDriver({}, 3, 20.0);
    h.server.queueJob(jobRecord(1, "sleep 30", "b-lane"));
    h.server.queueJob(jobRecord(2, "sleep 30", "a lane"));
    h.serve();
    // The first two polls each bring back one job, so the third is the first to be sent with both
    // lanes busy.
    const auto poll = h.server.waitForRequest("/api/driver/poll", 10, 3);
    ASSERT_TRUE(poll);
    EXPECT_EQ(h.server.requestsTo("/api/driver/poll").front().target, "/api/driver/poll?wait=20");
    // The lanes are sorted, not listed in the order they were taken, then joined by a comma and
    // percent-encoded: the space becomes %20 and the comma %2C. The wait drops from 20 seconds to
    // 1 while jobs run.
    EXPECT_EQ(poll->target, "/api/driver/poll?wait=1&busy=a%20lane%2Cb-lane");
    h.stop();
    EXPECT_EQ(h.result(), 130);
}

TEST(DriverServe, DoesNotPollWhileEverySlotIsBusy) {
    ServeHarness h;
    h.makeDriver({}, 1);
    h.server.queueJob(jobRecord(1, "sleep 0.6"));
    h.server.queueJob(jobRecord(2, "echo second"));
    h.serve();
    // The first upload shows that job 1 holds the only slot, so the count taken next should not
    // grow until it ends.
    ASSERT_TRUE(h.book.waitUploads(1, 1, 10));
    const std::size_t pollsWhileRunning = h.server.requestsTo("/api/driver/poll").size();
    // Half of the job's 0.6 seconds, so that the slot is still taken when the polls are counted
    // again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(h.server.requestsTo("/api/driver/poll").size(), pollsWhileRunning);
    // Once the slot frees up, the next job is leased.
    EXPECT_TRUE(h.book.waitCompletion(2, 10));
    h.stop();
    EXPECT_EQ(h.result(), 130);
}

TEST(DriverServe, LLMJobsTakeNoBrowserSlot) {
    ServeHarness h;
    h.makeDriver({}, 1);
    // The LLM job hangs in its acknowledgement, so it stays a running worker.
    h.server.enqueueReply("POST", "/api/driver/jobs/1/lines", testkit::heldReply("llm"));
    h.server.queueJob(jobRecord(1, "{}", "", "llm"));
    h.server.queueJob(jobRecord(2, "echo browser"));
    h.serve();
    // Job 1 is still held in its request here. If it counted against the single slot, the loop
    // would not poll again and job 2 would not be leased.
    EXPECT_TRUE(h.book.waitCompletion(2, 10)) << dump(*h.log);
    h.server.release("llm");
    h.stop();
    EXPECT_EQ(h.result(), 130);
}

TEST(DriverServe, IgnoresAJobWithoutAUsableId) {
    ServeHarness h;
    h.server.queueJob({{"job_id", "x"}, {"payload", "echo"}});
    h.server.queueJob(nlohmann::json::object());
    h.server.queueJob(jobRecord(3, "echo fine"));
    h.serve(1);
    EXPECT_EQ(h.result(), 0);
    // Exactly one warning is expected, although two of the queued records lack an id.
    EXPECT_EQ(logCount(*h.log, "warn", "poll returned a job without a usable job_id — ignoring it"), 1u);
}

TEST(DriverServe, RetriesAFailingPollWithGrowingPauses) {
    ServeHarness h;
    for (int i = 0; i < 5; ++i) h.server.enqueueReply("GET", "/api/driver/poll", FakeReply::text(503, "down"));
    h.serve();
    ASSERT_TRUE(eventually([&] { return logCount(*h.log, "warn", "poll failed (") >= 5; })) << dump(*h.log);
    h.stop();
    EXPECT_EQ(h.result(), 130);
    std::vector<double> pauses;
    for (const auto& call : h.observer->calls()) {
        if (call.what != "retrying") continue;
        pauses.push_back(call.seconds);
        EXPECT_EQ(call.message, "poll failed (GET /api/driver/poll?wait=1 -> 503: down)");
    }
    // An assertion that ends the test, because the next line reads five elements and would run
    // past the end of a shorter list.
    ASSERT_GE(pauses.size(), 5u);
    // The pause doubles from 0.02 to 0.08; the next step would be 0.16 and is held at the maximum
    // of 0.1.
    EXPECT_EQ(std::vector<double>(pauses.begin(), pauses.begin() + 5), (std::vector<double>{0.02, 0.04, 0.08, 0.1, 0.1}));
    // The log rounds the pause to whole seconds, so 0.02 reads as 0s, while the observer receives
    // the exact value.
    EXPECT_TRUE(logHas(*h.log, "warn", "poll failed (GET /api/driver/poll?wait=1 -> 503: down); retrying in 0s"));
}

TEST(DriverServe, AGatewayFailureAfterAHeldPollIsACutNotAnOutage) {
    const std::string page = "<html>\r\n<head><title>504 Gateway Time-out</title></head>\r\n<body></body>\r\n</html>\r\n";
    struct Case {
        const char* what;
        FakeReply reply;
        // True only when both signs are present: a gateway status, 502 or 504, and a reply that
        // came after the poll had been held for a while. A 504 at once or a 503 after 2.1 seconds
        // is an ordinary failure.
        bool cut;
    } cases[] = {
        {"504 after holding", [&] { auto r = FakeReply::text(504, page); r.delay = 2.1; return r; }(), true},
        {"502 after holding", [&] { auto r = FakeReply::text(502, "bad gateway"); r.delay = 2.1; return r; }(), true},
        {"504 at once", FakeReply::text(504, page), false},
        {"503 after holding", [&] { auto r = FakeReply::text(503, "down"); r.delay = 2.1; return r; }(), false},
    };
    for (const auto& c : cases) {
        ServeHarness h;
        // Two failures in a row, so that the third poll shows whether the driver has shortened its
        // wait.
        for (int i = 0; i < 2; ++i) h.server.enqueueReply("GET", "/api/driver/poll", c.reply);
        h.makeDriver(nlohmann::json::object(), 2, 10.0);
        h.serve();
        ASSERT_TRUE(h.server.waitForRequest("/api/driver/poll", 20, 3)) << c.what << "\n" << dump(*h.log);
        h.stop();
        EXPECT_EQ(h.result(), 130);
        const auto polls = h.server.requestsTo("/api/driver/poll");
        std::size_t retries = 0;
        for (const auto& call : h.observer->calls()) retries += call.what == "retrying";
        if (c.cut) {
            EXPECT_EQ(logCount(*h.log, "", "poll failed"), 0u) << c.what << "\n" << dump(*h.log);
            EXPECT_EQ(retries, 0u) << c.what;
            // Reported once for the two cuts. The new wait of 1 second lies below the roughly 2
            // seconds after which the proxy gave up.
            EXPECT_EQ(logCount(*h.log, "info", "a proxy ends held polls after about 2 s — waiting 1 s per poll"), 1u)
                << c.what << "\n" << dump(*h.log);
            // The polls after the second cut end before the proxy would cut them.
            EXPECT_EQ(polls[2].queryValue("wait"), "1") << c.what;
        } else {
            // The text stops at 50 so that the same check fits both the 503 and the 504 case.
            EXPECT_EQ(logCount(*h.log, "warn", "poll failed (GET /api/driver/poll?wait=10 -> 50"), 2u)
                << c.what << "\n" << dump(*h.log);
            EXPECT_EQ(retries, 2u) << c.what;
            EXPECT_FALSE(logHas(*h.log, "", "a proxy ends held polls")) << c.what;
            EXPECT_EQ(polls[2].queryValue("wait"), "10") << c.what;
            // A proxy's error page is quoted by its title.
            if (c.reply.status == 504) {
                EXPECT_TRUE(logHas(*h.log, "warn", "poll failed (GET /api/driver/poll?wait=10 -> 504: 504 Gateway Time-out); retrying in 0s"))
                    << dump(*h.log);
            }
        }
    }
}

TEST(DriverServe, TheFirstGoodPollAfterFailuresReportsTheRecoveryOnce) {
    ServeHarness h;
    for (int i = 0; i < 2; ++i) h.server.enqueueReply("GET", "/api/driver/poll", FakeReply::text(503, "down"));
    h.serve();
    // Keeps only the two kinds of report under test, in the order in which they arrived.
    const auto what = [&] {
        std::vector<std::string> seen;
        for (const auto& call : h.observer->calls()) {
            if (call.what == "retrying" || call.what == "recovered") seen.push_back(call.what);
        }
        return seen;
    };
    // Two failures, then polls that succeed: one report, after the retries, however many polls follow.
    ASSERT_TRUE(eventually([&] { return what().size() >= 3; })) << dump(*h.log);
    // By the fifth request two good polls have followed the two failures, so a second recovery
    // report would have had its chance to appear.
    ASSERT_TRUE(h.server.waitForRequest("/api/driver/poll", 10, 5));
    h.stop();
    EXPECT_EQ(what(), (std::vector<std::string>{"retrying", "retrying", "recovered"}));
}

TEST(DriverServe, RevokedTokenWhilePollingKillsRunningJobsAndEndsWithThree) {
    ServeHarness h;
    // The shell writes its own process id, and exec lets sleep take over that same process, so the
    // file names the very process that has to be killed.
    h.server.queueJob(jobRecord(1, "echo $$ > \"$QBR_FAKE_DIR/pid\"; exec sleep 30"));
    h.serve();
    ASSERT_TRUE(eventually([&] { return FakeExecutor::exists(h.executor.file("pid")); }));
    // Applies to polls that arrive from now on; the one already being held has to be cut short
    // separately.
    h.server.setReply("GET", "/api/driver/poll", FakeReply::text(401, "revoked"));
    h.api->cancelPoll();  // the poll in flight would otherwise hold for its wait
    EXPECT_EQ(h.result(), 3);
    const pid_t pid = std::stoi(FakeExecutor::readLines(h.executor.file("pid")).at(0));
    EXPECT_TRUE(testkit::processGone(pid));
    const auto done = h.book.completions(1);
    ASSERT_EQ(done.size(), 1u);
    // Minus fifteen is the child's end by SIGTERM, so the job was killed and its completion still
    // reached the server.
    EXPECT_EQ(done[0].exitCode, -15);
    // A job without a lane of its own is reported as busy under a name made from its id, here
    // job-1.
    EXPECT_TRUE(logHas(*h.log, "error", "GET /api/driver/poll?wait=1&busy=job-1 -> 401: revoked"));
    EXPECT_TRUE(logHas(*h.log, "warn", "job 1: finished with exit -15 (cancelled)"));
    EXPECT_EQ(lastLine(*h.log), "driver token revoked — issue a new one in the UI (Browser driver card)");
}

TEST(DriverServe, OutOfDateWhilePollingEndsWithSix) {
    ServeHarness h;
    // Unlike a 503, this status ends serving with its own exit code instead of leading to a retry.
    h.server.setReply("GET", "/api/driver/poll", FakeReply::text(426, "upgrade"));
    h.serve();
    EXPECT_EQ(h.result(), 6);
    EXPECT_TRUE(logHas(*h.log, "error", "GET /api/driver/poll?wait=1 -> 426: upgrade"));
    EXPECT_EQ(lastLine(*h.log), DriverConstants::outOfDateHint);
}

TEST(DriverServe, StopEndsALongPollAtOnce) {
    ServeHarness h;
    h.makeDriver({}, 2, 25.0);
    h.serve();
    ASSERT_TRUE(h.server.waitForRequest("/api/driver/poll", 5));
    const auto start = std::chrono::steady_clock::now();
    h.stop();
    EXPECT_EQ(h.result(), 130);
    // The poll would be held for 25 seconds, so ending within 20 shows that the stop broke it off.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20.0);
}

TEST(DriverServe, StoppedBeforeServingShutsDownWithoutPolling) {
    ServeHarness h;
    h.makeDriver();
    // Set directly on the driver before the loop starts, so the loop has to look at the flag ahead
    // of its first poll.
    h.driver->stopping().set();
    h.serve();
    EXPECT_EQ(h.result(), 130);
    EXPECT_TRUE(h.server.requestsTo("/api/driver/poll").empty());
}

TEST(DriverServe, ReportsToTheObserverOnTheSpecifiedThreads) {
    ServeHarness h;
    // The job fails on purpose: its code 2 goes to the observer, while the run itself still ends
    // with 0.
    h.server.queueJob(jobRecord(7, "exit 2", "apply-7"));
    h.serve(1);
    EXPECT_EQ(h.result(), 0);
    const auto calls = h.observer->calls();
    // Ends the test on any other count, since the checks below index into the list. The order is
    // fixed: a start is followed by the lanes with the new one in it, an end by the lanes without
    // it.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].what, "started");
    EXPECT_EQ(calls[0].id, 7);
    EXPECT_EQ(calls[0].lane, "apply-7");
    EXPECT_EQ(calls[1].what, "lanes");
    EXPECT_EQ(calls[1].lanes, std::vector<std::string>{"apply-7"});
    EXPECT_EQ(calls[2].what, "finished");
    EXPECT_EQ(calls[2].exitCode, 2);
    EXPECT_EQ(calls[3].what, "lanes");
    EXPECT_TRUE(calls[3].lanes.empty());
    // Starts on the serve loop's thread, ends on the worker's.
    EXPECT_EQ(calls[0].thread, calls[1].thread);
    EXPECT_EQ(calls[2].thread, calls[3].thread);
    EXPECT_NE(calls[0].thread, calls[2].thread);
}

TEST(DriverServe, ObserverThatIsGoneIsNotCalled) {
    ServeHarness h;
    h.makeDriver();
    {
        auto shortLived = std::make_shared<RecordingObserver>();
        // Leaving the block drops the test's own reference, so the observer is gone before the
        // first job unless the driver keeps it alive.
        h.driver->setObserver(shortLived);
    }
    h.server.queueJob(jobRecord(1, "true"));
    h.serve(1);
    EXPECT_EQ(h.result(), 0);
}

TEST(DriverServe, ShutdownSweepsLeftoverSpaces) {
    ServeHarness h;
    h.executor.setSpaces({"apply-left", "notes"});
    h.serve();
    // Makes sure that serving is under way, so the stop is one that interrupts a running loop.
    ASSERT_TRUE(h.server.waitForRequest("/api/driver/poll", 5));
    h.stop();
    EXPECT_EQ(h.result(), 130);
    // The sweep at shutdown follows the pattern, which is why notes stays open.
    EXPECT_EQ(h.executor.closed(), std::vector<std::string>{"apply-left"});
}

}  // namespace
}  // namespace qbr
