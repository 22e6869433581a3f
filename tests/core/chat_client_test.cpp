/*
 * Drives the LLM chat client over real HTTP on loopback and checks what it sends, how it sorts
 * replies into failures, when it tries again and how it is stopped. The usual path is to queue
 * replies on a fake provider, call complete or validate, and compare the outcome with the requests
 * the provider recorded and the progress lines a sink collected. Counting requests is how a test
 * tells a repeated attempt from a single one. The provider and the sink are declared before the
 * client that uses them, so they outlive it. Tests that stop a call do so from a second thread.
 */
#include "llm/chat_client.h"

#include "base/errors.h"
#include "base/py_json.h"
#include "llm/llm_errors.h"
#include "fake_provider.h"
#include "fast_timings.h"
#include "loopback_ports.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qbr {
namespace {

using testkit::FakeProvider;
using testkit::fastTimings;
using testkit::UnansweredPort;
using testkit::closedLoopbackPort;
using Json = nlohmann::json;

// Collects a client's progress lines from any thread.
class Lines {
public:
    // The returned function holds a pointer to this object, so a Lines must outlive the client
    // that logs to it. The lock is needed because a cancelling thread polls get() while complete()
    // is still running on another.
    ChatClient::Log sink() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> guard(lock_);
            lines_.push_back(line);
        };
    }
    std::vector<std::string> get() const {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

// A reply the provider keeps back, so that a request stays in flight until something ends it.
FakeProvider::Reply held() {
    auto reply = FakeProvider::Reply::answer("too late");
    reply.hold = true;
    return reply;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(ChatClientURL, RefusesAnythingButHttpWithAHost) {
    // The message quotes the URL after its trailing slashes are gone, which is why the second case
    // shows no slashes. The quoting follows Python's repr: single quotes, or double quotes when
    // the text holds an apostrophe.
    const char* bad[][2] = {
        {"ftp://x", "'ftp://x'"},
        {"http://", "'http:'"},
        {"api.example.com/v1", "'api.example.com/v1'"},
        {"https:///path", "'https:///path'"},
        {"it's://x", "\"it's://x\""},
    };
    for (const auto& [url, quoted] : bad) {
        try {
            ChatClient client("k", url);
            ADD_FAILURE() << url << " was accepted";
        } catch (const PyError& e) {
            EXPECT_EQ(e.pyName(), "ValueError") << url;
            EXPECT_EQ(e.message(), std::string("LLM base URL must be http(s)://host[:port][/path], got ") + quoted);
        }
    }
}

// baseURL() keeps the spelling given apart from trailing slashes, while scheme() and host() are
// lower-cased and the path keeps its case: the third case gives http, port 8080 and /Proxy/V1. The
// port is empty when the URL names none, not 80 or 443, and an IPv6 host keeps its brackets. An
// empty URL selects the default provider address.
TEST(ChatClientURL, KeepsTheLowerCaseOriginAndThePathWithoutTrailingSlashes) {
    struct Case {
        const char* url;
        const char* base;
        const char* scheme;
        const char* host;
        std::optional<int> port;
        const char* prefix;
    } cases[] = {
        {"", "https://api.deepseek.com", "https", "api.deepseek.com", std::nullopt, ""},
        {"https://api.example.com/", "https://api.example.com", "https", "api.example.com", std::nullopt, ""},
        {"HTTP://Api.Example.COM:8080/Proxy/V1//", "HTTP://Api.Example.COM:8080/Proxy/V1", "http", "api.example.com",
         8080, "/Proxy/V1"},
        {"http://127.0.0.1:9/a%20b/", "http://127.0.0.1:9/a%20b", "http", "127.0.0.1", 9, "/a%20b"},
        {"http://[::1]:7/x", "http://[::1]:7/x", "http", "[::1]", 7, "/x"},
    };
    for (const auto& c : cases) {
        ChatClient client("k", c.url);
        EXPECT_EQ(client.baseURL(), c.base) << c.url;
        EXPECT_EQ(client.scheme(), c.scheme) << c.url;
        EXPECT_EQ(client.host(), c.host) << c.url;
        EXPECT_EQ(client.port(), c.port) << c.url;
        EXPECT_EQ(client.prefix(), c.prefix) << c.url;
    }
}

// The bodies are compared as text, so member order and number format matter: model, messages,
// max_tokens, temperature and stream come first, then the optional members. The order is the
// client's own, since the Json request sorts its keys. Options that cannot be used fall back
// instead of failing the call: max_tokens 0 or x gives 4096 but the text 200 between spaces gives
// 200, the text 0.5 as temperature gives 0.0, and a thinking type of auto is left out.
TEST(ChatClientRequest, SendsTheBodyMembersInOrderWithTheHeadersInOrder) {
    struct Case {
        const char* name;
        Json request;
        const char* body;
    } cases[] = {
        {"prompt only", {{"prompt", "Hi"}, {"model", "m"}},
         R"({"model": "m", "messages": [{"role": "user", "content": "Hi"}], "max_tokens": 4096, "temperature": 0.0, "stream": false})"},
        {"system and user", {{"system", "Be brief."}, {"prompt", "Hi"}, {"model", "m"}, {"max_tokens", 50}},
         R"({"model": "m", "messages": [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi"}], "max_tokens": 50, "temperature": 0.0, "stream": false})"},
        {"empty system is left out, max_tokens 0", {{"system", ""}, {"prompt", "Hi"}, {"model", "m"}, {"max_tokens", 0}},
         R"({"model": "m", "messages": [{"role": "user", "content": "Hi"}], "max_tokens": 4096, "temperature": 0.0, "stream": false})"},
        {"json mode, integer temperature", {{"prompt", "Hi"}, {"model", "m"}, {"json_mode", true}, {"temperature", 1}},
         R"({"model": "m", "messages": [{"role": "user", "content": "Hi"}], "max_tokens": 4096, "temperature": 1.0, "stream": false, "response_format": {"type": "json_object"}})"},
        {"thinking with effort", {{"prompt", "Hi"}, {"model", "m"}, {"temperature", 0.7},
                                   {"thinking", {{"reasoning_effort", "high"}, {"type", "enabled"}}}},
         R"({"model": "m", "messages": [{"role": "user", "content": "Hi"}], "max_tokens": 4096, "temperature": 0.7, "stream": false, "thinking": {"type": "enabled", "reasoning_effort": "high"}})"},
        {"thinking disabled, no effort", {{"prompt", "Hi"}, {"model", "m"}, {"thinking", {{"type", "disabled"}}}},
         R"({"model": "m", "messages": [{"role": "user", "content": "Hi"}], "max_tokens": 4096, "temperature": 0.0, "stream": false, "thinking": {"type": "disabled"}})"},
        {"unusable thinking, temperature and max_tokens",
         {{"prompt", "Hi"}, {"model", "m"}, {"thinking", {{"type", "auto"}}}, {"temperature", "0.5"}, {"max_tokens", "x"},
          {"json_mode", 0}},
         R"({"model": "m", "messages": [{"role": "user", "content": "Hi"}], "max_tokens": 4096, "temperature": 0.0, "stream": false})"},
        {"max_tokens as text, non-string effort", {{"prompt", "Hi"}, {"model", "m"}, {"max_tokens", " 200 "},
                                                    {"thinking", {{"type", "enabled"}, {"reasoning_effort", 3}}}},
         R"({"model": "m", "messages": [{"role": "user", "content": "Hi"}], "max_tokens": 200, "temperature": 0.0, "stream": false, "thinking": {"type": "enabled"}})"},
        {"no prompt, non-ASCII", {{"system", "caf\u00e9"}},
         R"({"model": "", "messages": [{"role": "system", "content": "caf\u00e9"}, {"role": "user", "content": ""}], "max_tokens": 4096, "temperature": 0.0, "stream": false})"},
    };
    FakeProvider provider("/api");
    // The base URL already carries /api, and the two extra slashes must vanish; the client adds
    // /v1/chat/completions itself. No reply is queued here, so the calls depend on the provider's
    // default answer.
    ChatClient client("sk-test", provider.baseURL() + "//");
    for (const auto& c : cases) {
        const std::size_t before = provider.requestCount();
        client.complete(c.request);
        const auto requests = provider.requests();
        ASSERT_EQ(requests.size(), before + 1) << c.name;
        const auto& sent = requests.back();
        EXPECT_EQ(sent.method, "POST") << c.name;
        EXPECT_EQ(sent.target, "/api/v1/chat/completions") << c.name;
        EXPECT_EQ(sent.body, c.body) << c.name;
        // Nothing but what HTTP itself needs around the three headers of the protocol.
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"Host", "127.0.0.1:" + std::to_string(provider.port())},
            {"Authorization", "Bearer sk-test"},
            {"Accept", "application/json"},
            {"Content-Type", "application/json"},
            {"Content-Length", std::to_string(std::string(c.body).size())}};
        EXPECT_EQ(sent.headers, expected) << c.name;
    }
}

