// A job's life on its worker: acknowledgement, the browser run with its heartbeats, cancels, kills,
// the retry rule, clean-up on every path. Served by the real serve loop against the fake server,
// with shell scripts as the executor's programs.

#include "serving/serve_fixture.h"

#include "runtime/worker.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>

namespace qbr {
namespace {

using namespace testkit;  // the serving fixture and the fakes
using Endpoint = testkit::JobBook::Endpoint;

// Once the job has printed something, every reply to its uploads asks to cancel it.
void cancelOnceItSpeaks(ServeHarness& h) {
    // Waiting for output means a script is known to have reached its echo before it is killed, so
    // whatever it set up earlier, such as a trap or a pid file, is in place. The script refers to
    // the harness, which must outlive the serving.
    h.book.setScript([&h](std::int64_t job, Endpoint endpoint, std::size_t) -> std::optional<FakeReply> {
        if (endpoint == Endpoint::lines && !h.book.lines(job).empty()) {
            return FakeReply::json({{"ok", true}, {"cancel", true}});
        }
        return std::nullopt;
    });
}

// The acknowledgement asks whether the job is still to be run. A reply whose ok is false, 0 or
// absent means it is not; the state is just quoted in the log, and a missing or null one reads
// None.
TEST(WorkerAcknowledgement, DropsAJobThatIsNoLongerOurs) {
    struct Case {
        nlohmann::json reply;
        std::string warning;
    } cases[] = {
        {{{"ok", false}, {"state", "cancelled"}}, "job 1: no longer ours (state=cancelled); dropping it unrun"},
        {{{"cancel", true}}, "job 1: no longer ours (state=None); dropping it unrun"},
        {{{"ok", 0}, {"state", nullptr}}, "job 1: no longer ours (state=None); dropping it unrun"},
    };
    // Each case gets a fresh harness, since job 1 is used again and the request counts must start
    // from zero.
    for (const auto& c : cases) {
        ServeHarness h;
        h.book.setScript([&](std::int64_t, Endpoint endpoint, std::size_t) -> std::optional<FakeReply> {
            if (endpoint == Endpoint::lines) return FakeReply::json(c.reply);
            return std::nullopt;
        });
        // The script leaves a file behind if it ever runs, so the absence of that file proves that
        // the executor was not started.
        h.server.queueJob(jobRecord(1, "touch \"$QBR_FAKE_DIR/ran\""));
        h.serve(1);
        EXPECT_EQ(h.result(), 0);
        EXPECT_TRUE(logHas(*h.log, "warn", c.warning)) << dump(*h.log);
        // A clear refusal is not retried, and a job that is no longer ours must not be completed
        // either.
        EXPECT_EQ(h.book.requestCount(1, Endpoint::lines), 1u);
        EXPECT_EQ(h.book.requestCount(1, Endpoint::complete), 0u);
        EXPECT_FALSE(FakeExecutor::exists(h.executor.file("ran")));
    }
}

// An acknowledgement that does not get through is treated like a refusal: the job is dropped
// without running and without a completion, since the server may not count it as delivered.
TEST(WorkerAcknowledgement, FailedAcknowledgementDropsTheJobUnrun) {
    struct Case {
        int status;
        bool retried;  // a server error is retried for a few seconds; an out-of-date driver is not
    } cases[] = {{503, true}, {426, false}};
    for (const auto& c : cases) {
        ServeHarness h;
        // The failing reply goes to every endpoint of the job, so a completion sent by mistake
        // would still show up in the request count below.
        h.book.setScript([&](std::int64_t, Endpoint, std::size_t) -> std::optional<FakeReply> {
            return FakeReply::text(c.status, "no");
        });
        h.server.queueJob(jobRecord(1, "touch \"$QBR_FAKE_DIR/ran\""));
        h.serve(1);
        EXPECT_EQ(h.result(), 0);
        // The same text is quoted by the retry warning and by the final one, so it is built once
        // for both checks.
        const std::string failure = "POST /api/driver/jobs/1/lines -> " + std::to_string(c.status) + ": no";
        EXPECT_TRUE(logHas(*h.log, "warn", "job 1: could not acknowledge delivery, dropping it unrun: " + failure));
        // Compared with the flag and not just expected, so the 426 case also fails if a retry
        // warning appears where none belongs.
        EXPECT_EQ(logHas(*h.log, "warn", "server unreachable, retrying: " + failure), c.retried);
        EXPECT_EQ(h.book.requestCount(1, Endpoint::lines) > 1, c.retried) << c.status;
        EXPECT_EQ(h.book.requestCount(1, Endpoint::complete), 0u);
        EXPECT_FALSE(FakeExecutor::exists(h.executor.file("ran")));
    }
}

// Here the 401 comes on the very first upload. It ends the serve loop with 3 where other
// acknowledgement failures drop one job and leave the result at 0.
TEST(WorkerAcknowledgement, RevokedTokenStopsTheEngineWithoutCompleting) {
    ServeHarness h;
    h.book.setScript([](std::int64_t, Endpoint, std::size_t) -> std::optional<FakeReply> {
        return FakeReply::text(401, "nope");
    });
    h.server.queueJob(jobRecord(1, "true"));
    h.serve();
    EXPECT_EQ(h.result(), 3);
    EXPECT_TRUE(logHas(*h.log, "error", "job 1: POST /api/driver/jobs/1/lines -> 401: nope"));
    EXPECT_EQ(h.book.requestCount(1, Endpoint::complete), 0u);
}

// A script that ends by a signal is reported as the negative signal number, so SIGTERM gives -15.
// Just 0 is logged as a success.
TEST(WorkerRun, ReportsTheExitCodeAndTheFinalLine) {
    struct Case {
        std::string script;
        std::int64_t exitCode;
        std::string level;
    } cases[] = {
        {"echo fine", 0, "success"},
        {"exit 2", 2, "warn"},
        {"kill -TERM $$", -15, "warn"},
    };
    for (const auto& c : cases) {
        ServeHarness h;
        const auto done = runJob(h, jobRecord(1, c.script));
        ASSERT_TRUE(done) << c.script;
        EXPECT_EQ(done->exitCode, c.exitCode) << c.script;
        // A bad exit code alone is the script's own result. The error field is kept for failures
        // of the driver, so it stays empty here.
        EXPECT_EQ(done->error, std::nullopt) << c.script;
        EXPECT_TRUE(logHas(*h.log, c.level, "job 1: finished with exit " + std::to_string(c.exitCode))) << dump(*h.log);
        EXPECT_EQ(logCount(*h.log, "", "(cancelled)"), 0u);
    }
}

TEST(WorkerRun, LogsTheStartWithTheCommandAndScriptSize) {
    ServeHarness h;
    const auto done = runJob(h, jobRecord(3, "echo héllo", "", "apply", "apply-3"));
    ASSERT_TRUE(done);
    // The size is in bytes and not in characters: the script has 10 characters, but the accented
    // one takes two bytes in UTF-8, which makes 11.
    EXPECT_TRUE(logHas(*h.log, "info", "job 3 [apply apply-3]: starting `" + h.executor.path() + "` (11 bytes of JS)"))
        << dump(*h.log);
}

// A program that cannot be started is a failure of the driver, so the completion has both an exit
// code and an error, and the job does not just vanish.
TEST(WorkerRun, MissingExecutorCompletesWith127) {
    ServeHarness h;
    auto api = h.api;
    // The driver is put in place before runJob, so that the job meets a program path that does not
    // exist.
    h.driver = std::make_shared<Driver>(api, ExecutorCommand{"/nonexistent/ego-browser", {"ego-browser"}, {}},
                                        testkit::jobLimit(1), LLMAccount{}, 1.0, h.log, testkit::fastTimings());
    const auto done = runJob(h, jobRecord(1, "echo"));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 127);
    EXPECT_EQ(done->error, "executor failed to start: [Errno 2] No such file or directory: '/nonexistent/ego-browser'");
    EXPECT_TRUE(logHas(*h.log, "error", "job 1: cannot start executor: [Errno 2] No such file or directory: '/nonexistent/ego-browser'"));
    // There was no run to report, so the line about a finished job must not appear beside the
    // error.
    EXPECT_EQ(logCount(*h.log, "", "finished with exit"), 0u);
}

// Files are staged before the executor starts, so a failure there ends the job with 127 and the
// script must not run.
TEST(WorkerRun, FailedStagingCompletesWith127) {
    ServeHarness h;
    nlohmann::json job = jobRecord(1, "touch \"$QBR_FAKE_DIR/ran\"");
    // The entry has a name but no url, so looking the url up fails; the log names that as KeyError
    // while the completion has just the general message.
    job["files"] = {{{"name", "cv.pdf"}}};
    const auto done = runJob(h, job);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 127);
    EXPECT_EQ(done->error, "file staging failed");
    EXPECT_TRUE(logHas(*h.log, "error", "job 1: file staging failed: KeyError"));
    EXPECT_FALSE(FakeExecutor::exists(h.executor.file("ran")));
}

