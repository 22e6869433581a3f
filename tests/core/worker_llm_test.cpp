// LLM jobs end to end: the serve loop leases them from the fake server, the worker calls the fake
// provider and heartbeats while the call waits, and the answer comes back as chunk lines and one
// end line.

#include "serving/serve_fixture.h"

#include "base/errors.h"
#include "fake_provider.h"
#include "llm/llm_payload.h"
#include "runtime/llm_run.h"
#include "runtime/worker.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace qbr {
namespace {

using testkit::dump;
using testkit::eventually;
using testkit::jobRecord;
using testkit::logHas;
using testkit::ServeHarness;
using testkit::FakeProvider;
using testkit::FakeReply;
using Endpoint = testkit::JobBook::Endpoint;
using Json = nlohmann::json;

// Sizes the output for three bytes per four characters, which is what EVP_DecodeBlock writes, then
// cuts off the bytes that only stand for padding. "aGVsbG8=" has 8 characters, so 6 bytes are
// decoded, and the one '=' takes the result down to the 5 bytes of "hello". The text must be a
// whole number of four-character groups.
std::string decodeBase64(const std::string& text) {
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // Text that is not valid Base64 comes back as an empty string, so a comparison with a
    // non-empty reply fails instead of passing on garbage.
    if (n < 0) return {};
    out.resize(static_cast<std::size_t>(n));
    // EVP_DecodeBlock counts the padding as zero bytes.
    const std::size_t pad = (text.size() >= 1 && text.back() == '=') + (text.size() >= 2 && text[text.size() - 2] == '=');
    // Without this cut a text ending in "==" would come back with two extra zero bytes and not
    // equal the original.
    out.resize(out.size() - pad);
    return out;
}

// True when a thread of this process has that name.
bool threadNamed(const std::string& name) {
    // Linux lists one directory per thread here, and its comm file holds the thread's name. The
    // kernel keeps at most 15 characters of a name, so a longer one would never match; names such
    // as "job-11" fit.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string text;
        // getline drops the line feed that ends comm, which lets the comparison below be exact.
        std::getline(comm, text);
        if (text == name) return true;
    }
    return false;
}

// Fields in extra replace the defaults or are added to them, so a test spells out just what
// differs; a null value overrides too. The default prompt is 13 bytes long, and the log lines
// expected further down count on that.
Json llmPayload(Json extra = Json::object()) {
    Json payload = {{"v", 1}, {"prompt", "Write a line."}, {"model", "m"}, {"role", "tailor"}};
    for (auto& [key, value] : extra.items()) payload[key] = value;
    return payload;
}

// Takes the payload as text and not as Json so that a test can also send something that does not
// parse.
Json llmJob(std::int64_t id, const std::string& payloadText, const std::string& label = "") {
    return jobRecord(id, payloadText, label, "llm");
}

// The serve loop with an LLM key and the fake provider as the LLM base.
class LLMJobs : public ::testing::Test {
protected:
    ServeHarness h;
    FakeProvider provider;

    // An empty key makes a driver without LLM access, and no base means the fake provider's
    // address. A test that needs other settings must call this before run() or serve(), because
    // run() builds a default driver when none is there yet.
    void makeDriver(std::string key = "sk-test-wxyz", std::optional<std::string> base = std::nullopt,
                    std::int64_t maxJobs = 2, Timings timings = quickTimings()) {
        std::map<std::string, std::string> env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
        h.driver = std::make_shared<Driver>(h.api, ExecutorCommand{h.executor.path(), {h.executor.path()}, env},
                                            testkit::jobLimit(maxJobs),
                                            LLMAccount{std::move(key), base.value_or(provider.baseURL())}, 1.0, h.log,
                                            timings);
        // The driver is built here and not through the harness's own makeDriver, so the harness's
        // observer has to be attached by hand.
        h.driver->setObserver(h.observer);
    }
    // A lost server is given up on after half a second of failed uploads instead of two.
    static Timings quickTimings() {
        Timings t = testkit::fastTimings();
        t.retryWindow = 0.5;
        return t;
    }
    // Serves the job until its completion arrives, then stops serving.
    std::optional<testkit::JobBook::Completion> run(const Json& job) {
        // A driver the test has already made is kept, which is how a special key, base or timing
        // reaches the job.
        if (!h.driver) makeDriver();
        return testkit::runJob(h, job);
    }
    // Every upload after the acknowledgement gets this reply.
    void answerUploadsAfterTheAck(FakeReply reply) {
        // The count starts at zero, so upload 0 is the acknowledgement and goes through as usual.
        // Other endpoints are left alone too, so a completion can still arrive while the uploads
        // fail. The reply is captured by value because the script is called long after this method
        // has returned.
        h.book.setScript([reply](std::int64_t, Endpoint endpoint, std::size_t nth) -> std::optional<FakeReply> {
            if (endpoint == Endpoint::lines && nth > 0) return reply;
            return std::nullopt;
        });
    }
    // The provider holds its next answer until the client gives up.
    void holdTheNextAnswer() {
        // The text is never delivered. Tests wait for the held call with waitForHeld and then
        // check through abandoned() that the client dropped it.
        auto held = FakeProvider::Reply::answer("never sent");
        held.hold = true;
        provider.pushCompletion(held);
    }
};