struct Failure {
    std::string category;
    std::string message;
    bool retryable;
};

// Turns an LLMCallError into a value that can be compared. A call that succeeds gives the category
// none, which matches no expected failure, so an unexpected success shows up as a mismatch.
Failure failureOf(ChatClient& client, const Json& request) {
    try {
        client.complete(request);
    } catch (const LLMCallError& e) {
        return {LLMCallError::categoryName(e.category()), e.message(), e.retryable()};
    }
    return {"none", "", false};
}

// Category and retryable flag are set apart: HTTP 302 is transient yet not retryable. An empty
// text cut off by length is a config failure, since the same request would run into the same
// limit, while one that ended with stop may succeed next time. A choices member that is missing or
// not an array reads as an empty completion; an empty array, or one whose first item is not an
// object, is unreadable with TypeError, and a body that is not a JSON object is unreadable with
// ValueError.
TEST(ChatClientComplete, ClassifiesEveryReply) {
    const std::string longBody = "  bad\n\n request:\t" + std::string(300, 'x') + "  ";
    // White space is trimmed and collapsed before the cut: the words bad request: with the space
    // after them are 13 characters, and 13 + 187 makes the limit of 200.
    const std::string longExcerpt = "bad request: " + std::string(187, 'x');
    struct Case {
        FakeProvider::Reply reply;
        Failure failure;
    } cases[] = {
        {FakeProvider::Reply::withStatus(401, "no"), {"permission", "provider rejected the key (HTTP 401)", false}},
        {FakeProvider::Reply::withStatus(403), {"permission", "provider rejected the key (HTTP 403)", false}},
        {FakeProvider::Reply::withStatus(429, " slow \n down "), {"transient", "provider HTTP 429: slow down", true}},
        {FakeProvider::Reply::withStatus(500, "boom"), {"transient", "provider HTTP 500: boom", true}},
        {FakeProvider::Reply::withStatus(503, ""), {"transient", "provider HTTP 503: ", true}},
        {FakeProvider::Reply::withStatus(400, longBody), {"validation", "provider HTTP 400: " + longExcerpt, false}},
        {FakeProvider::Reply::withStatus(404, "{\"error\": \"model\"}"),
         {"validation", "provider HTTP 404: {\"error\": \"model\"}", false}},
        {FakeProvider::Reply::withStatus(302, "moved"), {"transient", "unexpected provider HTTP 302", false}},
        {FakeProvider::Reply::answer("", "m", nullptr, "length"),
         {"config", "empty completion (finish_reason=length) — raise the role's max_tokens or disable thinking", false}},
        {FakeProvider::Reply::answer("", "m", nullptr, "stop"),
         {"transient", "empty completion (finish_reason=stop)", true}},
        {FakeProvider::Reply::json(
             {{"choices", Json::array({{{"message", {{"content", nullptr}}}, {"finish_reason", nullptr}}})}}),
         {"transient", "empty completion (finish_reason=None)", true}},
        {FakeProvider::Reply::json({{"model", "m"}}), {"transient", "empty completion (finish_reason=None)", true}},
        {FakeProvider::Reply::json(Json::object()), {"transient", "empty completion (finish_reason=None)", true}},
        {FakeProvider::Reply::json({{"choices", "x"}}), {"transient", "empty completion (finish_reason=None)", true}},
        {FakeProvider::Reply::json({{"choices", Json::array()}}),
         {"transient", "unreadable provider reply: TypeError", true}},
        {FakeProvider::Reply::json({{"choices", Json::array({1})}}), {"transient", "unreadable provider reply: TypeError", true}},
        {FakeProvider::Reply::withStatus(200, "<html>busy</html>"),
         {"transient", "unreadable provider reply: ValueError", true}},
        {FakeProvider::Reply::withStatus(200, "[1, 2]"), {"transient", "unreadable provider reply: ValueError", true}},
    };
    FakeProvider provider;
    // Queued in case order and taken one per request, so reply i belongs to case i. A repeated
    // attempt would use up the next case's reply and put the rest out of step, which the request
    // count below would show.
    for (const auto& c : cases) provider.pushCompletion(c.reply);
    ChatClient client("k", provider.baseURL(), {}, fastTimings());
    // Five seconds of budget leave no room for a retry, so each reply is met exactly once.
    const Json request = {{"prompt", "p"}, {"model", "m"}, {"timeout_seconds", 5}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Failure got = failureOf(client, request);
        EXPECT_EQ(got.category, cases[i].failure.category) << "case " << i;
        EXPECT_EQ(got.message, cases[i].failure.message) << "case " << i;
        EXPECT_EQ(got.retryable, cases[i].failure.retryable) << "case " << i;
        EXPECT_EQ(provider.requestCount(), i + 1) << "case " << i;
    }
}