// A job that fails in the engine is a failure to its host whether or not the server heard of it.
TEST(WorkerRun, AFailureTheServerNeverHeardOfIsStillAFailureToTheHost) {
    // The two cases fail at different places: one while staging files for a browser job, the other
    // while reading the payload of an LLM job.
    nlohmann::json staging = jobRecord(1, "true");
    staging["files"] = {{{"name", "cv.pdf"}}};  // no url: the staging fails
    struct Case {
        nlohmann::json job;
        std::string error;
    } cases[] = {
        {staging, "file staging failed"},
        {jobRecord(1, "not json", "", "llm"), "bad llm payload: Expecting value: line 1 column 1 (char 0)"},
    };
    for (const auto& c : cases) {
        ServeHarness h;
        // Just the completion is refused. The acknowledgement and other uploads go through, so the
        // job gets as far as its own failure.
        h.book.setScript([](std::int64_t, Endpoint endpoint, std::size_t) -> std::optional<FakeReply> {
            if (endpoint == Endpoint::complete) return FakeReply::text(503, "down");
            return std::nullopt;
        });
        h.server.queueJob(c.job);
        h.serve(1);
        // A completion that could not be delivered is logged, but it does not turn the result of
        // the serve loop into a failure.
        EXPECT_EQ(h.result(), 0);
        EXPECT_TRUE(h.book.completions(1).empty()) << "the server took a completion it was refusing";
        const auto calls = h.observer->calls();
        // The observer stands for the host here. It must be told of the end of the job with the
        // real exit code and error although the server has no completion.
        const auto finished = std::find_if(calls.begin(), calls.end(), [](const auto& call) { return call.what == "finished"; });
        ASSERT_NE(finished, calls.end()) << c.error;
        EXPECT_EQ(finished->exitCode, 127) << c.error << ": the completion never got through, the failure did";
        EXPECT_EQ(finished->error, c.error);
        EXPECT_TRUE(logHas(*h.log, "error", "job 1: could not report the failure: ServerError: POST /api/driver/jobs/1/complete -> 503: down"))
            << dump(*h.log);
    }
}

