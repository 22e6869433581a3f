// Executors that misbehave: each case runs one faulty job and then an ordinary one on the same
// serve loop, and checks that the engine kept serving, lost no line, reported each job exactly
// once, left no process behind and said what happened.

#include "serve_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <fstream>

namespace qbr {
namespace {

using testkit::dump;
using testkit::eventually;
using testkit::FakeExecutor;
using testkit::jobRecord;
using testkit::logHas;
using testkit::processGone;
using testkit::serveTwo;
using testkit::ServeHarness;

// The process ids a job's script wrote, one a line, to $QBR_FAKE_DIR/pids.
std::vector<pid_t> pidsLeft(const ServeHarness& h) {
    std::vector<pid_t> pids;
    for (const auto& line : FakeExecutor::readLines(h.executor.file("pids"))) pids.push_back(std::stoi(line));
    return pids;
}

void expectServedOnceEach(const ServeHarness& h) {
    EXPECT_EQ(h.book.completions(1).size(), 1u) << dump(*h.log);
    ASSERT_EQ(h.book.completions(2).size(), 1u) << "the engine stopped serving\n" << dump(*h.log);
    EXPECT_EQ(h.book.completions(2)[0].exitCode, 0);
    EXPECT_EQ(h.book.lines(2), std::vector<std::string>{"next"});
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(FaultExecutor, AStopEndsAHangingMaintenanceScriptAndBoundsTheShutdownSweep) {
    // A server may give a maintenance script an hour. A listing that hangs when the stop comes is
    // killed with its group; the shutdown sweep, begun while stopping, gets the stopping cap.
    ServeHarness h;
    h.makeDriver({{"cleanup_timeout_seconds", 3600}});
    std::ofstream(h.executor.file("list-hang")).put('\n');
    auto sweep = std::async(std::launch::async, [&] { return h.driver->sweepSpaces(false); });
    ASSERT_TRUE(eventually([&] { return FakeExecutor::readLines(h.executor.file("list-pid")).size() == 1; }));
    const pid_t listing = std::stoi(FakeExecutor::readLines(h.executor.file("list-pid"))[0]);
    auto start = std::chrono::steady_clock::now();
    h.driver->stopping().set();
    ASSERT_EQ(sweep.wait_for(std::chrono::seconds(10)), std::future_status::ready) << dump(*h.log);
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_TRUE(sweep.get().empty());
    EXPECT_TRUE(eventually([&] { return processGone(listing); }));

    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(h.driver->sweepSpaces(false).empty());
    EXPECT_LT(secondsSince(start), 10.0) << "the shutdown sweep waited out the server's time-out";
    EXPECT_GE(secondsSince(start), testkit::fastTimings().stoppingTimeoutCap * 0.9);
}

TEST(FaultExecutor, AStopEndsASweepBetweenNames) {
    ServeHarness h;
    std::vector<std::string> names;
    for (char c = 'a'; c <= 't'; ++c) names.push_back(std::string("u1-") + c);
    h.executor.setSpaces(names);
    std::ofstream(h.executor.file("close-delay")) << "0.3\n";
    h.makeDriver();
    auto sweep = std::async(std::launch::async, [&] { return h.driver->sweepSpaces(false); });
    ASSERT_TRUE(eventually([&] { return !h.executor.closed().empty(); }));
    const auto start = std::chrono::steady_clock::now();
    h.driver->stopping().set();
    ASSERT_EQ(sweep.wait_for(std::chrono::seconds(10)), std::future_status::ready) << dump(*h.log);
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_LT(sweep.get().size(), 4u);
    EXPECT_LT(h.executor.closed().size(), 4u);
}

TEST(FaultExecutor, OutputThatIsNotCleanText) {
    struct Case {
        const char* what;
        std::string script;
        std::vector<std::string> lines;
    } cases[] = {
        {"invalid UTF-8", R"(printf 'a\377b\n\303(\n')", {"a\xEF\xBF\xBD" "b", "\xEF\xBF\xBD("}},
        {"no final line feed", "printf 'one\\ntwo'", {"one", "two"}},
        {"CR line ends and a split character", "printf 'x\\r\\n\\342\\202'; printf '\\254\\n'", {"x", "\xE2\x82\xAC"}},
    };
    for (const auto& c : cases) {
        ServeHarness h;
        serveTwo(h, jobRecord(1, c.script));
        EXPECT_EQ(h.book.lines(1), c.lines) << c.what;
        ASSERT_EQ(h.book.completions(1).size(), 1u) << c.what;
        EXPECT_EQ(h.book.completions(1)[0].exitCode, 0) << c.what;
        EXPECT_TRUE(logHas(*h.log, "success", "job 1: finished with exit 0")) << c.what << "\n" << dump(*h.log);
        expectServedOnceEach(h);
    }
}

// An executor that does not take its program: the engine's write to its input fails or would
// block, and neither may stop the job from being reported or the engine from serving.
TEST(FaultExecutor, ExecutorThatDoesNotReadItsProgram) {
    struct Case {
        const char* what;
        std::string executor;  // the whole executor, in place of the stand-in
        std::int64_t exitCode;
    } cases[] = {
        {"exits before reading", "#!/bin/sh\nexit 3\n", 3},
        {"never reads", "#!/bin/sh\necho 'not reading'\nsleep 0.3\nexit 0\n", 0},
    };
    for (const auto& c : cases) {
        ServeHarness h;
        const std::string path = h.executor.file("stubborn");
        std::ofstream(path) << c.executor;
        ::chmod(path.c_str(), 0755);
        // A program far larger than a pipe holds, so that writing it blocks on a reader that never comes.
        const std::string program = "// " + std::string(1 << 20, 'x') + "\n";
        std::map<std::string, std::string> env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
        h.driver = std::make_shared<Driver>(h.api, ExecutorCommand{path, {path}, env}, testkit::jobLimit(1),
                                            LLMAccount{}, 1.0, h.log, testkit::fastTimings());
        h.driver->setObserver(h.observer);
        h.server.queueJob(jobRecord(1, program));
        h.server.queueJob(jobRecord(2, program));
        h.serve(2);
        ASSERT_TRUE(h.result(30)) << c.what << "\n" << dump(*h.log);
        for (std::int64_t id : {1, 2}) {
            ASSERT_EQ(h.book.completions(id).size(), 1u) << c.what << " job " << id << "\n" << dump(*h.log);
            EXPECT_EQ(h.book.completions(id)[0].exitCode, c.exitCode) << c.what;
            EXPECT_TRUE(logHas(*h.log, "", "job " + std::to_string(id) + ": finished with exit " +
                                               std::to_string(c.exitCode)))
                << c.what << "\n" << dump(*h.log);
        }
    }
}

// An executor that never reads a program larger than its input pipe holds: writing the program
// must not hold up the job's heartbeats, so the server's cancel, which comes with a beat's reply,
// still ends the job.
TEST(FaultExecutor, ACancelReachesAnExecutorThatDoesNotReadItsProgram) {
    ServeHarness h;
    const std::string path = h.executor.file("deaf");
    // Deaf to the first job's program only; the next job runs as usual.
    std::ofstream(path) << "#!/bin/sh\ndir=$(dirname \"$0\")\n"
                           "if [ ! -e \"$dir/deaf-once\" ]; then\n"
                           "    : > \"$dir/deaf-once\"; echo $$ >> \"$dir/pids\"; echo 'not reading'; exec sleep 300\n"
                           "fi\nexec /bin/sh\n";
    ::chmod(path.c_str(), 0755);
    std::map<std::string, std::string> env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    h.driver = std::make_shared<Driver>(h.api, ExecutorCommand{path, {path}, env}, testkit::jobLimit(1),
                                        LLMAccount{}, 1.0, h.log, testkit::fastTimings());
    h.driver->setObserver(h.observer);
    // Cancelled at the third beat, once a few have come through while the program waits unread.
    h.book.setScript([](std::int64_t job, testkit::JobBook::Endpoint endpoint,
                        std::size_t nth) -> std::optional<testkit::FakeReply> {
        if (job == 1 && endpoint == testkit::JobBook::Endpoint::lines && nth >= 3) {
            return testkit::FakeReply::json({{"ok", true}, {"cancel", true}});
        }
        return std::nullopt;
    });
    h.server.queueJob(jobRecord(1, "// " + std::string(4 << 20, 'x') + "\n"));
    h.server.queueJob(jobRecord(2, "echo next"));
    h.serve(2);
    ASSERT_TRUE(h.result(60)) << "the job was not cancelled\n" << dump(*h.log);
    ASSERT_EQ(h.book.completions(1).size(), 1u) << dump(*h.log);
    EXPECT_EQ(h.book.completions(1)[0].exitCode, -15);
    EXPECT_EQ(h.book.lines(1), std::vector<std::string>{"not reading"});
    EXPECT_TRUE(logHas(*h.log, "warn", "job 1: cancel requested — killing the browser process")) << dump(*h.log);
    EXPECT_TRUE(logHas(*h.log, "warn", "job 1: finished with exit -15 (cancelled)")) << dump(*h.log);
    ASSERT_EQ(h.book.completions(2).size(), 1u) << dump(*h.log);
    for (pid_t pid : pidsLeft(h)) EXPECT_TRUE(eventually([&] { return processGone(pid); }, 5)) << pid;
}

TEST(FaultExecutor, GrandchildHoldingThePipesIsKilled) {
    ServeHarness h;
    serveTwo(h, jobRecord(1, "(sleep 30; echo late) & echo $! >> \"$QBR_FAKE_DIR/pids\"; echo bye"));
    EXPECT_EQ(h.book.lines(1), std::vector<std::string>{"bye"});
    ASSERT_EQ(h.book.completions(1).size(), 1u);
    EXPECT_EQ(h.book.completions(1)[0].exitCode, 0);
    expectServedOnceEach(h);
    for (pid_t pid : pidsLeft(h)) EXPECT_TRUE(eventually([&] { return processGone(pid); }, 5)) << pid;
}

TEST(FaultExecutor, ExecutorIgnoringSigtermOnCancelIsKilled) {
    ServeHarness h;
    h.book.setScript([&h](std::int64_t job, testkit::JobBook::Endpoint endpoint,
                          std::size_t) -> std::optional<testkit::FakeReply> {
        if (job == 1 && endpoint == testkit::JobBook::Endpoint::lines && !h.book.lines(job).empty()) {
            return testkit::FakeReply::json({{"ok", true}, {"cancel", true}});
        }
        return std::nullopt;
    });
    serveTwo(h, jobRecord(1, "trap '' TERM; echo $$ >> \"$QBR_FAKE_DIR/pids\"; echo started; "
                             "while :; do sleep 0.05; done"));
    ASSERT_EQ(h.book.completions(1).size(), 1u);
    EXPECT_EQ(h.book.completions(1)[0].exitCode, -9);
    EXPECT_TRUE(logHas(*h.log, "warn", "job 1: finished with exit -9 (cancelled)")) << dump(*h.log);
    expectServedOnceEach(h);
    for (pid_t pid : pidsLeft(h)) EXPECT_TRUE(eventually([&] { return processGone(pid); }, 5)) << pid;
}

// A process that starts a session of its own leaves the job's process group, so the group's kill
// does not reach it (docs/faults.md). The job still ends when its executor does, is reported once,
// and the engine goes on serving; the escaped process is what the executor left, and this test
// ends it itself.
TEST(FaultExecutor, ProcessInANewSessionEscapesTheGroupButNotTheJobsEnd) {
    ServeHarness h;
    serveTwo(h, jobRecord(1, "setsid sh -c 'echo $$ >> \"$QBR_FAKE_DIR/pids\"; exec sleep 30' "
                             "</dev/null >/dev/null 2>&1 & sleep 0.2; echo done"));
    EXPECT_EQ(h.book.lines(1), std::vector<std::string>{"done"});
    ASSERT_EQ(h.book.completions(1).size(), 1u);
    EXPECT_EQ(h.book.completions(1)[0].exitCode, 0);
    expectServedOnceEach(h);
    const auto pids = pidsLeft(h);
    ASSERT_EQ(pids.size(), 1u);
    const bool escaped = !processGone(pids[0]);
    ::kill(pids[0], SIGKILL);
    EXPECT_TRUE(escaped) << "the new session did not outlive its job; docs/faults.md says it does";
}

// The same escape with the job's output pipe kept open: the job does not wait for the pipe's end.
// It ends once its executor has exited and what the pipe held was read, after a short grace,
// whether the executor ends by itself or the engine stops (without the shutdown's long wait for
// its workers); it is reported once and its staged files are removed.
TEST(FaultExecutor, ProcessInANewSessionHoldingTheOutputPipeDoesNotHoldTheJob) {
    const std::string daemon =
        "setsid sh -c 'echo $$ >> \"$QBR_FAKE_DIR/pids\"; echo from the daemon; exec sleep 300' & sleep 0.3; ";
    struct Case {
        const char* what;
        std::string script;
        bool stop;  // the engine stops once the job runs
        std::int64_t exitCode;
        std::vector<std::string> lines;
    } cases[] = {
        {"the executor ends by itself", daemon + "echo done", false, 0, {"from the daemon", "done"}},
        {"the engine stops", daemon + "echo started; exec sleep 300", true, -15, {"from the daemon", "started"}},
    };
    for (const auto& c : cases) {
        testkit::PrivateHome home;
        Timings timings = testkit::fastTimings();
        timings.tearDownWait = 300;  // longer than the test may take: the job must end on its own
        ServeHarness h(timings);
        h.server.setReply("GET", "/files/1", testkit::FakeReply::text(200, "hello"));
        nlohmann::json job = jobRecord(1, c.script);
        job["files"] = {{{"name", "cv.pdf"}, {"url", "/files/1"}}};
        if (c.stop) {
            h.server.queueJob(job);
            h.makeDriver(nlohmann::json::object(), 1);
            h.serve();
            // The stop waits until the upload that carried the last line was answered (a later
            // one has come): one cut off by the stop's cancellation would be sent again.
            ASSERT_TRUE(eventually([&] {
                const auto uploads = h.book.uploads(1);
                const auto carried = std::find_if(uploads.begin(), uploads.end(), [](const auto& upload) {
                    return std::find(upload.lines.begin(), upload.lines.end(), "started") != upload.lines.end();
                });
                return carried != uploads.end() && carried + 1 != uploads.end();
            }, 20)) << c.what << "\n" << dump(*h.log);
            h.stop();
            ASSERT_TRUE(h.result(60)) << c.what << ": the stop waited for the pipe\n" << dump(*h.log);
        } else {
            serveTwo(h, job);
            expectServedOnceEach(h);
        }
        EXPECT_EQ(h.book.lines(1), c.lines) << c.what;
        ASSERT_EQ(h.book.completions(1).size(), 1u) << c.what << "\n" << dump(*h.log);
        EXPECT_EQ(h.book.completions(1)[0].exitCode, c.exitCode) << c.what;
        EXPECT_EQ(home.stagedFolders(), 0u) << c.what << ": the job's staged files were left behind";
        const auto pids = pidsLeft(h);
        ASSERT_EQ(pids.size(), 1u) << c.what;
        ::kill(pids[0], SIGKILL);
    }
}

// A stop during such a job waits out neither the beat nor the pipe's grace: with both longer than
// the test may take, the job still ends, killed, with what was written before the stop.
TEST(FaultExecutor, AStopDuringAHeldPipeWaitsNeitherTheBeatNorTheGrace) {
    testkit::PrivateHome home;
    Timings timings = testkit::fastTimings();
    timings.heartbeat = 120;
    timings.outputDrainGrace = 120;
    timings.tearDownWait = 300;  // the job must end on its own, not be let go by the shutdown
    ServeHarness h(timings);
    h.server.queueJob(jobRecord(1, "setsid sh -c 'echo $$ >> \"$QBR_FAKE_DIR/pids\"; echo from the daemon; exec sleep "
                                   "300' & sleep 0.3; echo started; touch \"$QBR_FAKE_DIR/ready\"; exec sleep 300"));
    h.makeDriver(nlohmann::json::object(), 1);
    h.serve();
    ASSERT_TRUE(eventually([&] { return FakeExecutor::exists(h.executor.file("ready")); }, 20)) << dump(*h.log);
    h.stop();
    ASSERT_TRUE(h.result(60)) << "the stop waited out the beat or the grace\n" << dump(*h.log);
    EXPECT_EQ(h.book.lines(1), (std::vector<std::string>{"from the daemon", "started"}));
    ASSERT_EQ(h.book.completions(1).size(), 1u) << dump(*h.log);
    EXPECT_EQ(h.book.completions(1)[0].exitCode, -15);
    const auto pids = pidsLeft(h);
    ASSERT_EQ(pids.size(), 1u);
    ::kill(pids[0], SIGKILL);
}

}  // namespace
}  // namespace qbr