TEST(ChatClientComplete, ReturnsTheReplyLogsItAndKeepsTheUsage) {
    FakeProvider provider;
    provider.pushCompletion(FakeProvider::Reply::answer("h\u00e9llo", "served-model",
                                                       {{"prompt_tokens", 12}, {"completion_tokens", 3}}));
    provider.pushCompletion(FakeProvider::Reply::json(
        {{"choices", Json::array({{{"message", {{"content", "second"}}}, {"finish_reason", "stop"}}})}}));
    Lines lines;
    ChatClient client("k", provider.baseURL(), lines.sink(), fastTimings());
    EXPECT_TRUE(client.lastUsage().empty());

    // prompt_chars covers system and prompt together and counts characters, not bytes: 3 for the
    // prompt and 2 for the system text make 5, although the accented letter takes two bytes. The
    // reply is counted the same way and also gives 5.
    const auto first = client.complete({{"prompt", "abc"}, {"system", "d\u00e9"}, {"model", "asked"}, {"role", "tailor"}});
    EXPECT_EQ(first.content, "h\u00e9llo");
    EXPECT_EQ(first.model, "served-model");
    EXPECT_EQ(PyJSON::write(JV::object(client.lastUsage())), R"({"completion_tokens": 3, "prompt_tokens": 12})");

    // A reply that names no model keeps the requested one; one without usage empties it.
    const auto second = client.complete({{"prompt", "abc"}, {"model", "asked"}});
    EXPECT_EQ(second.content, "second");
    EXPECT_EQ(second.model, "asked");
    EXPECT_TRUE(client.lastUsage().empty());

    const auto logged = lines.get();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        logged[0], std::regex(R"(llm tailor: model=served-model prompt_chars=5 reply_chars=5 \d+\.\ds attempt=1)")))
        << logged[0];
    EXPECT_TRUE(std::regex_match(logged[1],
                                 std::regex(R"(llm \?: model=asked prompt_chars=3 reply_chars=6 \d+\.\ds attempt=1)")))
        << logged[1];
}

