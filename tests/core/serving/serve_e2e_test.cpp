// Whole runs of the engine: the runner greets the fake server, sweeps, serves browser jobs through
// the executor simulator (Node.js), and ends the way the server or the host makes it end.

#include "serve_fixture.h"

#include "runtime/runner.h"

#include <algorithm>
#include <cstdlib>

namespace qbr {
namespace {

using testkit::eventually;
using testkit::jobRecord;
using testkit::lastLine;
using testkit::logCount;
using testkit::logHas;
using testkit::FakeReply;
using Endpoint = testkit::JobBook::Endpoint;

// The simulator keeps its task spaces in a state file named by EGO_SIM_STATE, which children
// inherit from the engine's own environment.
class ServeEndToEnd : public ::testing::Test {
protected:
    // The fixture's members are built before SetUp runs, so statePath already holds its value
    // here. The variable has to be set before a test starts a runner, since a child gets the
    // environment as it stands when it is spawned, and it is process-wide, which is why TearDown
    // removes it.
    void SetUp() override { ::setenv("EGO_SIM_STATE", statePath.c_str(), 1); }
    void TearDown() override { ::unsetenv("EGO_SIM_STATE"); }

    // Returned by value, so each test changes its own copy. It sets no job limit and no idle
    // limit: a test that adds neither has to end the run through stop() or a server reply.
    DriverConfig config() const {
        DriverConfig c(server.url(), "tok-abcd1234");
        c.execCommand = std::string(QBR_TESTKIT_DIR) + "/ego-browser-sim nodejs";
        c.pollWait = 1;
        return c;
    }
    // Replaces the whole state file: {"apply-1", "notes"} becomes
    // {"spaces":[{"name":"apply-1"},{"name":"notes"}]}. The stream is a temporary, so the file is
    // flushed and closed before this returns and a runner started next sees all of it.
    void setSpaces(const std::vector<std::string>& names) const {
        nlohmann::json spaces = nlohmann::json::array();
        for (const auto& name : names) spaces.push_back({{"name", name}});
        std::ofstream(statePath) << nlohmann::json{{"spaces", spaces}}.dump();
    }
    std::vector<std::string> spaces() const {
        std::ifstream in(statePath);
        // With exceptions off, a missing, empty or half-written file parses to a discarded value,
        // which is no object, and so reads as no spaces. Tests poll this while other processes may
        // be writing the file, so it must not throw.
        const auto state = nlohmann::json::parse(in, nullptr, false);
        std::vector<std::string> names;
        if (state.is_object() && state.contains("spaces")) {
            for (const auto& space : state["spaces"]) names.push_back(space.value("name", ""));
        }
        return names;
    }
    // Runs the engine on a thread of its own.
    std::future<ExitReason> start(DriverRunner& runner) {
        // The runner is captured by reference and must outlive the future, so tests declare it
        // first. The future's destructor waits for run() to return.
        return std::async(std::launch::async, [&runner] { return runner.run(); });
    }

    // Order matters in these members: the book is built from the server, and statePath from dir.
    testkit::FakeServer server;
    testkit::JobBook book{server};
    testkit::TempDir dir{"qbr-e2e"};
    const std::string statePath = dir / "spaces.json";
    std::shared_ptr<testkit::MemoryLog> log = std::make_shared<testkit::MemoryLog>();
    std::shared_ptr<testkit::RecordingObserver> observer = std::make_shared<testkit::RecordingObserver>();
};

TEST_F(ServeEndToEnd, ServesABrowserJobThroughTheSimulator) {
    DriverConfig c = config();
    // One job is the whole run, so run() returns by itself and can be called on the test's own
    // thread.
    c.serveJobs = 1;
    server.queueJob(jobRecord(11,
                              "await openTaskSpace('apply-11');\n"
                              "for (let i = 1; i <= 20; i++) { print('step', i); await sleep(15); }\n"
                              "printErr('warning on stderr');\n"
                              "write('tail without newline');\n",
                              "apply-11", "apply", "apply-11"));
    DriverRunner runner(c, log, observer, testkit::fastTimings());
    EXPECT_EQ(runner.run(), ExitReason::clean());

    // 22 lines in all: 20 steps, the stderr line among the stdout ones, and a last line that never
    // got its newline. Comparing whole vectors also catches repeats and changes of order.
    std::vector<std::string> expected;
    for (int i = 1; i <= 20; ++i) expected.push_back("step " + std::to_string(i));
    expected.push_back("warning on stderr");
    expected.push_back("tail without newline");
    EXPECT_EQ(book.lines(11), expected);
    const auto done = book.completions(11);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].exitCode, 0);
    EXPECT_EQ(done[0].error, std::nullopt);
    EXPECT_TRUE(logHas(*log, "success", "job 11: finished with exit 0"));
    // A good end leaves the space open for the next job of its lane.
    EXPECT_EQ(spaces(), std::vector<std::string>{"apply-11"});