// The placeholder is built from the file's name without its extension, so notes.txt is reached
// through __QBR_FILE_notes__. It is replaced by the local path before the script runs.
TEST(WorkerRun, StagesFilesForTheScriptAndRemovesThemAfterwards) {
    ServeHarness h;
    h.server.setReply("GET", "/files/1", FakeReply::text(200, "file body"));
    // The script prints the file's content and also writes down the path it was given, so the test
    // can look for that path after the job.
    nlohmann::json job = jobRecord(1, "cat '__QBR_FILE_notes__'; echo '__QBR_FILE_notes__' > \"$QBR_FAKE_DIR/path\"");
    job["files"] = {{{"name", "notes.txt"}, {"url", "/files/1"}}};
    const auto done = runJob(h, job);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 0);
    // The body has no line feed at its end, and still arrives as a line.
    EXPECT_EQ(h.book.lines(1), std::vector<std::string>{"file body"});
    const auto path = FakeExecutor::readLines(h.executor.file("path"));
    ASSERT_EQ(path.size(), 1u);
    // Both the file and the directory made for it have to be gone once the job is over, or each
    // job would leave something on the disk.
    EXPECT_FALSE(FakeExecutor::exists(path[0]));
    EXPECT_FALSE(FakeExecutor::exists(std::filesystem::path(path[0]).parent_path()));
}

TEST(WorkerRun, StreamsEveryLineInOrderOnceBatchedPerBeat) {
    ServeHarness h;
    // The last echo loses its line feed through tr, so the stream ends in the middle of a line.
    // That rest must be sent as a line of its own.
    std::string script = "for i in $(seq 1 40); do echo \"line $i\"; sleep 0.01; done; echo 'no newline' | tr -d '\\n'";
    const auto done = runJob(h, jobRecord(1, script));
    ASSERT_TRUE(done);
    std::vector<std::string> expected;
    for (int i = 1; i <= 40; ++i) expected.push_back("line " + std::to_string(i));
    expected.push_back("no newline");
    // Comparing the whole list catches a lost line, a repeated one and a changed order at once.
    EXPECT_EQ(h.book.lines(1), expected);
    // About 0.4 s of output at one upload per 0.1 s beat: far fewer uploads than lines.
    const auto uploads = h.book.uploads(1);
    std::size_t withLines = 0;
    for (const auto& upload : uploads) withLines += !upload.lines.empty();
    // At least two uploads with lines show that the output is sent while the job runs and not
    // saved up for the end.
    EXPECT_GE(withLines, 2u);
    EXPECT_LT(uploads.size(), 20u);
}