// A transient failure is tried once more, and only once; any other failure is not tried again.
struct RetryCase {
    const char* name;
    std::vector<FakeProvider::Reply> replies;
    Json request;
    std::optional<std::string> content;  // the reply's text, or none when the call fails
    Failure failure;                      // when it fails
    std::size_t requests;
    std::vector<std::string> logged;  // patterns, one per progress line
};

// GoogleTest finds this by argument-dependent lookup and shows the case name; without it a failing
// case would be printed as raw bytes.
void PrintTo(const RetryCase& c, std::ostream* out) { *out << c.name; }

// None of these requests sets timeout_seconds, so the default budget leaves room for the second
// attempt. When both attempts fail, the caller gets the error of the second one; the first is
// found only in the log. The log says retryable of attempt 2 as well: the flag describes the
// failure, not what happens next.
const RetryCase kRetryCases[] = {
    {"ATransientFailureThenAnAnswer",
     {FakeProvider::Reply::withStatus(503, "busy"), FakeProvider::Reply::answer("fine", "m2")},
     {{"prompt", "p"}, {"model", "m"}, {"role", "tailor"}},
     "fine",
     {},
     2,
     {R"(llm tailor: attempt 1 failed after \d+\.\ds \(transient, retryable\): provider HTTP 503: busy)",
      R"(llm tailor: model=m2 prompt_chars=1 reply_chars=4 \d+\.\ds attempt=2)"}},
    {"NeverATryThirdTime",
     {FakeProvider::Reply::withStatus(503, "first"), FakeProvider::Reply::withStatus(500, "second")},
     {{"prompt", "p"}, {"model", "m"}},
     std::nullopt,
     {"transient", "provider HTTP 500: second", true},
     2,
     {R"(llm \?: attempt 1 failed after \d+\.\ds \(transient, retryable\): provider HTTP 503: first)",
      R"(llm \?: attempt 2 failed after \d+\.\ds \(transient, retryable\): provider HTTP 500: second)"}},
    {"WhatCannotSucceedIsNotRetried",
     {FakeProvider::Reply::withStatus(400, "bad")},
     {{"prompt", "p"}, {"model", "m"}, {"role", "r"}},
     std::nullopt,
     {"validation", "provider HTTP 400: bad", false},
     1,
     {R"(llm r: attempt 1 failed after \d+\.\ds \(validation\): provider HTTP 400: bad)"}},
};