TEST(LLMPayload, AcceptsVersionOneWithAPromptAndAModel) {
    // Text that is not JSON gives the same message wherever the parse broke: the truncated object
    // fails at its end but still reports column 1.
    struct Case {
        std::string payload;
        std::string error;  // empty: accepted
    } cases[] = {
        {"not json", "Expecting value: line 1 column 1 (char 0)"},
        {"", "Expecting value: line 1 column 1 (char 0)"},
        {"{\"v\": 1,", "Expecting value: line 1 column 1 (char 0)"},
        {"[1, 2]", "payload is not a JSON object"},
        {"\"text\"", "payload is not a JSON object"},
        {R"({"prompt": "p", "model": "m"})", "unsupported payload version None"},
        {R"({"v": null, "prompt": "p", "model": "m"})", "unsupported payload version None"},
        {R"({"v": true, "prompt": "p", "model": "m"})", "unsupported payload version True"},
        {R"({"v": "1", "prompt": "p", "model": "m"})", "unsupported payload version '1'"},
        {R"({"v": 2, "prompt": "p", "model": "m"})", "unsupported payload version 2"},
        {R"({"v": 1.5, "prompt": "p", "model": "m"})", "unsupported payload version 1.5"},
        {R"({"v": 1, "model": "m"})", "missing prompt"},
        {R"({"v": 1, "prompt": "", "model": "m"})", "missing prompt"},
        {R"({"v": 1, "prompt": "p"})", "missing model"},
        {R"({"v": 1, "prompt": "p", "model": 0})", "missing model"},
        {R"({"v": 1, "prompt": "p", "model": "m"})", ""},
        {R"({"v": 1.0, "prompt": "p", "model": "m", "extra": [1]})", ""},
    };
    for (const auto& c : cases) {
        try {
            // A refused payload throws here, so the next check is reached just for accepted ones
            // and fails when an expected error did not come.
            const Json parsed = LLMPayload::parse(c.payload).request();
            EXPECT_EQ(c.error, "") << c.payload;
            // The request is the whole payload, with fields the parser does not check, such as
            // "extra", kept as they were.
            EXPECT_EQ(parsed, Json::parse(c.payload));
        } catch (const PyError& e) {
            EXPECT_EQ(e.pyName(), "ValueError") << c.payload;
            EXPECT_EQ(e.message(), c.error) << c.payload;
        }
    }
}