    // Only the kinds of call are compared. The busy lanes are reported twice, once after the job
    // starts and again after it finishes.
    std::vector<std::string> order;
    for (const auto& call : observer->calls()) order.push_back(call.what);
    EXPECT_EQ(order, (std::vector<std::string>{"connected", "started", "lanes", "finished", "lanes"}));
}

// The message given to fail() arrives as an ordinary output line, and its number as the exit code.
// Unlike job 11, which ended with 0, this job must not leave its space behind.
TEST_F(ServeEndToEnd, AFailingProgramReportsItsCodeAndClosesItsSpace) {
    DriverConfig c = config();
    c.serveJobs = 1;
    server.queueJob(jobRecord(12, "await openTaskSpace('apply-12'); print('trying'); fail(3, 'no luck');", "", "",
                              "apply-12"));
    DriverRunner runner(c, log, observer, testkit::fastTimings());
    EXPECT_EQ(runner.run(), ExitReason::clean());
    EXPECT_EQ(book.lines(12), (std::vector<std::string>{"trying", "no luck"}));
    ASSERT_EQ(book.completions(12).size(), 1u);
    EXPECT_EQ(book.completions(12)[0].exitCode, 3);
    EXPECT_TRUE(logHas(*log, "warn", "job 12: finished with exit 3"));
    EXPECT_TRUE(logHas(*log, "info", "space 'apply-12': close -> exit 0"));
    EXPECT_TRUE(spaces().empty());
}

TEST_F(ServeEndToEnd, StartUpSweepFollowsTheFlags) {
    struct Case {
        bool noSweep;
        bool sweepAll;
        std::vector<std::string> left;
    } cases[] = {
        {false, false, {"notes"}},
        {false, true, {}},
        {true, false, {"apply-1", "notes"}},
    };
    for (const auto& k : cases) {
        // Rewritten for each case, because the sweep of the case before may have closed some of
        // these spaces.
        setSpaces({"apply-1", "notes"});
        DriverConfig c = config();
        c.noSweep = k.noSweep;
        c.sweepAll = k.sweepAll;
        // No job is queued, so the idle limit is what ends each run.
        c.idleExit = 0.2;
        DriverRunner runner(c, log, observer, testkit::fastTimings());
        EXPECT_EQ(runner.run(), ExitReason::clean());
        // The flags print as two digits on a failure: "01" is the sweepAll case, "10" the noSweep
        // one.
        EXPECT_EQ(spaces(), k.left) << k.noSweep << k.sweepAll;
    }
}

// A negative exit code is the number of the signal that ended the program: -15 for SIGTERM, -9 for
// SIGKILL. The second program ignores the first signal, and does so before it prints, so it is
// already deaf to it when its line reaches the server and the cancel goes out.
TEST_F(ServeEndToEnd, ServerCancelEndsTheJob) {
    struct Case {
        std::string program;
        std::int64_t exitCode;
    } cases[] = {
        {"print('started'); await sleep(30000);", -15},
        {"ignoreTerm(); print('started'); await sleep(30000);", -9},
    };
    std::int64_t id = 20;
    for (const auto& k : cases) {
        // The book and the log are shared by both cases, so each takes a fresh id (21, then 22) to
        // keep its completions and log lines apart.
        ++id;
        // Once the program runs, every reply asks to cancel it.
        book.setScript([&](std::int64_t job, Endpoint endpoint, std::size_t) -> std::optional<FakeReply> {
            if (endpoint == Endpoint::lines && !book.lines(job).empty()) {
                return FakeReply::json({{"ok", true}, {"cancel", true}});
            }
            // An absent reply leaves the request to the book's usual handling, so lines and
            // completions are still recorded.
            return std::nullopt;
        });
        DriverConfig c = config();
        c.serveJobs = 1;
        server.queueJob(jobRecord(id, k.program));
        DriverRunner runner(c, log, observer, testkit::fastTimings());
        EXPECT_EQ(runner.run(), ExitReason::clean());
        ASSERT_EQ(book.completions(id).size(), 1u);
        EXPECT_EQ(book.completions(id)[0].exitCode, k.exitCode) << k.program;
        // Later uploads may be answered with the cancel flag too, yet the request is logged once
        // per job.
        EXPECT_EQ(logCount(*log, "warn", "job " + std::to_string(id) + ": cancel requested"), 1u);
        EXPECT_TRUE(logHas(*log, "warn", "job " + std::to_string(id) + ": finished with exit " +
                                             std::to_string(k.exitCode) + " (cancelled)"));
    }
}