class ChatClientRetry : public ::testing::TestWithParam<RetryCase> {};

TEST_P(ChatClientRetry, TriesOnceMoreOnlyAfterATransientFailure) {
    const RetryCase& c = GetParam();
    FakeProvider provider;
    for (const auto& reply : c.replies) provider.pushCompletion(reply);
    Lines lines;
    ChatClient client("k", provider.baseURL(), lines.sink(), fastTimings());

    if (c.content) {
        EXPECT_EQ(client.complete(c.request).content, *c.content);
    } else {
        const Failure got = failureOf(client, c.request);
        EXPECT_EQ(got.category, c.failure.category);
        EXPECT_EQ(got.message, c.failure.message);
        EXPECT_EQ(got.retryable, c.failure.retryable);
    }
    EXPECT_EQ(provider.requestCount(), c.requests);
    const auto logged = lines.get();
    // Must stop the test on a mismatch, because the loop indexes the expected patterns by the
    // number of lines received.
    ASSERT_EQ(logged.size(), c.logged.size());
    for (std::size_t i = 0; i < logged.size(); ++i)
        EXPECT_TRUE(std::regex_match(logged[i], std::regex(c.logged[i]))) << logged[i];
}

INSTANTIATE_TEST_SUITE_P(ChatClientComplete, ChatClientRetry, ::testing::ValuesIn(kRetryCases),
                         [](const ::testing::TestParamInfo<RetryCase>& shown) { return shown.param.name; });