TEST(WorkerRun, UploadsAnEmptyHeartbeatEveryBeatWhileQuiet) {
    ServeHarness h;
    // One second of silence at a beat of 0.1 s leaves room for about ten empty uploads; the test
    // asks for four, which allows for a slow machine.
    const auto done = runJob(h, jobRecord(1, "sleep 1; echo end"));
    ASSERT_TRUE(done);
    const auto uploads = h.book.uploads(1);
    ASSERT_GE(uploads.size(), 4u);
    std::size_t empty = 0;
    // Starts at 1 and stops before the last one, because the acknowledgement and the final upload
    // are not beats.
    for (std::size_t i = 1; i + 1 < uploads.size(); ++i) empty += uploads[i].lines.empty();
    EXPECT_GE(empty, 4u);
    // At most one upload per beat (plus the acknowledgement and the final one).
    const double span = uploads.back().at - uploads.front().at;
    // For a span of 1.0 s the limit is 10 + 3 = 13 uploads. More would mean that beats are sent
    // without waiting for their time.
    EXPECT_LE(uploads.size(), static_cast<std::size_t>(span / 0.1) + 3);
    // "end" arrives once. It is usually the final upload, but a beat that ends between the reader's
    // last line and its end of stream sends it first and an empty final upload after it.
    EXPECT_EQ(h.book.lines(1), std::vector<std::string>{"end"});
    // Searches from the end: a distance of 0 means the last upload had the line, 1 that an empty
    // one followed it.
    const auto lastWithLines = std::find_if(uploads.rbegin(), uploads.rend(), [](const auto& u) { return !u.lines.empty(); });
    ASSERT_NE(lastWithLines, uploads.rend());
    EXPECT_LE(lastWithLines - uploads.rbegin(), 1);
}

// The order can hold only if both outputs go into one stream; two separately read ones could be
// mixed in any order.
TEST(WorkerRun, MergesStandardErrorInWriteOrder) {
    ServeHarness h;
    const auto done = runJob(h, jobRecord(1, "echo out; echo err >&2; echo out2"));
    ASSERT_TRUE(done);
    EXPECT_EQ(h.book.lines(1), (std::vector<std::string>{"out", "err", "out2"}));
}

TEST(WorkerCancel, ServerCancelKillsTheGroupOnce) {
    ServeHarness h;
    cancelOnceItSpeaks(h);
    // The pid of the background child is written before "started" is printed, so the file is
    // complete by the time the cancel can arrive.
    const auto done =
        runJob(h, jobRecord(1, "sleep 30 & echo $! > \"$QBR_FAKE_DIR/child\"; echo started; wait", "", "", "apply-1"));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, -15);
    // Later uploads are answered with a cancel as well, so a count of one shows that the repeated
    // requests are ignored.
    EXPECT_EQ(logCount(*h.log, "warn", "job 1: cancel requested — killing the browser process"), 1u) << dump(*h.log);
    EXPECT_TRUE(logHas(*h.log, "warn", "job 1: finished with exit -15 (cancelled)"));
    // The child is not the executor itself. It can be gone only if the signal went to the whole
    // process group.
    const pid_t child = std::stoi(FakeExecutor::readLines(h.executor.file("child")).at(0));
    EXPECT_TRUE(testkit::processGone(child));
    // A cancelled job ended badly, so its space was closed.
    EXPECT_EQ(h.executor.closed(), std::vector<std::string>{"apply-1"});
}

TEST(WorkerCancel, ExecutorIgnoringSigtermIsKilled) {
    ServeHarness h;
    cancelOnceItSpeaks(h);
    // "ready" is printed after the trap is set, so the cancel cannot come while SIGTERM still
    // works. The shell then ignores it, and the exit code -9 shows that SIGKILL followed.
    const auto done = runJob(h, jobRecord(1, "trap '' TERM; echo ready; while :; do sleep 0.05; done"));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, -9);
    EXPECT_TRUE(logHas(*h.log, "warn", "job 1: finished with exit -9 (cancelled)"));
}

