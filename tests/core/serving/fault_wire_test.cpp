// A server whose replies break on the wire: cut short of their Content-Length, reset mid-reply,
// stalled until the idle time-out, a greeting of a hundred megabytes (past the reply limit), a
// greeting that is not UTF-8. Each case checks that the engine kept serving (or, at start-up, ended
// with a clear reason), lost no line, reported every job and said what happened.

#include "serve_fixture.h"

#include "runtime/runner.h"

#include <malloc.h>

#include <iterator>

namespace qbr {
namespace {

using namespace testkit;  // the serving fixture and the fakes
using Endpoint = testkit::JobBook::Endpoint;

struct Fault {
    const char* what;
    WireFault wire;
    // What the warning about it says (curl's description). A connection taken from the pool that
    // dies before a byte of the answer is one the server may have closed as idle, so curl sends the
    // request once more on a fresh one: then nothing failed and nothing is logged. Such cases say
    // nullptr.
    const char* logged;
    // Another text that says the same: a stall ends at the idle time-out or at the reply's deadline,
    // whichever the clock reaches first, and the tests give both the same limit.
    const char* loggedOtherwise = nullptr;
};

// The ways a reply can break. A stall outlasts the idle time-out the tests give every request.
const Fault kFaults[] = {
    {"reset before a byte", {std::nullopt, 0.0, true}, nullptr},
    {"closed before a byte", {std::nullopt, 0.0, false}, nullptr},
    {"cut short", {3, 0.0, false}, "transfer closed with"},
    {"reset mid-reply", {3, 0.0, true}, "Connection reset by peer"},
    {"stalled mid-reply", {3, 30.0, false}, "timed out", "no whole reply"},
};

// One warning that begins as given and carries the fault's description, or none for a fault
// that curl mends on its own.
void expectWarning(const testkit::MemoryLog& log, const std::string& begins, const Fault& fault) {
    if (fault.logged == nullptr) return;
    EXPECT_TRUE(logHas(log, "warn", begins)) << fault.what << "\n" << dump(log);
    EXPECT_TRUE(logHas(log, "warn", fault.logged) ||
                (fault.loggedOtherwise != nullptr && logHas(log, "warn", fault.loggedOtherwise)))
        << fault.what << "\n" << dump(log);
}

// Production waits a request 20 s or more without progress; these tests give up on a stalled
// reply sooner. The long-polls (1 s) ask for less than that, so only a stall trips it.
constexpr double kIdleLimit = 2.5;

// A stalled reply takes the idle limit before it counts as failed: the retries must outlast it.
Timings patientTimings() {
    Timings timings = testkit::fastTimings();
    timings.retryWindow = 10;
    return timings;
}

TEST(FaultWire, AnUploadWhoseReplyBreaksLosesNoLine) {
    for (const auto& fault : kFaults) {
        ServeHarness h(patientTimings());
        // The second upload of job 1's output (its first lines) reaches the server, whose answer breaks.
        h.book.setScript([&fault](std::int64_t job, Endpoint endpoint, std::size_t nth) -> std::optional<FakeReply> {
            if (job == 1 && endpoint == Endpoint::lines && nth == 1) return FakeReply::broken({{"ok", true}}, fault.wire);
            return std::nullopt;
        });
        serveTwo(h, jobRecord(1, testkit::kCountingScript), kIdleLimit);
        EXPECT_EQ(firstOccurrences(h.book.lines(1)), countedLines()) << fault.what << "\n" << dump(*h.log);
        ASSERT_EQ(h.book.completions(1).size(), 1u) << fault.what;
        EXPECT_EQ(h.book.completions(1)[0].exitCode, 0) << fault.what;
        ASSERT_EQ(h.book.completions(2).size(), 1u) << fault.what << ": the engine stopped serving";
        EXPECT_EQ(h.book.lines(2), std::vector<std::string>{"next"}) << fault.what;
        expectWarning(*h.log, "server unreachable, retrying: POST /api/driver/jobs/1/lines", fault);
    }
}

TEST(FaultWire, ACompletionWhoseReplyBreaksIsSentAgain) {
    for (const auto& fault : kFaults) {
        ServeHarness h(patientTimings());
        h.book.setScript([&fault](std::int64_t job, Endpoint endpoint, std::size_t nth) -> std::optional<FakeReply> {
            if (job == 1 && endpoint == Endpoint::complete && nth == 0) return FakeReply::broken({{"ok", true}}, fault.wire);
            return std::nullopt;
        });
        serveTwo(h, jobRecord(1, "echo one"), kIdleLimit);
        // The server took the first completion but its answer was lost; the engine cannot tell and
        // reports the same end again (the server keeps the first).
        const auto done = h.book.completions(1);
        ASSERT_EQ(done.size(), 2u) << fault.what << "\n" << dump(*h.log);
        EXPECT_EQ(done[0].exitCode, 0) << fault.what;
        EXPECT_EQ(done[1].exitCode, 0) << fault.what;
        EXPECT_EQ(h.book.lines(1), std::vector<std::string>{"one"}) << fault.what;
        ASSERT_EQ(h.book.completions(2).size(), 1u) << fault.what << ": the engine stopped serving";
        expectWarning(*h.log, "server unreachable, retrying: POST /api/driver/jobs/1/complete", fault);
    }
}

TEST(FaultWire, APollWhoseReplyBreaksIsRetriedAndServingGoesOn) {
    for (const auto& fault : kFaults) {
        ServeHarness h;
        // The job in the broken reply never reaches the engine; the server hands it out again later.
        h.server.enqueueReply("GET", "/api/driver/poll", FakeReply::broken(jobRecord(1, "echo lost"), fault.wire));
        h.server.queueJob(jobRecord(1, "echo one"));
        h.makeDriver(nlohmann::json::object(), 1);
        h.api->setTimeoutCap([] { return std::optional<double>(kIdleLimit); });
        h.serve(1);
        ASSERT_TRUE(h.result(30)) << fault.what << ": the serve loop did not end\n" << dump(*h.log);
        ASSERT_EQ(h.book.completions(1).size(), 1u) << fault.what << "\n" << dump(*h.log);
        EXPECT_EQ(h.book.lines(1), std::vector<std::string>{"one"}) << fault.what;
        expectWarning(*h.log, "poll failed (GET /api/driver/poll?wait=1 -> URLError: ", fault);
    }
}

TEST(FaultWire, ADownloadThatBreaksFailsItsJobAndLeavesNoFile) {
    Timings timings = testkit::fastTimings();
    timings.downloadTimeout = 1.0;  // the stall outlasts it
    for (const auto& fault : kFaults) {
        if (fault.logged == nullptr) continue;  // curl may mend those on its own (see kFaults)
        testkit::PrivateHome home;
        ServeHarness h(timings);
        FakeReply file = FakeReply::text(200, std::string(256 << 10, 'f'));
        file.wire = fault.wire;
        file.wire->bodyBytes = fault.wire.bodyBytes ? std::optional<std::size_t>(100 << 10) : std::nullopt;
        h.server.setReply("GET", "/files/1", file);
        nlohmann::json job = jobRecord(1, "touch \"$QBR_FAKE_DIR/ran\"");
        job["files"] = {{{"name", "cv.pdf"}, {"url", "/files/1"}}};
        serveTwo(h, job, kIdleLimit);
        const auto done = h.book.completions(1);
        ASSERT_EQ(done.size(), 1u) << fault.what << "\n" << dump(*h.log);
        EXPECT_EQ(done[0].exitCode, 127) << fault.what;
        EXPECT_EQ(done[0].error, "file staging failed") << fault.what;
        // The line names the kind of failure only; curl's description stays out of it.
        EXPECT_TRUE(logHas(*h.log, "error", "job 1: file staging failed: URLError")) << fault.what << "\n"
                                                                                    << dump(*h.log);
        EXPECT_FALSE(testkit::FakeExecutor::exists(h.executor.file("ran"))) << fault.what;
        EXPECT_EQ(home.stagedFolders(), 0u) << fault.what << ": a staged folder was left behind";
        ASSERT_EQ(h.book.completions(2).size(), 1u) << fault.what << ": the engine stopped serving";
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kHugeGreeting = 10u << 20;  // sanitizers make every byte slow to parse
constexpr bool kMeasureMemory = false;            // and keep what was freed
#else
constexpr std::size_t kHugeGreeting = 100u << 20;
constexpr bool kMeasureMemory = true;
#endif

TEST(FaultWire, GreetingsThatBreakEndTheRunWithAClearReason) {
    testkit::FakeExecutor executor;
    testkit::FakeServer server;
    struct Case {
        const char* what;
        FakeReply hello;
        std::string reason;  // how the reason's message begins
    } cases[] = {
        {"reset mid-reply", FakeReply::broken(testkit::FakeServer::defaultGreeting(), {3, 0.0, true}),
         "GET /api/driver/hello -> URLError: "},
        {"cut short", FakeReply::broken(testkit::FakeServer::defaultGreeting(), {3, 0.0, false}),
         "GET /api/driver/hello -> URLError: "},
        {"not UTF-8", FakeReply::text(200, "{\"protocol\": 2, \"user\": \"\xc3\x28\"}"),
         "GET /api/driver/hello -> JSONDecodeError: "},
        {"a hundred megabytes that are not JSON", FakeReply::text(200, std::string(kHugeGreeting, '<')),
         "GET /api/driver/hello -> URLError: reply larger than 8388608 bytes"},
    };
    for (const auto& c : cases) {
        server.setReply("GET", "/api/driver/hello", c.hello);
        DriverConfig config(server.url(), "tok-abcd1234");
        config.extraPathDirs = {executor.dir()};
        auto log = std::make_shared<testkit::MemoryLog>();
        DriverRunner runner(config, log);
        const ExitReason reason = runner.run();
        EXPECT_EQ(reason.code(), 1) << c.what << ": " << reason.message();
        EXPECT_EQ(reason.message().substr(0, c.reason.size()), c.reason) << c.what << ": " << reason.message();
        // The reason is shown to the user and logged: it quotes little of what the server sent.
        EXPECT_LT(reason.message().size(), 1000u) << c.what;
        ASSERT_FALSE(log->entries().empty());
        EXPECT_EQ(log->entries().back().text, reason.message()) << c.what;
        EXPECT_TRUE(server.requestsTo("/api/driver/poll").empty()) << c.what;
    }
}

// Bytes the allocator has handed out and not had back.
std::size_t heapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A greeting is read whole (it must be parsed), but never past the reply limit: one of a hundred
// megabytes ends the run at the limit, and one just under it is served from and not kept.
TEST(FaultWire, AHugeGreetingIsRefusedAtTheLimitAndALargeOneIsNotKept) {
    testkit::FakeExecutor executor;
    testkit::FakeServer server;
    server.keepBodies(false);
    testkit::JobBook book(server);
    const std::size_t before = heapInUse();
    const auto runner = [&](std::shared_ptr<testkit::MemoryLog> log) {
        DriverConfig config(server.url(), "tok-abcd1234");
        config.extraPathDirs = {executor.dir()};
        config.serveJobs = 1;
        config.pollWait = 1;
        return std::make_unique<DriverRunner>(config, log);
    };
    {
        nlohmann::json greeting = testkit::FakeServer::defaultGreeting();
        greeting["padding"] = std::string(kHugeGreeting, 'x');
        server.setReply("GET", "/api/driver/hello", FakeReply::json(greeting));
    }
    {
        auto log = std::make_shared<testkit::MemoryLog>();
        EXPECT_EQ(runner(log)->run(),
                  ExitReason::serverUnreachable("GET /api/driver/hello -> URLError: reply larger than 8388608 bytes"));
    }

    const std::size_t large = Api::replyLimit - 4096;
    {
        nlohmann::json greeting = testkit::FakeServer::defaultGreeting();
        greeting["padding"] = std::string(large, 'x');
        server.setReply("GET", "/api/driver/hello", FakeReply::json(greeting));
    }
    auto log = std::make_shared<testkit::MemoryLog>();
    auto serving = runner(log);
    auto run = std::async(std::launch::async, [&serving] { return serving->run(); });
    ASSERT_TRUE(eventually([&] { return logHas(*log, "success", "serving up to"); }, 60)) << dump(*log);
    EXPECT_TRUE(logHas(*log, "success", "connected as tester (user 42)")) << dump(*log);
    if (kMeasureMemory) {
        // With the fake's own copies gone, a serving engine holds nothing of the greeting's size.
        // Counted in allocated bytes, not resident memory: the allocator keeps pages of what
        // the parse freed for later use.
        server.clearReplies();
        EXPECT_LT(heapInUse(), before + large / 2) << heapInUse() << " bytes, " << before << " before";
    }
    server.queueJob(jobRecord(1, "echo served"));
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << dump(*log);
    EXPECT_EQ(run.get(), ExitReason::clean()) << dump(*log);
    ASSERT_EQ(book.completions(1).size(), 1u) << dump(*log);
    EXPECT_EQ(book.lines(1), std::vector<std::string>{"served"});
}

}  // namespace
}  // namespace qbr