TEST(ChatClientComplete, KeepsWithinItsBudget) {
    FakeProvider provider;
    // No budget at all: nothing is sent.
    {
        ChatClient client("k", provider.baseURL(), {}, fastTimings());
        // The message shows the budget rounded to whole seconds: -2.4 gives -2 here, and 0.6 gives
        // 1 in the time-out below.
        const Failure got = failureOf(client, {{"prompt", "p"}, {"timeout_seconds", -2.4}});
        EXPECT_EQ(got.category, "transient");
        EXPECT_EQ(got.message, "call budget of -2s exhausted");
        EXPECT_TRUE(got.retryable);
        EXPECT_EQ(provider.requestCount(), 0u);
    }
    // A provider that does not answer within the budget times out, and with under ten seconds
    // left the attempt is not repeated.
    {
        UnansweredPort silent;
        Lines lines;
        ChatClient client("k", "http://127.0.0.1:" + std::to_string(silent.port()), lines.sink(), fastTimings());
        const auto start = std::chrono::steady_clock::now();
        const Failure got = failureOf(client, {{"prompt", "p"}, {"timeout_seconds", 0.6}});
        EXPECT_LT(secondsSince(start), 5.0);
        EXPECT_EQ(got.category, "transient");
        EXPECT_EQ(got.message, "provider timed out after 1s");
        EXPECT_TRUE(got.retryable);
        // One line means one attempt: the failure is marked retryable, but the 0.6 second budget
        // rules the second attempt out.
        EXPECT_EQ(lines.get().size(), 1u);
    }
    // A budget of zero means the default, not an exhausted budget.
    {
        auto late = FakeProvider::Reply::answer("late but fine");
        // The 0.3 second delay tells the two readings apart: a budget of literally zero would have
        // run out before the answer came.
        late.delay = 0.3;
        provider.pushCompletion(late);
        ChatClient client("k", provider.baseURL(), {}, fastTimings());
        EXPECT_EQ(client.complete({{"prompt", "p"}, {"timeout_seconds", 0}}).content, "late but fine");
    }
}

// The budget is cut to 24 x 3600 = 86400 seconds and the call goes on. The warning comes first,
// with the number spelled as Python prints a float, then the usual line for the attempt. The model
// m in that line comes from the reply, since the request names none.
TEST(ChatClientComplete, ABudgetPastADayIsADay) {
    FakeProvider provider;
    provider.pushCompletion(FakeProvider::Reply::answer("in time"));
    Lines lines;
    ChatClient client("k", provider.baseURL(), lines.sink(), fastTimings());
    EXPECT_EQ(client.complete({{"prompt", "p"}, {"role", "r"}, {"timeout_seconds", 1e10}}).content, "in time");
    const auto logged = lines.get();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], "llm r: timeout_seconds 10000000000.0 is out of range — using 86400s");
    EXPECT_EQ(logged[1].rfind("llm r: model=m ", 0), 0u) << logged[1];
}

TEST(ChatClientComplete, AnUnreachableProviderIsATransientFailure) {
    ChatClient client("k", "http://127.0.0.1:" + std::to_string(closedLoopbackPort()), {}, fastTimings());
    const Failure got = failureOf(client, {{"prompt", "p"}, {"timeout_seconds", 5}});
    EXPECT_EQ(got.category, "transient");
    EXPECT_EQ(got.message.rfind("provider unreachable: URLError: ", 0), 0u) << got.message;
    EXPECT_TRUE(got.retryable);
}

// A time-out is what the transfer says it was, never what its text happens to hold: a provider
// named "timeout" that refuses at once is unreachable. A .localhost name resolves to loopback
// inside libcurl, without a DNS query, and nothing listens on port 1.
TEST(ChatClientComplete, ARefusedProviderIsUnreachableWhateverItsName) {
    ChatClient client("k", "http://timeout.localhost:1", {}, fastTimings());
    const Failure got = failureOf(client, {{"prompt", "p"}, {"timeout_seconds", 5}});
    EXPECT_EQ(got.category, "transient");
    EXPECT_EQ(got.message.rfind("provider unreachable: URLError: ", 0), 0u) << got.message;
    EXPECT_EQ(got.message.find("provider timed out"), std::string::npos) << got.message;
    EXPECT_TRUE(got.retryable);

    const auto checked = client.validate();
    ASSERT_EQ(checked.outcome(), ChatClient::KeyCheck::Outcome::unreachable);
    EXPECT_EQ(checked.why().rfind("provider unreachable: URLError: ", 0), 0u) << checked.why();
}