// Works on a Worker directly, without the serve loop, because the kill has to fall into one exact
// stage of the job.
TEST(WorkerCancel, KillBeforeTheExecutorStartsNeverStartsIt) {
    ServeHarness h;
    // The job's file download hangs until released, so the kill lands while it stages.
    h.server.setReply("GET", "/files/1", testkit::heldReply("download", "x"));
    nlohmann::json record = jobRecord(1, "touch \"$QBR_FAKE_DIR/ran\"");
    record["files"] = {{{"name", "a.txt"}, {"url", "/files/1"}}};
    auto driver = h.makeDriver();
    auto worker = std::make_shared<Worker>(driver, *Job::from(record));
    worker->start();
    // The request for the file proves that the worker is staging. The kill comes next and the
    // release last; with the release first the executor could start before the kill.
    ASSERT_TRUE(h.server.waitForRequest("/files/1", 10));
    worker->kill();
    h.server.release("download");
    // The clean-up has to be finished before the files and completions are looked at, and join
    // then waits for the worker's thread to end.
    ASSERT_TRUE(worker->tornDown().wait(20));
    worker->join();
    EXPECT_FALSE(FakeExecutor::exists(h.executor.file("ran")));
    const auto done = h.book.completions(1);
    ASSERT_EQ(done.size(), 1u);
    // No process existed, so the code is not a real exit status. It is the one a terminated job
    // would have, and the error tells the two apart.
    EXPECT_EQ(done[0].exitCode, -15);
    EXPECT_EQ(done[0].error, "cancelled before the executor started");
    EXPECT_TRUE(logHas(*h.log, "warn", "job 1: finished with exit -15 (cancelled)"));
}

TEST(WorkerCancel, LeftoversOfAFinishedExecutorAreKilled) {
    ServeHarness h;
    // The executor exits at once but leaves a child in its group that holds the output open.
    const auto done = runJob(h, jobRecord(1, "sleep 30 & echo $! > \"$QBR_FAKE_DIR/child\"; echo bye"));
    ASSERT_TRUE(done);
    // The executor's own exit status counts, not the signal that ended its child.
    EXPECT_EQ(done->exitCode, 0);
    EXPECT_EQ(h.book.lines(1), std::vector<std::string>{"bye"});
    const pid_t child = std::stoi(FakeExecutor::readLines(h.executor.file("child")).at(0));
    EXPECT_TRUE(eventually([&] { return testkit::processGone(child); }, 5));
}

// A space is closed only when a job of kind "run" ends with a failure. After a good end it stays
// open, and the kinds "list" and "close" leave it alone even when they fail.
TEST(WorkerSpaces, ClosesTheSpaceOnlyAfterABadEnd) {
    struct Case {
        std::string kind;
        std::string script;
        bool closed;
    } cases[] = {
        {"run", "exit 1", true},
        {"run", "true", false},
        {"list", "exit 1", false},
        {"close", "exit 1", false},
    };
    for (const auto& c : cases) {
        ServeHarness h;
        const auto done = runJob(h, jobRecord(1, c.script, "", c.kind, "apply-1"));
        ASSERT_TRUE(done);
        EXPECT_EQ(h.executor.closed().size(), c.closed ? 1u : 0u) << c.kind << " " << c.script;
    }
}

TEST(WorkerSpaces, AJobsSpaceIsReapedOnceIdle) {
    ServeHarness h;
    // An idle limit of 0.3 s is shorter than the job, which prints for about 0.8 s. If the time
    // were counted from the start of the job, the space would be due the moment the job ended.
    auto driver = h.makeDriver({{"idle_close_seconds", 0.3}});
    h.executor.setSpaces({"apply-1"});
    h.server.queueJob(jobRecord(1, "for i in $(seq 1 8); do echo tick; sleep 0.1; done", "", "", "apply-1"));
    h.serve();
    ASSERT_TRUE(h.book.waitCompletion(1, 20));
    // The job used the space until it ended; right afterwards it is not idle yet.
    EXPECT_TRUE(driver->reapIdle().empty());
    // 0.4 s is just over the limit, so the space is due at the second call although nothing else
    // has changed.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(driver->reapIdle(), std::vector<std::string>{"apply-1"});
}