// The reply is encoded once as a whole and then cut, so the lines have to be joined in order to
// give the reply back. The prefix takes 12 characters in front of the Base64 text.
TEST(LLMChunkLines, CutsTheBase64OfTheUtf8BytesInto8000CharacterLines) {
    // An empty reply makes no line at all, not a line with a bare prefix.
    EXPECT_TRUE(llmChunkLines("").empty());
    EXPECT_EQ(llmChunkLines("hello"), std::vector<std::string>{"__LLMCHUNK__aGVsbG8="});
    // These four bytes encode to text with a '/', which shows the standard Base64 alphabet and not
    // the one made for URLs. The first two bytes are a single UTF-8 character, so it is bytes that
    // are encoded and not characters.
    EXPECT_EQ(llmChunkLines("\xc3\xa9?>"), std::vector<std::string>{"__LLMCHUNK__w6k/Pg=="});

    // 10000 bytes fill 3334 groups of three, the last one padded, and make 13336 characters: one
    // full line of 8000 and a second one of 5336.
    const std::string reply(10000, 'a');
    const auto lines = llmChunkLines(reply);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 12u + 8000u);
    EXPECT_EQ(lines[1].size(), 12u + 5336u);
    std::string encoded;
    for (const auto& line : lines) {
        ASSERT_EQ(line.rfind("__LLMCHUNK__", 0), 0u);
        encoded += line.substr(12);
    }
    EXPECT_EQ(decodeBase64(encoded), reply);

    // Exactly 8000 characters of Base64 make one line.
    EXPECT_EQ(llmChunkLines(std::string(6000, 'x')).size(), 1u);
}

// Follows one job through its whole exchange: an empty acknowledgement, possibly some empty beats,
// and a last upload that holds both chunk lines and the end line together.
TEST_F(LLMJobs, AnAnswerArrivesAsChunkLinesAndTheEndLineInOneUpload) {
    const std::string reply(10000, 'r');
    provider.pushCompletion(
        FakeProvider::Reply::answer(reply, "served-model", {{"prompt_tokens", 12}, {"completion_tokens", 3}}));
    const auto done = run(llmJob(42, llmPayload().dump()));
    // The ASSERT ends the test when no completion came, since the lines after it read through the
    // optional. The dumped log then tells how far the job got.
    ASSERT_TRUE(done) << dump(*h.log);
    EXPECT_EQ(done->exitCode, 0);
    EXPECT_FALSE(done->error);

    const auto uploads = h.book.uploads(42);
    // The number of beats depends on timing, so just the first and last uploads are fixed; there
    // must be at least those two.
    ASSERT_GE(uploads.size(), 2u);
    EXPECT_TRUE(uploads.front().lines.empty());  // the acknowledgement
    const auto& answer = uploads.back().lines;
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer[0].size(), 12u + 8000u);
    EXPECT_EQ(answer[1].size(), 12u + 5336u);
    EXPECT_EQ(decodeBase64(answer[0].substr(12) + answer[1].substr(12)), reply);
    // The outer fields keep the order ok, model, usage, while the counts inside usage come out
    // sorted by name, as nlohmann::json stores objects: completion_tokens precedes prompt_tokens
    // although the provider was given them the other way round.
    EXPECT_EQ(answer[2],
              R"(__LLMEND__ {"ok": true, "model": "served-model", "usage": {"completion_tokens": 3, "prompt_tokens": 12}})");
    // Whatever lies between the acknowledgement and the answer is a beat and must carry no lines,
    // or part of the answer would have been sent early.
    for (std::size_t i = 1; i + 1 < uploads.size(); ++i) EXPECT_TRUE(uploads[i].lines.empty());

    const auto sent = provider.requests();
    // One request means the answer was taken at the first try, with the driver's key sent as a
    // bearer token.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-test-wxyz");
    EXPECT_TRUE(logHas(*h.log, "info", "job 42 [llm] role=tailor model=m (13 bytes prompt)")) << dump(*h.log);
    EXPECT_TRUE(logHas(*h.log, "info", "llm tailor: model=served-model prompt_chars=13 reply_chars=10000 "));
    EXPECT_TRUE(logHas(*h.log, "success", "job 42: finished with exit 0"));
}

TEST_F(LLMJobs, HeartbeatsWhileTheProviderWorks) {
    auto slow = FakeProvider::Reply::answer("done", "m");
    // A delay of 0.6 s leaves room for about five beats. The test asks for four uploads, that is
    // two beats besides the acknowledgement and the answer, so a slow machine still passes.
    slow.delay = 0.6;
    provider.pushCompletion(slow);
    // A null role must not break the job; the log shows it as a question mark.
    const auto done = run(llmJob(5, llmPayload({{"role", nullptr}}).dump()));
    ASSERT_TRUE(done) << dump(*h.log);
    EXPECT_EQ(done->exitCode, 0);
    const auto uploads = h.book.uploads(5);
    // The acknowledgement, several empty beats 0.1 s apart, then the answer with its end line.
    ASSERT_GE(uploads.size(), 4u);
    for (std::size_t i = 0; i + 1 < uploads.size(); ++i) EXPECT_TRUE(uploads[i].lines.empty());
    // The provider gave no usage this time, so the end line leaves the field out instead of
    // sending it empty.
    EXPECT_EQ(uploads.back().lines,
              (std::vector<std::string>{"__LLMCHUNK__ZG9uZQ==", R"(__LLMEND__ {"ok": true, "model": "m"})"}));
    EXPECT_TRUE(logHas(*h.log, "info", "job 5 [llm] role=? model=m (13 bytes prompt)"));
}