TEST(ChatClientCancel, EndsARequestInFlightAtOnceWithoutALogLine) {
    FakeProvider provider;
    provider.pushCompletion(held());
    Lines lines;
    ChatClient client("k", provider.baseURL(), lines.sink(), fastTimings());

    std::chrono::steady_clock::time_point cancelledAt;
    // Waits until the provider holds the request, so that cancel() meets a transfer in flight and
    // not a call that has yet to start. The time is noted before the cancel, so the one second
    // allowed below covers the whole of cancel() and the way back out of complete().
    std::thread canceller([&] {
        ASSERT_TRUE(provider.waitForHeld(1, 10.0));
        cancelledAt = std::chrono::steady_clock::now();
        client.cancel();
    });
    EXPECT_THROW(client.complete({{"prompt", "p"}, {"model", "m"}}), LLMCancelled);
    const double afterCancel = secondsSince(cancelledAt);
    canceller.join();
    EXPECT_LT(afterCancel, 1.0);
    EXPECT_TRUE(lines.get().empty());

    // Once cancelled, nothing more is sent.
    EXPECT_THROW(client.complete({{"prompt", "p"}}), LLMCancelled);
    EXPECT_EQ(client.validate(), ChatClient::KeyCheck::unreachable("cancelled"));
    EXPECT_EQ(provider.requestCount(), 1u);
}