TEST(WorkerRetry, RidesOutAnOutageShorterThanTheWindowWithoutLosingALine) {
    ServeHarness h;
    // Uploads 3 to 8 fail; the window is 2 s and the pauses at most 0.1 s.
    h.book.setScript([](std::int64_t, Endpoint endpoint, std::size_t nth) -> std::optional<FakeReply> {
        // Counted from zero, so three uploads get through first and six fail in a row. With pauses
        // of at most 0.1 s that is about 0.6 s, well inside the window of 2 s.
        if (endpoint == Endpoint::lines && nth >= 3 && nth <= 8) return FakeReply::text(503, "down");
        return std::nullopt;
    });
    const auto done = runJob(h, jobRecord(1, "for i in $(seq 1 30); do echo \"n$i\"; sleep 0.02; done"));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 0);
    std::vector<std::string> expected;
    for (int i = 1; i <= 30; ++i) expected.push_back("n" + std::to_string(i));
    // The lines of a failed upload have to be kept and sent again, once and in front of newer
    // ones, for this list to match.
    EXPECT_EQ(h.book.lines(1), expected);
    EXPECT_TRUE(logHas(*h.log, "warn", "server unreachable, retrying: POST /api/driver/jobs/1/lines -> 503: down"));
    EXPECT_TRUE(logHas(*h.log, "success", "job 1: finished with exit 0"));
}

// The completion is retried like an upload. Requests 0, 1 and 2 fail and the fourth gets through,
// which gives four requests and three warnings.
TEST(WorkerRetry, CompletionRidesOutAShortOutage) {
    ServeHarness h;
    h.book.setScript([](std::int64_t, Endpoint endpoint, std::size_t nth) -> std::optional<FakeReply> {
        if (endpoint == Endpoint::complete && nth < 3) return FakeReply::text(502, "gateway");
        return std::nullopt;
    });
    const auto done = runJob(h, jobRecord(1, "true"));
    ASSERT_TRUE(done);
    EXPECT_EQ(h.book.requestCount(1, Endpoint::complete), 4u) << dump(*h.log);
    EXPECT_EQ(logCount(*h.log, "warn", "server unreachable, retrying: POST /api/driver/jobs/1/complete -> 502: gateway"), 3u);
}

// When the uploads fail for longer than the window, the job is killed because nobody can take its
// output. The completion goes to an endpoint that still answers, and its error tells this kill
// from a cancel.
TEST(WorkerRetry, LostServerMidJobKillsItAndStillTriesToComplete) {
    ServeHarness h;
    h.book.setScript([](std::int64_t, Endpoint endpoint, std::size_t nth) -> std::optional<FakeReply> {
        if (endpoint == Endpoint::lines && nth >= 1) return FakeReply::text(503, "gone");
        return std::nullopt;
    });
    // exec puts sleep in the place of the shell under the same pid, so the number in the file is
    // that of the process to be killed.
    const auto done = runJob(h, jobRecord(1, "echo $$ > \"$QBR_FAKE_DIR/pid\"; exec sleep 30"));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, -15);
    EXPECT_EQ(done->error, "driver lost the server mid-job");
    EXPECT_TRUE(logHas(*h.log, "error", "job 1: lost the server, killing the job: POST /api/driver/jobs/1/lines -> 503: gone"));
    const pid_t pid = std::stoi(FakeExecutor::readLines(h.executor.file("pid")).at(0));
    EXPECT_TRUE(testkit::processGone(pid));
}

TEST(WorkerRetry, CompletionThatNeverGetsThroughIsLogged) {
    ServeHarness h;
    h.book.setScript([](std::int64_t, Endpoint endpoint, std::size_t) -> std::optional<FakeReply> {
        if (endpoint == Endpoint::complete) return FakeReply::text(503, "down");
        return std::nullopt;
    });
    // runJob would wait for a completion that never arrives, so the job is queued by hand and the
    // result of the serve loop is awaited instead.
    h.server.queueJob(jobRecord(1, "true"));
    h.serve(1);
    EXPECT_EQ(h.result(), 0);
    EXPECT_TRUE(logHas(*h.log, "error", "job 1: could not report completion: POST /api/driver/jobs/1/complete -> 503: down"));
    // The line about the finished job is logged only after the completion got through; here the
    // error takes its place.
    EXPECT_EQ(logCount(*h.log, "", "finished with exit"), 0u);
}