TEST_F(LLMJobs, HeartbeatsThroughThePauseBeforeARetry) {
    // Both answers come at once: every beat the job sends falls in the pause between them.
    provider.pushCompletion(FakeProvider::Reply::withStatus(503, "busy"));
    // The 503 is a failure worth a second try, so this second answer is the one the job delivers.
    provider.pushCompletion(FakeProvider::Reply::answer("done", "m"));
    Timings timings = quickTimings();
    // The pause needs to span several beats; with a very short one the job would be done before it
    // had a beat to send.
    timings.llmRetryPauseMax = 0.5;
    makeDriver("sk-test-wxyz", std::nullopt, 2, timings);
    const auto done = run(llmJob(6, llmPayload().dump()));
    ASSERT_TRUE(done) << dump(*h.log);
    EXPECT_EQ(done->exitCode, 0);
    // Two requests prove that the first answer was refused and the call repeated, so the beats
    // counted below belong to the pause.
    EXPECT_EQ(provider.requests().size(), 2u);
    const auto uploads = h.book.uploads(6);
    // The acknowledgement, beats 0.1 s apart through the half-second pause, then the answer.
    ASSERT_GE(uploads.size(), 4u) << dump(*h.log);
    for (std::size_t i = 0; i + 1 < uploads.size(); ++i) EXPECT_TRUE(uploads[i].lines.empty());
    EXPECT_EQ(uploads.back().lines.size(), 2u);
}

// The missing key is found before a provider call is made, yet the job is still acknowledged,
// answered with an end line and completed, so the server learns the reason.
TEST_F(LLMJobs, WithoutAKeyOnlyTheConfigEndLineIsSent) {
    makeDriver("");
    const auto done = run(llmJob(7, llmPayload().dump()));
    ASSERT_TRUE(done) << dump(*h.log);
    EXPECT_EQ(done->exitCode, 1);
    EXPECT_EQ(done->error, DriverConstants::noLLMKeyMessage);
    const auto uploads = h.book.uploads(7);
    // Exactly two uploads: the acknowledgement and the end line. Nothing is waited for, so there
    // is no beat between them.
    ASSERT_EQ(uploads.size(), 2u);
    // Inside this raw string the dash is a literal backslash escape: the end line goes out with
    // characters beyond ASCII escaped, while the completion's error above is compared with the
    // plain message.
    EXPECT_EQ(uploads[1].lines,
              std::vector<std::string>{R"(__LLMEND__ {"ok": false, "category": "config", "message": "no LLM key on this driver \u2014 re-run the install command with QBR_LLM_API_KEY", "retryable": false})"});
    EXPECT_EQ(h.book.completions(7).size(), 1u);
    EXPECT_EQ(provider.requestCount(), 0u);
    EXPECT_TRUE(logHas(*h.log, "warn",
                       std::string("job 7 [llm] role=tailor: ") + DriverConstants::noLLMKeyMessage));
}

// A base with a scheme other than http or https is reported like a missing key, with category
// config and no retry, but logged as an error and not as a warning.
TEST_F(LLMJobs, AnUnusableBaseURLIsAConfigFailure) {
    makeDriver("sk-test-wxyz", "ftp://llm.example.com");
    const auto done = run(llmJob(8, llmPayload().dump()));
    ASSERT_TRUE(done) << dump(*h.log);
    // The same text has to appear in the completion, in the end line and in the log, so it is
    // built once here.
    const std::string err =
        "bad LLM base URL: LLM base URL must be http(s)://host[:port][/path], got 'ftp://llm.example.com'";
    EXPECT_EQ(done->exitCode, 1);
    EXPECT_EQ(done->error, err);
    EXPECT_EQ(h.book.lines(8), std::vector<std::string>{R"(__LLMEND__ {"ok": false, "category": "config", "message": ")" +
                                                        err + R"(", "retryable": false})"});
    EXPECT_TRUE(logHas(*h.log, "error", "job 8: " + err));
}