TEST(ChatClientCancel, ACancelDuringThePauseEndsTheCallBeforeTheSecondAttempt) {
    FakeProvider provider;
    provider.pushCompletion(FakeProvider::Reply::withStatus(503, "busy"));
    Timings slowPause = fastTimings();
    // Raises the ceiling of the pause between attempts to 30 seconds, so that the cancel has time
    // to fall within it.
    slowPause.llmRetryPauseMax = 30.0;
    Lines lines;
    ChatClient client("k", provider.baseURL(), lines.sink(), slowPause);

    std::thread canceller([&] {
        // The request count alone would be too early, since the client may not have read the 503
        // yet. It logs the failed attempt before it pauses, so the first progress line shows that
        // the attempt is over and the cancel can no longer hit the transfer itself.
        ASSERT_TRUE(provider.waitForRequests(1, 10.0));
        while (lines.get().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        client.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client.complete({{"prompt", "p"}}), LLMCancelled);
    canceller.join();
    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_EQ(provider.requestCount(), 1u);
    EXPECT_EQ(lines.get().size(), 1u);
}

TEST(ChatClientCancel, CloseEndsARequestInFlightAndEveryLaterCall) {
    FakeProvider provider;
    // The lambda is called on the spot to build a held reply for the model list, which has a queue
    // of its own; held() builds a completion answer.
    provider.pushModels([] {
        auto reply = FakeProvider::Reply::json({{"data", Json::array()}});
        reply.hold = true;
        return reply;
    }());
    ChatClient client("k", provider.baseURL());
    std::thread closer([&] {
        ASSERT_TRUE(provider.waitForHeld(1, 10.0));
        client.close();
    });
    EXPECT_EQ(client.validate(), ChatClient::KeyCheck::unreachable("cancelled"));
    closer.join();
    // close() leaves the client in the same state as cancel(): a later call ends with LLMCancelled
    // and sends nothing.
    EXPECT_THROW(client.complete({{"prompt", "p"}}), LLMCancelled);
    EXPECT_EQ(provider.requestCount(), 1u);
}

// Both 401 and 403 count as a rejected key, without the reply's text. The other error statuses
// tried here give unreachable with an excerpt, cut to 120 characters rather than the 200 of a
// completion error. A 404 is therefore unreachable here, while complete() calls it a validation
// failure.
TEST(ChatClientValidate, AsksForTheModelListAndReadsTheStatus) {
    using KeyCheck = ChatClient::KeyCheck;
    struct Case {
        FakeProvider::Reply reply;
        KeyCheck result;
    } cases[] = {
        {FakeProvider::Reply::json({{"data", Json::array()}}), KeyCheck::accepted()},
        {FakeProvider::Reply::withStatus(401, "no"), KeyCheck::rejected()},
        {FakeProvider::Reply::withStatus(403, "no"), KeyCheck::rejected()},
        {FakeProvider::Reply::withStatus(500, "  internal\n\nerror "), KeyCheck::unreachable("HTTP 500 internal error")},
        {FakeProvider::Reply::withStatus(404, std::string(200, 'y')), KeyCheck::unreachable("HTTP 404 " + std::string(120, 'y'))},
    };
    FakeProvider provider("/base");
    for (const auto& c : cases) provider.pushModels(c.reply);
    ChatClient client("sk-abcd", provider.baseURL() + "/");
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(client.validate(), cases[i].result) << "case " << i;

    const auto requests = provider.requests();
    // One request per case: validate() does not try again, not even after a 500.
    ASSERT_EQ(requests.size(), std::size(cases));
    EXPECT_EQ(requests[0].method, "GET");
    // The model list sits directly under the base path, with no /v1 in between as there is for
    // completions.
    EXPECT_EQ(requests[0].target, "/base/models");
    const std::vector<std::string> names = {"Host", "Authorization", "Accept"};
    EXPECT_EQ(requests[0].headerNames(), names);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-abcd");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_TRUE(requests[0].body.empty());
}

TEST(ChatClientValidate, AnUnreachableProviderIsNamedAsSuch) {
    ChatClient client("k", "http://127.0.0.1:" + std::to_string(closedLoopbackPort()));
    const auto result = client.validate();
    ASSERT_EQ(result.outcome(), ChatClient::KeyCheck::Outcome::unreachable);
    EXPECT_EQ(result.why().rfind("provider unreachable: URLError: ", 0), 0u) << result.why();
}

// Numbers lose their fraction towards zero, so 3.7 becomes 3 and -2.9 becomes -2, and true counts
// as 1. Text, lists and null are dropped. A nested object goes through the same filter, which
// leaves a but not b in details.
TEST(ChatClientUsage, KeepsIntegerFiguresInKeyOrder) {
    const Json usage = Json::parse(
        R"({"prompt_tokens": 12, "completion_tokens": 3.7, "details": {"a": 1, "b": "x"}, "note": "n",
            "cached": true, "negative": -2.9, "list": [1], "none": null})");
    EXPECT_EQ(PyJSON::write(JV::object(ChatClient::usageJV(&usage))),
              R"({"cached": 1, "completion_tokens": 3, "details": {"a": 1}, "negative": -2, "prompt_tokens": 12})");
    // A usage that is no object, or a missing one given as a null pointer, reads as no figures
    // instead of an error.
    const Json notAnObject = Json::array({1, 2});
    EXPECT_TRUE(ChatClient::usageJV(&notAnObject).empty());
    EXPECT_TRUE(ChatClient::usageJV(nullptr).empty());
}

// The cut comes after white space has been trimmed and collapsed, and its result is not trimmed
// again: a and b with three spaces between them, cut to 2, give a and one space. Bytes that are
// not UTF-8 turn into U+FFFD. No-break space and em space count as white space, so the two in a
// row shrink to one plain space.
TEST(ChatClientExcerpt, TrimsCollapsesAndCuts) {
    struct Case {
        std::string bytes;
        // Counted in characters, not bytes: three accented letters with a limit of 2 give two of
        // them, which are four bytes, so the cut does not split a character.
        std::size_t limit;
        std::string text;
    } cases[] = {
        {"  a \n\t b  ", 200, "a b"},
        {"\r\n\r\n", 200, ""},
        {"abcdef", 3, "abc"},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},
        {"a\xff" "b", 200, "a\xef\xbf\xbd" "b"},
        {"x\xc2\xa0\xe2\x80\x83y", 200, "x y"},
        {"a   b", 2, "a "},
        // Python's \s also takes the information separators U+001C..U+001F for white space.
        {"\x1c a\x1d\x1e\x1f" "b \x1f", 200, "a b"},
        // What is not white space is the provider's text: kept for the server, escaped only
        // where a log line quotes it.
        {"busy\x1b[2J\x07", 200, "busy\x1b[2J\x07"},
    };
    for (const auto& c : cases) EXPECT_EQ(ChatClient::excerpt(c.bytes, c.limit), c.text) << c.bytes;
}

}  // namespace
}  // namespace qbr