TEST(WorkerRetry, RevokedTokenMidJobStopsTheEngine) {
    ServeHarness h;
    h.book.setScript([](std::int64_t, Endpoint endpoint, std::size_t nth) -> std::optional<FakeReply> {
        if (endpoint == Endpoint::lines && nth >= 1) return FakeReply::text(401, "revoked");
        return std::nullopt;
    });
    // A long poll is in flight when the job learns of it; the engine must not wait it out.
    h.makeDriver({}, 2, 25.0);
    h.server.queueJob(jobRecord(1, "echo $$ > \"$QBR_FAKE_DIR/pid\"; exec sleep 30"));
    h.serve();
    EXPECT_EQ(h.result(15), 3);
    EXPECT_TRUE(logHas(*h.log, "error", "job 1: POST /api/driver/jobs/1/lines -> 401: revoked"));
    // The poll is cut short on purpose, so it must not be logged as if the server had failed.
    EXPECT_EQ(logCount(*h.log, "warn", "poll failed"), 0u) << dump(*h.log);
    EXPECT_EQ(h.book.requestCount(1, Endpoint::complete), 0u);
    const pid_t pid = std::stoi(FakeExecutor::readLines(h.executor.file("pid")).at(0));
    EXPECT_TRUE(testkit::processGone(pid));
    const auto calls = h.observer->calls();
    const auto finished = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.what == "finished"; });
    ASSERT_NE(finished, calls.end());
    // The server gets no completion with a revoked token, but the host is still told that the job
    // ended and why.
    EXPECT_EQ(finished->error, "driver token revoked mid-job");
}

TEST(WorkerShutdown, ClosesTheSpaceBeforeTheCompletionIsPosted) {
    ServeHarness h;
    std::atomic<bool> closedFirst{false};
    h.book.setScript([&](std::int64_t, Endpoint endpoint, std::size_t) -> std::optional<FakeReply> {
        // The check is made at the moment the completion arrives, since afterwards it could not be
        // told which came first. The flag starts as false, so the test also fails if no completion
        // comes.
        if (endpoint == Endpoint::complete) closedFirst = h.executor.closed() == std::vector<std::string>{"apply-1"};
        return std::nullopt;
    });
    h.server.queueJob(jobRecord(1, "exec sleep 30", "", "", "apply-1"));
    h.serve();
    // The first upload is the acknowledgement, sent before the executor starts. The second one
    // shows that the job has got past it.
    ASSERT_TRUE(h.book.waitUploads(1, 2, 10));  // the executor runs
    h.stop();
    EXPECT_EQ(h.result(), 130);
    ASSERT_EQ(h.book.completions(1).size(), 1u);
    EXPECT_TRUE(closedFirst) << dump(*h.log);
    // The worker closed it; the shutdown sweep found nothing more to close.
    EXPECT_EQ(h.executor.closed(), std::vector<std::string>{"apply-1"});
}

// The space is closed even though the executor never ran in this job, and again before the
// completion is posted.
TEST(WorkerShutdown, ClosesTheSpaceOfAJobStoppedBeforeItsExecutorStarted) {
    ServeHarness h;
    std::atomic<bool> closedFirst{false};
    h.book.setScript([&](std::int64_t, Endpoint endpoint, std::size_t) -> std::optional<FakeReply> {
        if (endpoint == Endpoint::complete) closedFirst = h.executor.closed() == std::vector<std::string>{"apply-1"};
        return std::nullopt;
    });
    h.server.setReply("GET", "/files/1", testkit::heldReply("download", "x"));
    nlohmann::json record = jobRecord(1, "touch \"$QBR_FAKE_DIR/ran\"", "", "", "apply-1");
    record["files"] = {{{"name", "a.txt"}, {"url", "/files/1"}}};
    h.server.queueJob(record);
    h.serve();
    ASSERT_TRUE(h.server.waitForRequest("/files/1", 10));
    // The flag is set directly and before the release, so the worker finds the engine stopping as
    // soon as its download is done. Calling stop() first would leave it open how the download
    // ends.
    h.driver->stopping().set();  // the engine stops while the job stages; its download still ends well
    h.server.release("download");
    h.stop();
    EXPECT_EQ(h.result(), 130);
    EXPECT_FALSE(FakeExecutor::exists(h.executor.file("ran")));
    EXPECT_TRUE(closedFirst) << dump(*h.log);
}