// A payload that cannot be read ends the job ahead of the provider call. Unlike a config failure
// it gets exit code 127 and no end line; the reason travels in the completion's error alone.
TEST_F(LLMJobs, ABadPayloadEndsWith127WithoutAProviderCall) {
    struct Case {
        std::string payload;
        std::string err;
    } cases[] = {
        {"not json", "bad llm payload: Expecting value: line 1 column 1 (char 0)"},
        {R"({"v": 1, "prompt": "p"})", "bad llm payload: missing model"},
        {R"({"v": true, "prompt": "p", "model": "m"})", "bad llm payload: unsupported payload version True"},
    };
    // The id is raised before it is used, so the jobs are 21, 22 and 23, and job - 21 leads back
    // to the row in the table.
    std::int64_t id = 20;
    for (const auto& c : cases) h.server.queueJob(llmJob(++id, c.payload));
    makeDriver();
    h.serve();
    for (std::int64_t job = 21; job <= id; ++job) {
        const auto done = h.book.waitCompletion(job, 20);
        ASSERT_TRUE(done) << dump(*h.log);
        EXPECT_EQ(done->exitCode, 127);
        EXPECT_EQ(done->error, cases[job - 21].err);
        // No line at all, not even an end line, was uploaded for the job.
        EXPECT_TRUE(h.book.lines(job).empty());
        EXPECT_TRUE(logHas(*h.log, "error", "job " + std::to_string(job) + ": " + cases[job - 21].err));
    }
    EXPECT_EQ(provider.requestCount(), 0u);
}

TEST_F(LLMJobs, AProviderFailureIsDeliveredAsAnEndLine) {
    // The provider's text has stray spaces and a line feed. They are folded into single spaces and
    // trimmed, which turns it into "bad model" and keeps the message on one line.
    provider.pushCompletion(FakeProvider::Reply::withStatus(400, "  bad\n model "));
    const auto done = run(llmJob(9, llmPayload().dump()));
    ASSERT_TRUE(done) << dump(*h.log);
    EXPECT_EQ(done->exitCode, 1);
    // The completion's error puts the category in front of the message; the end line carries the
    // two as separate fields.
    EXPECT_EQ(done->error, "validation: provider HTTP 400: bad model");
    EXPECT_EQ(h.book.lines(9),
              std::vector<std::string>{R"(__LLMEND__ {"ok": false, "category": "validation", "message": "provider HTTP 400: bad model", "retryable": false})"});
    EXPECT_TRUE(logHas(*h.log, "warn", "job 9: finished with exit 1"));
}