TEST_F(ServeEndToEnd, StopDuringAJobClosesItsSpaceBeforeReportingAndEndsStopped) {
    bool spaceGoneAtCompletion = false;
    book.setScript([&](std::int64_t, Endpoint endpoint, std::size_t) -> std::optional<FakeReply> {
        // Looks at the state file at the moment the completion arrives, which is what proves the
        // order; a look after the run could not. The flag is read only once run() has returned.
        if (endpoint == Endpoint::complete) spaceGoneAtCompletion = spaces().empty();
        return std::nullopt;
    });
    server.queueJob(jobRecord(30, "await openTaskSpace('apply-30'); print('working'); await sleep(30000);", "", "",
                              "apply-30"));
    DriverRunner runner(config(), log, observer, testkit::fastTimings());
    auto running = start(runner);
    // The program prints after opening its space, so this line shows that there is a space to
    // close. Without the wait, an empty list at completion would prove nothing.
    ASSERT_TRUE(eventually([&] { return book.lines(30) == std::vector<std::string>{"working"}; }));
    runner.stop();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(running.get(), ExitReason::stopped());
    ASSERT_EQ(book.completions(30).size(), 1u);
    EXPECT_EQ(book.completions(30)[0].exitCode, -15);
    EXPECT_TRUE(spaceGoneAtCompletion);
    EXPECT_TRUE(logHas(*log, "warn", "stopping — killing jobs and closing their tabs"));
    EXPECT_TRUE(logHas(*log, "warn", "job 30: finished with exit -15 (cancelled)"));
}

TEST_F(ServeEndToEnd, RevokedTokenWhileServingEndsTheRunAsRevoked) {
    server.queueJob(jobRecord(40, "print('working'); await sleep(30000);"));
    DriverRunner runner(config(), log, observer, testkit::fastTimings());
    auto running = start(runner);
    ASSERT_TRUE(eventually([&] { return book.lines(40) == std::vector<std::string>{"working"}; }));
    // Changed only once the job's output has arrived, so the refusal meets the engine with a job
    // still running. The engine must kill that job and report it before it ends, hence the
    // completion with -15 below.
    server.setReply("GET", "/api/driver/poll", FakeReply::text(401, "revoked"));
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(running.get(),
              ExitReason::tokenRevoked("driver token revoked — issue a new one in the UI (Browser driver card)"));
    ASSERT_EQ(book.completions(40).size(), 1u);
    EXPECT_EQ(book.completions(40)[0].exitCode, -15);
    EXPECT_EQ(lastLine(*log), "driver token revoked — issue a new one in the UI (Browser driver card)");
}

TEST_F(ServeEndToEnd, OutOfDateWhileServingEndsTheRunAsOutOfDate) {
    // Set before the run, so the greeting succeeds and polling is what meets the refusal.
    server.setReply("GET", "/api/driver/poll", FakeReply::text(426, "too old"));
    DriverRunner runner(config(), log, observer, testkit::fastTimings());
    EXPECT_EQ(runner.run(), ExitReason::outOfDate(DriverConstants::outOfDateHint));
}

TEST_F(ServeEndToEnd, TheReaperClosesAJobsSpaceOnceIdle) {
    DriverConfig c = config();
    // Short figures, so that the reaper acts well within the 10 seconds eventually() allows.
    c.idleClose = 0.3;
    c.reapInterval = 0.1;
    server.queueJob(jobRecord(50, "await openTaskSpace('apply-50'); print('done');", "", "", "apply-50"));
    setSpaces({"co-id-stranger"});
    // With the start-up sweep off, closing apply-50 can only be put down to the reaper, and the
    // stranger's space shows that it leaves others alone.
    c.noSweep = true;
    DriverRunner runner(c, log, observer, testkit::fastTimings());
    auto running = start(runner);
    ASSERT_TRUE(book.waitCompletion(50, 20));
    // Waiting for the completion first matters: before the job opens its space, the list already
    // equals this one.
    EXPECT_TRUE(eventually([&] { return spaces() == std::vector<std::string>{"co-id-stranger"}; }));
    EXPECT_TRUE(eventually([&] { return logHas(*log, "info", "idle reaper closed 1 space(s): apply-50"); }));
    runner.stop();
    EXPECT_EQ(running.get(), ExitReason::stopped());
}

TEST_F(ServeEndToEnd, StopBeforeServingReturnsStoppedWithoutPolling) {
    DriverRunner runner(config(), log, observer, testkit::fastTimings());
    // The stop has to be remembered by the runner. Since run() is called on this thread with no
    // limit set, a forgotten stop would leave the test serving with nobody to end it.
    runner.stop();
    EXPECT_EQ(runner.run(), ExitReason::stopped());
    EXPECT_TRUE(server.requestsTo("/api/driver/poll").empty());
}

}  // namespace
}  // namespace qbr
