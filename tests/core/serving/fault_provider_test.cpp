// An LLM provider that misbehaves while the engine serves: each case gives one LLM job a faulty
// provider, then serves an ordinary job on the same loop, and checks that the LLM job ended with
// its exit code and error, said so in the log and in one end line, was reported exactly once, and
// that the engine kept serving.

#include "serve_fixture.h"

#include "fake_provider.h"
#include "raw_server.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qbr {
namespace {

using testkit::dump;
using testkit::jobRecord;
using testkit::logHas;
using testkit::ServeHarness;
using testkit::FakeProvider;
using Json = nlohmann::json;

struct Case {
    const char* what;
    std::function<void(FakeProvider&)> script;  // what the fake provider answers
    std::string rawReply;                       // with reset: a raw peer replaces the provider
    bool reset = false;
    double budget = 0;                          // the payload's timeout_seconds; 0 for the default
    std::int32_t exitCode;
    std::optional<std::string> error;
    std::string endLine;                        // the job's last line
    std::size_t calls;                          // requests the provider received
};

// Serves LLM job 1 against the case's provider and then shell job 2 on one loop.
void serveCase(const Case& c) {
    FakeProvider provider;
    std::unique_ptr<testkit::RawServer> raw;
    if (c.reset) raw = std::make_unique<testkit::RawServer>(c.rawReply, true);
    if (c.script) c.script(provider);

    ServeHarness h;
    std::map<std::string, std::string> env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    h.driver = std::make_shared<Driver>(h.api, ExecutorCommand{h.executor.path(), {h.executor.path()}, env},
                                        testkit::jobLimit(1),
                                        LLMAccount{"sk-test-wxyz", raw ? raw->url() : provider.baseURL()}, 1.0, h.log,
                                        testkit::fastTimings());
    h.driver->setObserver(h.observer);
    Json payload = {{"v", 1}, {"prompt", "Write a line."}, {"model", "m"}, {"role", "tailor"}};
    if (c.budget > 0) payload["timeout_seconds"] = c.budget;
    h.server.queueJob(jobRecord(1, payload.dump(), "", "llm"));
    h.server.queueJob(jobRecord(2, "echo next"));
    h.serve(2);
    ASSERT_TRUE(h.result(30)) << c.what << ": the serve loop did not end\n" << dump(*h.log);

    const auto done = h.book.completions(1);
    ASSERT_EQ(done.size(), 1u) << c.what << "\n" << dump(*h.log);
    EXPECT_EQ(done[0].exitCode, c.exitCode) << c.what;
    EXPECT_EQ(done[0].error, c.error) << c.what;
    const auto lines = h.book.lines(1);
    ASSERT_FALSE(lines.empty()) << c.what;
    EXPECT_EQ(lines.back(), c.endLine) << c.what;
    EXPECT_EQ(raw ? raw->connections() : provider.requestCount(), c.calls) << c.what;
    EXPECT_TRUE(logHas(*h.log, "", "job 1: finished with exit " + std::to_string(c.exitCode))) << c.what << "\n"
                                                                                              << dump(*h.log);
    if (c.error) {
        // The attempt's failure is logged with its message, the category set apart.
        const std::string message = c.error->substr(c.error->find(": ") + 2);
        EXPECT_TRUE(logHas(*h.log, "info", "llm tailor: attempt 1 failed after ")) << c.what << "\n" << dump(*h.log);
        EXPECT_TRUE(logHas(*h.log, "info", "): " + message)) << c.what << "\n" << dump(*h.log);
    }

    ASSERT_EQ(h.book.completions(2).size(), 1u) << c.what << ": the engine stopped serving\n" << dump(*h.log);
    EXPECT_EQ(h.book.lines(2), std::vector<std::string>{"next"}) << c.what;
}

TEST(FaultProvider, EveryProviderFaultEndsTheJobOnceAndServingGoesOn) {
    const Case cases[] = {
        {"stalls past the budget",
         [](FakeProvider& p) {
             auto held = FakeProvider::Reply::answer("never sent");
             held.hold = true;
             p.pushCompletion(held);
         },
         "", false, 0.6, 1, "transient: provider timed out after 1s",
         R"(__LLMEND__ {"ok": false, "category": "transient", "message": "provider timed out after 1s", "retryable": true})",
         1},
        {"resets the connection", nullptr, "", true, 0, 1,
         "transient: provider unreachable: URLError: Recv failure: Connection reset by peer",
         R"(__LLMEND__ {"ok": false, "category": "transient", "message": "provider unreachable: URLError: Recv failure: Connection reset by peer", "retryable": true})",
         2},
        {"answers 429 then 200",
         [](FakeProvider& p) {
             p.pushCompletion(FakeProvider::Reply::withStatus(429, "slow down"));
             p.pushCompletion(FakeProvider::Reply::answer("done"));
         },
         "", false, 0, 0, std::nullopt, R"(__LLMEND__ {"ok": true, "model": "m"})", 2},
        {"answers 200 with garbage",
         [](FakeProvider& p) { p.setDefaultCompletion(FakeProvider::Reply::withStatus(200, "<html>busy</html>")); },
         "", false, 0, 1, "transient: unreadable provider reply: ValueError",
         R"(__LLMEND__ {"ok": false, "category": "transient", "message": "unreadable provider reply: ValueError", "retryable": true})",
         2},
        // A content nested 60 000 levels deep once overflowed the stack when the reply was read.
        {"answers a content nested past the bound",
         [](FakeProvider& p) {
             const std::string deep = std::string(60000, '[') + std::string(60000, ']');
             p.setDefaultCompletion(FakeProvider::Reply::withStatus(
                 200, R"({"choices": [{"message": {"content": )" + deep + R"(}, "finish_reason": "stop"}]})"));
         },
         "", false, 0, 1, "transient: unreadable provider reply: ValueError",
         R"(__LLMEND__ {"ok": false, "category": "transient", "message": "unreadable provider reply: ValueError", "retryable": true})",
         2},
        {"answers more than the reply limit",
         [](FakeProvider& p) {
             p.setDefaultCompletion(FakeProvider::Reply::withStatus(
                 200, R"({"choices": [{"message": {"content": ")" + std::string(17u << 20, 'x') + R"("}}]})"));
         },
         "", false, 0, 1, "transient: provider unreachable: URLError: reply larger than 16777216 bytes",
         R"(__LLMEND__ {"ok": false, "category": "transient", "message": "provider unreachable: URLError: reply larger than 16777216 bytes", "retryable": true})",
         2},
    };
    for (const auto& c : cases) serveCase(c);
}

// What the provider or the job said goes to the server as it came (JSON-encoded there), however
// long and whatever it holds; only the log escapes and cuts it.
TEST(FaultProvider, TheServerGetsOutsideTextAsItCameAndOnlyTheLogEscapesIt) {
    FakeProvider provider;
    provider.setDefaultCompletion(FakeProvider::Reply::withStatus(400, "bad \x1b[31mrequest\x07 \xe2\x9c\x93 x"));
    ServeHarness h;
    std::map<std::string, std::string> env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    h.driver = std::make_shared<Driver>(h.api, ExecutorCommand{h.executor.path(), {h.executor.path()}, env},
                                        testkit::jobLimit(1), LLMAccount{"sk-test-wxyz", provider.baseURL()}, 1.0,
                                        h.log, testkit::fastTimings());
    const Json payload = {{"v", 1}, {"prompt", "Write a line."}, {"model", "m"}, {"role", "tailor"}};
    const std::string version(400, 'v');
    h.server.queueJob(jobRecord(1, payload.dump(), "", "llm"));
    h.server.queueJob(jobRecord(2, Json{{"v", version}, {"prompt", "p"}, {"model", "m"}}.dump(), "", "llm"));
    h.serve(2);
    ASSERT_TRUE(h.result(30)) << dump(*h.log);

    const std::string said = "provider HTTP 400: bad \x1b[31mrequest\x07 \xe2\x9c\x93 x";
    ASSERT_EQ(h.book.completions(1).size(), 1u) << dump(*h.log);
    EXPECT_EQ(h.book.completions(1)[0].error, "validation: " + said);
    ASSERT_FALSE(h.book.lines(1).empty());
    EXPECT_EQ(h.book.lines(1).back(),
              R"(__LLMEND__ {"ok": false, "category": "validation", "message": "provider HTTP 400: bad \u001b[31mrequest\u0007 \u2713 x", "retryable": false})");
    EXPECT_TRUE(logHas(*h.log, "info", "): provider HTTP 400: bad \\x1b[31mrequest\\x07 \xe2\x9c\x93 x")) << dump(*h.log);

    // A reason longer than a log line quotes reaches the server whole.
    const std::string reason = "bad llm payload: unsupported payload version '" + version + "'";
    ASSERT_EQ(h.book.completions(2).size(), 1u) << dump(*h.log);
    EXPECT_EQ(h.book.completions(2)[0].exitCode, 127);
    EXPECT_EQ(h.book.completions(2)[0].error, reason);
    EXPECT_TRUE(logHas(*h.log, "error", "job 2: " + reason.substr(0, 300))) << dump(*h.log);
    EXPECT_FALSE(logHas(*h.log, "error", reason)) << "the log line was not cut";

    for (const auto& line : h.log->entries()) {
        EXPECT_EQ(line.text.find('\x1b'), std::string::npos) << "raw ESC in: " << line.text;
        EXPECT_EQ(line.text.find('\x07'), std::string::npos) << "raw BEL in: " << line.text;
    }
}

}  // namespace
}  // namespace qbr
