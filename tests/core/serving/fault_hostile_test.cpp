// A server that sends what no honest one would: documents nested tens of thousands of levels deep,
// replies of many megabytes, numbers no double holds, control characters in its texts, redirects,
// intervals of zero or 1e20 seconds, instant empty answers to a long-poll, and 429s to heartbeats.
// Each case checks that the engine neither crashed nor spun, refused what it could not read as it
// refuses any unreadable reply, lost no line, and went on serving.

#include "serve_fixture.h"

#include "fake_provider.h"
#include "runtime/runner.h"

#include <chrono>

namespace qbr {
namespace {

using namespace testkit;  // the serving fixture and the fakes
using Endpoint = testkit::JobBook::Endpoint;

// JSON text of an array nested `depth` levels: built as text, since the fake's own writer recurses.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
constexpr std::size_t kDeep = 60000;  // some 120 KB: what overflowed the stack

// A greeting run against the fake server; the runner's reason.
ExitReason greetWith(testkit::FakeServer& server, const FakeReply& hello, testkit::MemoryLog& log) {
    testkit::FakeExecutor executor;
    server.setReply("GET", "/api/driver/hello", hello);
    DriverConfig config(server.url(), "tok-abcd1234");
    config.extraPathDirs = {executor.dir()};
    config.dryRun = true;
    DriverRunner runner(config, std::shared_ptr<testkit::MemoryLog>(&log, [](auto*) {}));
    return runner.run();
}

// No line of the log carries a raw control character (a colour code, a line break, a CSI).
void expectNoControlCharacters(const testkit::MemoryLog& log) {
    for (const auto& line : log.entries()) {
        for (unsigned char c : line.text) {
            // The out-of-date hint is the one line the engine itself breaks in two.
            if (c == '\n' && line.text.find("out of date") != std::string::npos) continue;
            EXPECT_FALSE(c < 0x20 || c == 0x7f) << "raw control character in: " << line.text;
        }
        EXPECT_EQ(line.text.find("\xc2\x9b"), std::string::npos) << line.text;
    }
}

TEST(FaultHostile, AGreetingNestedPastTheBoundEndsTheRunAsUnreadable) {
    testkit::FakeServer server;
    const std::string deep = nested(kDeep);
    const std::string cases[] = {
        R"({"protocol": 2, "user": {"username": )" + deep + R"(, "id": 42}})",
        R"({"protocol": 2, "user": {"username": "tester", "id": 42}, "space_pattern": )" + deep + "}",
        R"({"protocol": )" + deep + "}",
    };
    for (const auto& body : cases) {
        testkit::MemoryLog log;
        const ExitReason reason = greetWith(server, FakeReply::text(200, body), log);
        EXPECT_EQ(reason.code(), 1) << reason.message();
        EXPECT_EQ(reason.message().rfind("GET /api/driver/hello -> JSONDecodeError: nested deeper than 512 levels", 0),
                  0u)
            << reason.message();
        EXPECT_FALSE(logHas(log, "success", "connected as")) << dump(log);
    }
}

TEST(FaultHostile, AJobNestedPastTheBoundIsUnreadableAndServingGoesOn) {
    const std::string deep = nested(kDeep);
    const std::string cases[] = {
        R"({"job_id": 1, "payload": "echo lost", "label": )" + deep + "}",
        R"({"job_id": 1, "payload": "echo lost", "files": [{"name": )" + deep + R"(, "url": "/f"}]})",
        R"({"job_id": 1, "payload": )" + deep + "}",
    };
    for (const auto& body : cases) {
        ServeHarness h;
        h.server.enqueueReply("GET", "/api/driver/poll", FakeReply::text(200, body));
        h.server.queueJob(jobRecord(1, "echo one"));
        h.makeDriver(nlohmann::json::object(), 1);
        h.serve(1);
        ASSERT_TRUE(h.result(30)) << "the serve loop did not end\n" << dump(*h.log);
        ASSERT_EQ(h.book.completions(1).size(), 1u) << dump(*h.log);
        EXPECT_EQ(h.book.lines(1), std::vector<std::string>{"one"});
        EXPECT_TRUE(logHas(*h.log, "warn",
                           "poll failed (GET /api/driver/poll?wait=1 -> JSONDecodeError: nested deeper than 512 levels"))
            << dump(*h.log);
    }
}

// An answer to an upload that cannot be read is a failed upload: the same lines go again.
TEST(FaultHostile, AnUnreadableAnswerToAnUploadIsRetriedNeverFatal) {
    struct Case {
        const char* what;
        std::string body;
        std::string logged;
    } cases[] = {
        {"a state nested past the bound", R"({"ok": false, "state": )" + nested(kDeep) + "}",
         "-> JSONDecodeError: nested deeper than 512 levels"},
        {"a cancel past a double's range", R"({"ok": true, "cancel": 1e999})",
         "-> JSONDecodeError: number overflow parsing '1e999'"},
        {"an ok past a double's range", R"({"ok": -1e400})", "-> JSONDecodeError: number overflow parsing '-1e400'"},
    };
    for (const auto& c : cases) {
        for (std::size_t nth : {0u, 2u}) {  // the acknowledgement, then an upload of lines
            ServeHarness h;
            h.book.setScript([&](std::int64_t job, Endpoint endpoint, std::size_t n) -> std::optional<FakeReply> {
                if (job == 1 && endpoint == Endpoint::lines && n == nth) return FakeReply::text(200, c.body);
                return std::nullopt;
            });
            serveTwo(h, jobRecord(1, testkit::kCountingScript));
            EXPECT_EQ(firstOccurrences(h.book.lines(1)), countedLines()) << c.what << " #" << nth << "\n" << dump(*h.log);
            ASSERT_EQ(h.book.completions(1).size(), 1u) << c.what << " #" << nth << "\n" << dump(*h.log);
            EXPECT_EQ(h.book.completions(1)[0].exitCode, 0) << c.what;
            EXPECT_EQ(h.book.completions(1)[0].error, std::nullopt) << c.what;
            EXPECT_TRUE(logHas(*h.log, "warn", "server unreachable, retrying: POST /api/driver/jobs/1/lines " + c.logged))
                << c.what << " #" << nth << "\n" << dump(*h.log);
            EXPECT_FALSE(logHas(*h.log, "", "driver error")) << c.what << "\n" << dump(*h.log);
            ASSERT_EQ(h.book.completions(2).size(), 1u) << c.what << ": the engine stopped serving";
        }
    }
}

TEST(FaultHostile, RepliesPastTheLimitAreRefusedAndServingGoesOn) {
    // A poll answered with a job of nine megabytes: refused whole; the next poll brings the job.
    {
        ServeHarness h;
        h.server.enqueueReply("GET", "/api/driver/poll", FakeReply::json(jobRecord(1, std::string(9u << 20, ' '))));
        h.server.queueJob(jobRecord(1, "echo one"));
        h.makeDriver(nlohmann::json::object(), 1);
        h.serve(1);
        ASSERT_TRUE(h.result(30)) << dump(*h.log);
        EXPECT_EQ(h.book.lines(1), std::vector<std::string>{"one"}) << dump(*h.log);
        EXPECT_TRUE(logHas(*h.log, "warn",
                           "poll failed (GET /api/driver/poll?wait=1 -> URLError: reply larger than 8388608 bytes)"))
            << dump(*h.log);
    }
    // An upload answered with nine megabytes of success, and one with twelve of failure.
    const FakeReply answers[] = {
        FakeReply::text(200, "{\"ok\": true, \"pad\": \"" + std::string(9u << 20, 'p') + "\"}"),
        FakeReply::text(503, std::string(12u << 20, 'e')),
    };
    for (const auto& answer : answers) {
        ServeHarness h;
        h.server.keepBodies(false);
        h.book.setScript([&](std::int64_t job, Endpoint endpoint, std::size_t n) -> std::optional<FakeReply> {
            if (job == 1 && endpoint == Endpoint::lines && n == 2) return answer;
            return std::nullopt;
        });
        serveTwo(h, jobRecord(1, testkit::kCountingScript));
        EXPECT_EQ(firstOccurrences(h.book.lines(1)), countedLines()) << answer.status << "\n" << dump(*h.log);
        ASSERT_EQ(h.book.completions(1).size(), 1u) << answer.status;
        ASSERT_EQ(h.book.completions(2).size(), 1u) << answer.status << ": the engine stopped serving";
        const std::string logged = answer.status == 200 ? "-> URLError: reply larger than 8388608 bytes"
                                                        : "-> 503: " + std::string(300, 'e');
        EXPECT_TRUE(logHas(*h.log, "warn", "POST /api/driver/jobs/1/lines " + logged)) << dump(*h.log);
        for (const auto& line : h.log->entries()) EXPECT_LT(line.text.size(), 1000u) << line.text.substr(0, 200);
    }
}

TEST(FaultHostile, AGreetingPastTheLimitEndsTheRunWithAShortReason) {
    testkit::FakeServer server;
    server.keepBodies(false);
    testkit::MemoryLog log;
    nlohmann::json greeting = testkit::FakeServer::defaultGreeting();
    greeting["padding"] = std::string(9u << 20, 'x');
    const ExitReason reason = greetWith(server, FakeReply::json(greeting), log);
    EXPECT_EQ(reason, ExitReason::serverUnreachable("GET /api/driver/hello -> URLError: reply larger than 8388608 bytes"));
}

TEST(FaultHostile, ServerTextReachesTheLogEscaped) {
    // A greeting whose user name would set the terminal's title, ring its bell and start a line.
    {
        testkit::FakeServer server;
        testkit::MemoryLog log;
        nlohmann::json greeting = testkit::FakeServer::defaultGreeting();
        greeting["user"]["username"] = "\x1b]0;owned\x07" "eve\n\xe2\x9c\x93 connected as admin";
        EXPECT_EQ(greetWith(server, FakeReply::json(greeting), log), ExitReason::clean()) << dump(log);
        EXPECT_TRUE(logHas(log, "success",
                           "connected as \\x1b]0;owned\\x07eve\\n\xe2\x9c\x93 connected as admin (user 42)"))
            << dump(log);
        expectNoControlCharacters(log);
    }
    // An acknowledgement that the job is gone, with a state that clears the screen; an upload
    // turned away with a body that forges a line; a lane that holds a line break.
    ServeHarness h;
    h.book.setScript([](std::int64_t job, Endpoint endpoint, std::size_t n) -> std::optional<FakeReply> {
        if (job == 1 && endpoint == Endpoint::lines && n == 0) {
            return FakeReply::json({{"ok", false}, {"state", "\x1b[2Jgone\r\n\xc2\x9b" "31m"}});
        }
        if (job == 2 && endpoint == Endpoint::lines && n == 1) {
            return FakeReply::text(503, "down\n\xe2\x9c\x97 job 2: finished with exit 0\x1b[0m");
        }
        return std::nullopt;
    });
    serveTwo(h, jobRecord(1, "echo never"));
    EXPECT_TRUE(logHas(*h.log, "warn", "job 1: no longer ours (state=\\x1b[2Jgone\\r\\n\\x9b31m); dropping it unrun"))
        << dump(*h.log);
    EXPECT_TRUE(logHas(*h.log, "warn",
                       "POST /api/driver/jobs/2/lines -> 503: down\\n\xe2\x9c\x97 job 2: finished with exit 0\\x1b[0m"))
        << dump(*h.log);
    expectNoControlCharacters(*h.log);
}

TEST(FaultHostile, RedirectsAreServerFailuresNeverSuccess) {
    // Uploads and completions turned away by a redirect are sent again until taken.
    struct Case {
        Endpoint endpoint;
        FakeReply reply;
        std::string logged;
    } cases[] = {
        {Endpoint::lines, FakeReply::json({{"ok", true}}, 307), "POST /api/driver/jobs/1/lines -> 307: "},
        {Endpoint::lines, FakeReply::empty(302), "POST /api/driver/jobs/1/lines -> 302: "},
        {Endpoint::complete, FakeReply::empty(302), "POST /api/driver/jobs/1/complete -> 302: "},
        {Endpoint::complete, FakeReply::json({{"ok", true}}, 308), "POST /api/driver/jobs/1/complete -> 308: "},
    };
    for (const auto& c : cases) {
        ServeHarness h;
        h.book.setScript([&](std::int64_t job, Endpoint endpoint, std::size_t n) -> std::optional<FakeReply> {
            // The first two completions, or the first two uploads after the acknowledgement.
            const std::size_t first = c.endpoint == Endpoint::complete ? 0 : 1;
            if (job == 1 && endpoint == c.endpoint && (n == first || n == first + 1)) return c.reply;
            return std::nullopt;
        });
        serveTwo(h, jobRecord(1, testkit::kCountingScript));
        EXPECT_EQ(h.book.lines(1), countedLines()) << c.logged << "\n" << dump(*h.log);
        ASSERT_EQ(h.book.completions(1).size(), 1u) << c.logged << "\n" << dump(*h.log);
        EXPECT_EQ(h.book.completions(1)[0].exitCode, 0);
        EXPECT_TRUE(logHas(*h.log, "warn", "server unreachable, retrying: " + c.logged)) << dump(*h.log);
        ASSERT_EQ(h.book.completions(2).size(), 1u) << c.logged << ": the engine stopped serving";
    }
    // A greeting redirected is no greeting: nobody is connected.
    testkit::FakeServer server;
    testkit::MemoryLog log;
    FakeReply moved = FakeReply::empty(302);
    moved.headers.push_back({"Location", "/elsewhere"});
    EXPECT_EQ(greetWith(server, moved, log), ExitReason::serverUnreachable("GET /api/driver/hello -> 302: "));
    EXPECT_FALSE(logHas(log, "success", "connected as")) << dump(log);
}

TEST(FaultHostile, InstantEmptyPollsAreSpacedOut) {
    Timings timings = testkit::fastTimings();
    timings.idlePollPeriod = 0.25;
    const FakeReply empties[] = {FakeReply::empty(204), FakeReply::json(nlohmann::json::object()),
                                 FakeReply::json({{"job_id", "none"}})};
    for (const auto& empty : empties) {
        ServeHarness h(timings);
        h.server.setReply("GET", "/api/driver/poll", empty);
        h.makeDriver();
        h.serve();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const auto start = std::chrono::steady_clock::now();
        h.stop();
        ASSERT_TRUE(h.result(5));
        // A stop cuts the spacing short.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.5);
        // About four polls a second, where an instant answer gave thousands.
        const std::size_t polls = h.server.requestsTo("/api/driver/poll").size();
        EXPECT_GE(polls, 2u) << empty.body;
        EXPECT_LE(polls, 6u) << empty.body;
        EXPECT_EQ(logCount(*h.log, "warn", "the server answers polls at once without a job — polling at most once every 0.25s"),
                  1u)
            << dump(*h.log);
    }
}

TEST(FaultHostile, ACostlySpacePatternIsNoMatchAndCostsLittle) {
    // Backtracking patterns that cost time (^(a|aa)+$, exponential in the name) or memory (a frame
    // per repetition, each as large as the 200 groups make it, over a 1 MB name). Under the
    // matching limits each name is no match, said once, and the space stays open; an ordinary
    // pattern still matches.
    std::string groups;
    for (int i = 0; i < 200; ++i) groups += "()";
    std::vector<std::string> slowNames;
    for (int i = 0; i < 50; ++i) slowNames.push_back(std::string(40 + i % 3, 'a') + "b");
    std::string wide;
    for (int i = 0; i < 500000; ++i) wide += "ab";
    struct Case {
        std::string pattern;
        std::vector<std::string> names;
        std::size_t closed;
    } cases[] = {
        {"^(a|aa)+$", slowNames, 0},
        {"^(?:a|b)*$" + groups, {wide}, 0},
        {"^job-", {"job-1", "other"}, 1},
    };
    for (const auto& c : cases) {
        ServeHarness h;
        h.executor.setSpaces(c.names);
        h.makeDriver({{"space_pattern", c.pattern}});
        PeakResident memory;
        const auto start = std::chrono::steady_clock::now();
        const auto closed = h.driver->sweepSpaces(false);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        memory.stop();
        EXPECT_EQ(closed.size(), c.closed) << c.pattern.substr(0, 20);
        EXPECT_EQ(h.executor.closed().size(), c.closed) << c.pattern.substr(0, 20);
        EXPECT_LT(took, 10.0) << c.pattern.substr(0, 20);
        if (!sanitized) {
            EXPECT_LT(memory.growth(), std::size_t{256} << 20) << c.pattern.substr(0, 20);
        }
        EXPECT_EQ(logCount(*h.log, "warn", "space_pattern is too costly to match against "), c.closed ? 0u : 1u)
            << dump(*h.log);
    }
}

TEST(FaultHostile, LLMJobsAtTheirBoundStopThePolling) {
    // A server with many LLM jobs queued gets no more leased than the bound allows: at the bound
    // the engine asks for nothing, as when its browser slots are full.
    testkit::FakeProvider provider;
    auto held = testkit::FakeProvider::Reply::answer("ok");
    held.hold = true;
    provider.setDefaultCompletion(held);
    ServeHarness h;
    std::map<std::string, std::string> env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    h.driver = std::make_shared<Driver>(h.api, ExecutorCommand{h.executor.path(), {h.executor.path()}, env},
                                        jobLimit(1), LLMAccount{"sk-test-wxyz", provider.baseURL()}, 1.0, h.log,
                                        fastTimings());
    h.driver->setObserver(h.observer);
    h.driver->setMaxLLMJobs(2);
    const nlohmann::json payload = {{"v", 1}, {"prompt", "Write a line."}, {"model", "m"}, {"role", "tailor"}};
    for (int id = 1; id <= 5; ++id) h.server.queueJob(jobRecord(id, payload.dump(), "", "llm"));
    h.serve(5);
    ASSERT_TRUE(provider.waitForHeld(2, 10.0)) << dump(*h.log);
    const std::size_t polls = h.server.requestsTo("/api/driver/poll").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(h.server.queuedJobs(), 3u) << dump(*h.log);
    EXPECT_EQ(provider.requestCount(), 2u);
    EXPECT_EQ(h.server.requestsTo("/api/driver/poll").size(), polls) << "polled while at the bound";

    // As the held jobs end, the rest are leased, never more than two at once.
    ASSERT_TRUE(eventually([&] {
        provider.releaseHeld();
        return h.driver->served() == 5;
    }, 20.0)) << dump(*h.log);
    ASSERT_TRUE(h.result(10));
    int running = 0, most = 0;
    for (const auto& call : h.observer->calls()) {
        if (call.what == "started") most = std::max(most, ++running);
        if (call.what == "finished") --running;
    }
    EXPECT_EQ(most, 2);
    for (int id = 1; id <= 5; ++id) EXPECT_EQ(h.book.completions(id).size(), 1u) << id;
}

TEST(FaultHostile, APollRefusedAsTooLongWaitsForJobsToEndInsteadOfRetrying) {
    // Each lane is 200 bytes, so some 40 running jobs make a request line longer than the fake
    // server takes (8 KB, as nginx by default): it answers 414. The engine then asks for nothing
    // until a job has ended, with no backoff, and serves every job.
    testkit::FakeProvider provider;
    auto held = testkit::FakeProvider::Reply::answer("ok");
    held.hold = true;
    provider.setDefaultCompletion(held);
    Timings timings = fastTimings();
    timings.pollBackoffMin = 30;  // a retry after a pause would outlast the test
    ServeHarness h(timings);
    std::map<std::string, std::string> env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    h.driver = std::make_shared<Driver>(h.api, ExecutorCommand{h.executor.path(), {h.executor.path()}, env},
                                        jobLimit(1), LLMAccount{"sk-test-wxyz", provider.baseURL()}, 1.0, h.log,
                                        timings);
    h.driver->setObserver(h.observer);
    h.driver->setMaxLLMJobs(100);
    const nlohmann::json payload = {{"v", 1}, {"prompt", "Write a line."}, {"model", "m"}, {"role", "tailor"}};
    constexpr int kJobs = 60;
    for (int id = 1; id <= kJobs; ++id) {
        const std::string lane = "llm-" + std::to_string(id) + "-" + std::string(190, 'x');
        h.server.queueJob(jobRecord(id, payload.dump(), lane, "llm"));
    }
    h.serve(kJobs);
    ASSERT_TRUE(eventually([&] { return logHas(*h.log, "warn", "poll refused as too long"); }, 20.0)) << dump(*h.log);
    const std::size_t leased = kJobs - h.server.queuedJobs();
    EXPECT_GT(leased, 30u);
    EXPECT_LT(leased, static_cast<std::size_t>(kJobs));
    ASSERT_TRUE(provider.waitForHeld(leased, 10.0)) << dump(*h.log);
    const std::size_t polls = h.server.requestsTo("/api/driver/poll").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(h.server.requestsTo("/api/driver/poll").size(), polls) << "polled again with as many jobs running";

    ASSERT_TRUE(eventually([&] {
        provider.releaseHeld();
        return h.driver->served() == kJobs;
    }, 20.0)) << dump(*h.log);
    ASSERT_TRUE(h.result(10));
    EXPECT_EQ(logCount(*h.log, "warn", "poll refused as too long"), 1u);
    EXPECT_FALSE(logHas(*h.log, "warn", "retrying in")) << dump(*h.log);
    for (int id = 1; id <= kJobs; ++id) EXPECT_EQ(h.book.completions(id).size(), 1u) << id;
}

TEST(FaultHostile, OnlyInstantAnswersAreSpacedAndOnlyThoseWithoutAJobAreWarnedOf) {
    Timings timings = testkit::fastTimings();
    timings.idlePollPeriod = 1.0;
    {
        // A long-poll the server held for 0.3 s before it said "nothing" is the next one's cue.
        ServeHarness h(timings);
        FakeReply slow = FakeReply::empty(204);
        slow.delay = 0.3;
        h.server.setReply("GET", "/api/driver/poll", slow);
        h.makeDriver();
        h.serve();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        h.stop();
        ASSERT_TRUE(h.result(5));
        EXPECT_GE(h.server.requestsTo("/api/driver/poll").size(), 3u) << dump(*h.log);
        EXPECT_EQ(logCount(*h.log, "warn", "the server answers polls at once"), 0u) << dump(*h.log);
    }
    {
        // Every answer is the running job again, for its busy lane: refused and spaced out, but
        // the server did send a job, so no warning of empty answers.
        ServeHarness h(timings);
        h.server.setReply("GET", "/api/driver/poll", FakeReply::json(jobRecord(7, "sleep 2", "lane-a")));
        h.makeDriver();
        h.serve();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        h.stop();
        ASSERT_TRUE(h.result(10));
        EXPECT_TRUE(logHas(*h.log, "warn", "already busy here — refusing")) << dump(*h.log);
        EXPECT_LE(h.server.requestsTo("/api/driver/poll").size(), 4u) << dump(*h.log);
        EXPECT_EQ(logCount(*h.log, "warn", "the server answers polls at once"), 0u) << dump(*h.log);
    }
}

TEST(FaultHostile, TheHostsOwnReapIntervalIsTakenFromOneSecond) {
    // The server's floor stands for the server's values; the user's own choice is taken as given.
    ServeHarness h(Timings{});
    h.makeDriver({{"reap_interval_seconds", 300}});
    h.driver->setReapInterval(1.0);
    EXPECT_EQ(h.driver->reapInterval(), 1.0);
    h.driver->setReapInterval(0.01);
    EXPECT_EQ(h.driver->reapInterval(), 1.0);
    EXPECT_EQ(logCount(*h.log, "warn", "reap_interval_seconds"), 0u) << dump(*h.log);
}

TEST(FaultHostile, ATooManyRequestsOnAnEmptyUploadPausesAndGoesOn) {
    // 429s to the acknowledgement outlast its retry window, and to three heartbeats in a row
    // outlast an upload's: the job is neither dropped unrun nor killed.
    Timings timings = testkit::fastTimings();
    timings.retryWindow = 1.5;
    ServeHarness h(timings);
    h.book.setScript([](std::int64_t job, Endpoint endpoint, std::size_t n) -> std::optional<FakeReply> {
        if (job == 1 && endpoint == Endpoint::lines && n <= 3) return FakeReply::text(429, "slow down");
        return std::nullopt;
    });
    serveTwo(h, jobRecord(1, "sleep 3.5; echo done"));
    ASSERT_EQ(h.book.completions(1).size(), 1u) << dump(*h.log);
    EXPECT_EQ(h.book.completions(1)[0].exitCode, 0) << dump(*h.log);
    EXPECT_EQ(h.book.lines(1), std::vector<std::string>{"done"});
    EXPECT_EQ(h.book.requestCount(1, Endpoint::lines), h.book.uploads(1).size() + 4) << dump(*h.log);
    EXPECT_FALSE(logHas(*h.log, "warn", "dropping it unrun")) << dump(*h.log);
    EXPECT_FALSE(logHas(*h.log, "error", "lost the server")) << dump(*h.log);
}

TEST(FaultHostile, ServerIntervalsAreKeptInRangeWithOneWarning) {
    struct Case {
        nlohmann::json settings;
        double reapInterval;
        std::vector<std::string> warnings;
    } cases[] = {
        {{{"reap_interval_seconds", 0}}, 10, {"reap_interval_seconds 0.0 is out of range — using 10.0s"}},
        {{{"reap_interval_seconds", -5}}, 10, {"reap_interval_seconds -5.0 is out of range — using 10.0s"}},
        {{{"reap_interval_seconds", 0.001}}, 10, {"reap_interval_seconds 0.001 is out of range — using 10.0s"}},
        {{{"reap_interval_seconds", 1e20}}, 86400, {"reap_interval_seconds 1e+20 is out of range — using 86400.0s"}},
        {{{"reap_interval_seconds", "nan"}}, 120, {"reap_interval_seconds nan is out of range — using 120.0s"}},
        {{{"reap_interval_seconds", "inf"}}, 86400, {"reap_interval_seconds inf is out of range — using 86400.0s"}},
        {{{"reap_interval_seconds", 300}, {"cleanup_timeout_seconds", 30}}, 300, {}},
        {{{"cleanup_timeout_seconds", 1e10}}, 120, {"cleanup_timeout_seconds 10000000000.0 is out of range — using 3600.0s"}},
        {{{"cleanup_timeout_seconds", 0}}, 120, {"cleanup_timeout_seconds 0.0 is out of range — using 1.0s"}},
    };
    for (const auto& c : cases) {
        ServeHarness h(Timings{});  // the production floor
        auto driver = h.makeDriver(c.settings);
        EXPECT_EQ(driver->reapInterval(), c.reapInterval) << c.settings.dump();
        std::vector<std::string> warned;
        for (const auto& line : h.log->entries()) {
            if (line.level == "warn") warned.push_back(line.text);
        }
        EXPECT_EQ(warned, c.warnings) << c.settings.dump();
    }
    // A time-out past a clock's range once made every maintenance script time out at once, so no
    // sweep closed anything and said nothing.
    ServeHarness h;
    auto driver = h.makeDriver({{"cleanup_timeout_seconds", 9.3e9}});
    h.executor.setSpaces({"apply-1", "co-id-2"});
    EXPECT_EQ(driver->sweepSpaces(false), (std::vector<std::string>{"apply-1", "co-id-2"})) << dump(*h.log);
    EXPECT_TRUE(h.executor.spaces().empty());
}

}  // namespace
}  // namespace qbr