TEST_F(LLMJobs, AFailureAfterAParsedReplyCarriesItsUsage) {
    // The provider did reply, with no text and finish reason "length". The job fails, but the
    // tokens it used are known by then, so the end line reports them.
    provider.pushCompletion(FakeProvider::Reply::answer("", "m", {{"completion_tokens", 4096}}, "length"));
    const auto done = run(llmJob(10, llmPayload().dump()));
    ASSERT_TRUE(done) << dump(*h.log);
    EXPECT_EQ(done->exitCode, 1);
    EXPECT_EQ(h.book.lines(10),
              std::vector<std::string>{R"(__LLMEND__ {"ok": false, "category": "config", "message": "empty completion (finish_reason=length) \u2014 raise the role's max_tokens or disable thinking", "retryable": false, "usage": {"completion_tokens": 4096}})"});
}

TEST_F(LLMJobs, AServerCancelEndsTheProviderCallWith143AndNoEndLine) {
    holdTheNextAnswer();
    // Stays false until the thread checks below are done. If the first beat were already answered
    // with a cancel, the job's thread could be gone before its name is looked up. It is atomic
    // because beats are answered while the test goes on.
    std::atomic<bool> cancelNow{false};
    h.book.setScript([&](std::int64_t, Endpoint endpoint, std::size_t nth) -> std::optional<FakeReply> {
        if (endpoint == Endpoint::lines && nth > 0 && cancelNow) return FakeReply::json({{"ok", true}, {"cancel", true}});
        return std::nullopt;
    });
    h.server.queueJob(llmJob(11, llmPayload().dump()));
    makeDriver();
    h.serve();
    // Waits until the provider holds the call, so that the cancel hits a request in flight and not
    // a job that is still starting.
    ASSERT_TRUE(provider.waitForHeld(1, 10.0));
    // The provider call runs on the job's own thread, which beats while it waits: no thread beside it.
    EXPECT_TRUE(threadNamed("job-11"));
    EXPECT_FALSE(threadNamed("llm-11"));
    cancelNow = true;
    const auto done = h.book.waitCompletion(11, 10.0);
    ASSERT_TRUE(done) << dump(*h.log);
    EXPECT_EQ(done->exitCode, 143);
    // A cancel is not a failure of the driver, so the completion carries an exit code but no error
    // text.
    EXPECT_FALSE(done->error);
    EXPECT_TRUE(h.book.lines(11).empty());
    EXPECT_TRUE(logHas(*h.log, "warn", "job 11: cancel requested — closing the provider call"));
    // The log line is written after the completion has been posted, so it may still be missing
    // when waitCompletion returns. The provider likewise notices the dropped connection a little
    // later.
    EXPECT_TRUE(eventually([&] { return logHas(*h.log, "warn", "job 11: finished with exit 143 (cancelled)"); }));
    EXPECT_TRUE(eventually([&] { return provider.abandoned() == 1; }));
}

// Stopping the engine ends the provider call the same way as a cancel from the server, and the job
// is still completed before the serve loop returns.
TEST_F(LLMJobs, AStopEndsTheProviderCallWith143) {
    holdTheNextAnswer();
    h.server.queueJob(llmJob(12, llmPayload().dump()));
    makeDriver();
    h.serve();
    ASSERT_TRUE(provider.waitForHeld(1, 10.0));
    h.stop();
    EXPECT_EQ(h.result(20.0), 130);
    // The serve loop has already returned, so the completion must be there by now and no waiting
    // is needed.
    const auto completions = h.book.completions(12);
    ASSERT_EQ(completions.size(), 1u) << dump(*h.log);
    EXPECT_EQ(completions[0].exitCode, 143);
    EXPECT_TRUE(h.book.lines(12).empty());
    EXPECT_TRUE(eventually([&] { return provider.abandoned() == 1; }));
}

// Two ways to lose the server during an LLM job: its uploads fail while the provider still works
// on the answer, or the answer is in hand but cannot be delivered.
struct LostServerCase {
    // Becomes the end of the test's name, so it must be unique in the table and made of letters
    // and digits.
    const char* name;
    // The expected log texts repeat this number, so the two have to be changed together.
    std::int64_t job;
    bool answered;     // the provider answers at once; otherwise it holds the answer until the call is dropped
    FakeReply upload;  // what every upload after the acknowledgement gets
    std::vector<std::pair<std::string, std::string>> logged;  // level and a text the log has
    bool linesEmpty;   // the job's lines are checked to stay empty
    std::size_t abandoned;  // provider calls dropped
};

// In the first row the beats fail while the call is open, so one call is dropped. In the second
// the provider has already answered, so no call is left to drop and the count is 0. The job's
// error and exit code are the same in both.
const LostServerCase kLostServer[] = {
    {"WhileTheProviderWorks", 13, false, FakeReply::text(503, "down"),
     {{"warn", "server unreachable, retrying: POST /api/driver/jobs/13/lines -> 503: down"},
      {"error", "job 13: lost the server, dropping the provider call: POST /api/driver/jobs/13/lines -> 503: down"}},
     true, 1},
    {"WithTheAnswerInHand", 14, true, FakeReply::text(502, "gateway"),
     {{"error", "job 14: lost the server, dropping the provider call: "}}, false, 0},
};

// GoogleTest finds this by the type's namespace and prints the name of a failing case instead of
// the raw bytes of the struct.
void PrintTo(const LostServerCase& c, std::ostream* out) { *out << c.name; }

// Keeps the driver and provider helpers of LLMJobs and adds the parameter that TEST_P needs.
class LLMLostServer : public LLMJobs, public ::testing::WithParamInterface<LostServerCase> {};

TEST_P(LLMLostServer, EndsTheJobAsALostServerAndDropsTheProviderCall) {
    const LostServerCase& c = GetParam();
    if (c.answered) {
        provider.pushCompletion(FakeProvider::Reply::answer("fine"));
    } else {
        holdTheNextAnswer();
    }
    // Set before the job is queued, so that the first upload after the acknowledgement already
    // fails.
    answerUploadsAfterTheAck(c.upload);
    const auto done = run(llmJob(c.job, llmPayload().dump()));
    ASSERT_TRUE(done) << dump(*h.log);
    EXPECT_EQ(done->exitCode, 143);
    // The completion goes to another endpoint, which still answers, so the server can learn why
    // the job ended.
    EXPECT_EQ(done->error, "driver lost the server mid-job");
    for (const auto& [level, text] : c.logged) EXPECT_TRUE(logHas(*h.log, level, text)) << text << dump(*h.log);
    if (c.linesEmpty) {
        EXPECT_TRUE(h.book.lines(c.job).empty());
    }
    EXPECT_TRUE(eventually([&] { return provider.abandoned() == c.abandoned; }));
}

// Without this function the cases would be numbered; with it a failing one shows up by its name,
// such as WithTheAnswerInHand.
INSTANTIATE_TEST_SUITE_P(LLMJobs, LLMLostServer, ::testing::ValuesIn(kLostServer),
                         [](const ::testing::TestParamInfo<LostServerCase>& shown) { return shown.param.name; });

// A 401 is final for the whole engine and not just for the job: the provider call is dropped, no
// completion is tried and the serve loop returns 3. Compare the lost server above, where the job
// is still completed.
TEST_F(LLMJobs, ARevokedTokenMidJobStopsTheEngineWithoutCompleting) {
    holdTheNextAnswer();
    answerUploadsAfterTheAck(FakeReply::text(401, "revoked"));
    h.server.queueJob(llmJob(15, llmPayload().dump()));
    makeDriver();
    h.serve();
    // The loop has to end by itself here, as the test does not call stop().
    EXPECT_EQ(h.result(20.0), 3) << dump(*h.log);
    EXPECT_TRUE(h.book.completions(15).empty());
    EXPECT_TRUE(logHas(*h.log, "error", "job 15: POST /api/driver/jobs/15/lines -> 401: revoked"));
    EXPECT_TRUE(eventually([&] { return provider.abandoned() == 1; }));
}

// LLM jobs are counted apart from browser jobs. The test fixes the order by holding the LLM answer
// until the browser job is done.
TEST_F(LLMJobs, NeverOccupyABrowserSlot) {
    auto held = FakeProvider::Reply::answer("after the browser job");
    held.hold = true;
    provider.pushCompletion(held);
    // One slot is the tightest setting: if the LLM job took it, job 17 would not be leased and the
    // wait below would run out.
    makeDriver("sk-test-wxyz", std::nullopt, 1);
    h.server.queueJob(llmJob(16, llmPayload().dump(), "llm-a"));
    h.serve();
    ASSERT_TRUE(provider.waitForHeld(1, 10.0));
    // One browser slot and an LLM job running: the slot is still free, so a browser job is leased.
    h.server.queueJob(jobRecord(17, "echo browsing", "browser-a"));
    const auto browser = h.book.waitCompletion(17, 10.0);
    ASSERT_TRUE(browser) << dump(*h.log);
    EXPECT_EQ(browser->exitCode, 0);
    // The LLM job is still open at this point, which proves that the two ran side by side and not
    // one after the other.
    EXPECT_TRUE(h.book.completions(16).empty());

    // Lets the held answer go out, so the same LLM job can finish normally after its long wait.
    provider.releaseHeld();
    const auto llm = h.book.waitCompletion(16, 10.0);
    ASSERT_TRUE(llm) << dump(*h.log);
    EXPECT_EQ(llm->exitCode, 0);
}

}  // namespace
}  // namespace qbr