// The job is killed by the stop and its completion is refused each time, so the length of the
// shutdown is set by how long the worker goes on trying.
TEST(WorkerShutdown, CompletionGivesUpSoonOnceStopping) {
    ServeHarness h;
    h.book.setScript([](std::int64_t, Endpoint endpoint, std::size_t) -> std::optional<FakeReply> {
        if (endpoint == Endpoint::complete) return FakeReply::text(503, "down");
        return std::nullopt;
    });
    h.server.queueJob(jobRecord(1, "exec sleep 30"));
    h.serve();
    // The acknowledgement is enough here; it shows that the worker has the job before the clock is
    // started.
    ASSERT_TRUE(h.book.waitUploads(1, 1, 10));
    const auto start = std::chrono::steady_clock::now();
    h.stop();
    EXPECT_EQ(h.result(), 130);
    // The stopping window is 0.5 s here against 2 s before stopping.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.9);
    EXPECT_TRUE(logHas(*h.log, "error", "job 1: could not report completion: POST /api/driver/jobs/1/complete -> 503: down"));
}

TEST(WorkerShutdown, FourStubbornJobsAreAllKilled) {
    ServeHarness h;
    // Four slots let the jobs run at the same time; with fewer, some would still be waiting when
    // the engine stops.
    h.makeDriver({}, 4);
    for (int id = 1; id <= 4; ++id) h.server.queueJob(jobRecord(id, "trap '' TERM; while :; do sleep 0.05; done"));
    h.serve();
    // Two uploads per job mean that each has got past its acknowledgement, so the stop finds four
    // workers under way.
    for (int id = 1; id <= 4; ++id) ASSERT_TRUE(h.book.waitUploads(id, 2, 10));
    h.stop();
    EXPECT_EQ(h.result(), 130);
    for (int id = 1; id <= 4; ++id) {
        const auto done = h.book.completions(id);
        ASSERT_EQ(done.size(), 1u);
        // Each shell ignores SIGTERM, so -9 shows that every one of the four was followed up with
        // SIGKILL, and completed exactly once.
        EXPECT_EQ(done[0].exitCode, -9);
    }
}

// An executor that floods its output: every byte arrives, and the engine holds at most about the
// bound at a time. The normal suite floods 200 MB; QBR_FLOOD_BYTES asks for more (2 GiB and beyond).
TEST(WorkerFlood, EveryByteArrivesWithMemoryBounded) {
    // A build with sanitizers runs much slower, so it gets a tenth of the data. The variable, if
    // set, replaces either size and has to start with a number.
    std::size_t total = testkit::sanitized ? 20'000'000 : 200'000'000;
    if (const char* wanted = std::getenv("QBR_FLOOD_BYTES")) total = std::stoull(wanted);
    const std::size_t lineBytes = 1000;  // 999 characters and a line feed
    // Rounds down to whole lines: 200,000,000 bytes make 200,000 lines of 1000 bytes.
    const std::size_t lines = total / lineBytes;

    Timings timings = testkit::fastTimings();
    timings.heartbeat = 0.05;
    // Sets the bound on pending output to 8 MiB, far below the flood, so the job must be slowed
    // down to the pace of the uploads.
    timings.pendingOutputLimit = 8u << 20;
    ServeHarness h(timings);
    // The fake server runs in this same process. If it kept the bodies or the lines, its own
    // copies would count as growth and hide what the engine holds.
    h.server.keepBodies(false);
    h.book.countOnly(true);
    h.makeDriver();

    // Measures from here on, after the harness and the driver exist, so that their memory is not
    // counted as growth.
    testkit::PeakResident memory;
    // yes would go on forever; head ends it after the wanted number of lines, and a pipeline's
    // exit status is that of its last command, so the job ends with 0.
    const std::string script = "yes " + std::string(lineBytes - 1, 'x') + " | head -n " + std::to_string(lines);
    const auto done = runJob(h, jobRecord(1, script), 600);
    memory.stop();

    ASSERT_TRUE(done);
    EXPECT_EQ(done->exitCode, 0);
    EXPECT_EQ(h.book.lineCount(1), lines);
    // The line feeds are not part of the lines, so each counts 999 bytes, which makes 199,800,000
    // for the normal flood.
    EXPECT_EQ(h.book.byteCount(1), lines * (lineBytes - 1));
    // Without the bound the engine would have held the whole flood (and copies of it).
    const std::size_t growth = memory.growth();
    // Sanitizers add memory of their own, so the limit of 120 MiB is checked in plain builds only.
    if (!testkit::sanitized) {
        EXPECT_LT(growth, std::size_t{120} << 20) << "peak growth " << (growth >> 20) << " MiB";
    }
}

}  // namespace
}  // namespace qbr
