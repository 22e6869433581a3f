/*
 * Checks the scripted HTTP provider by sending it real requests through libcurl and comparing both
 * sides: what the client received and what the provider recorded. A reply is chosen in a fixed
 * order: queued replies for that endpoint first, then the responder if one is set, then the
 * endpoint's default. Replies marked as held stay open until they are released or the client hangs
 * up, so those tests also depend on timing and threads.
 */
#include "fake_provider.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qbr::testkit {
namespace {

// With no HTTP response at all, status is 0 and code tells why, so a timeout is read from code.
struct CurlReply {
    long status = 0;
    std::string body;
    CURLcode code = CURLE_OK;
};

// libcurl may deliver a body in several pieces, hence the append. Returning a number other than
// the bytes offered would make it abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// A plain libcurl request, so the fake is checked against a client whose wire behaviour is known.
CurlReply fetch(const std::string& url, const std::vector<std::string>& headers, const char* body = nullptr,
                long timeoutMs = 10000) {
    CurlReply reply;
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    // Keeps libcurl from using signals for timeouts, which matters because one test calls this
    // from a second thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Setting the fields turns the request into a POST; with a null body it stays a GET. libcurl
    // keeps the pointer without copying and measures it with strlen, so the text must outlive the
    // perform call and ends at its first NUL.
    if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
    reply.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // The handle refers to this list during the transfer, so it is freed only after perform has
    // returned.
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

TEST(FakeProvider, RecordsHeadersInTheOrderSentAndTheBodyBytes) {
    FakeProvider provider("/api");
    const auto reply = fetch(provider.baseURL() + "/v1/chat/completions",
                             {"Zeta: 1", "Authorization: Bearer k", "Accept: application/json",
                              "Content-Type: application/json"},
                             R"({"model": "m"})");
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(nlohmann::json::parse(reply.body)["choices"][0]["message"]["content"], "ok");

    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/v1/chat/completions");
    EXPECT_EQ(requests[0].body, R"({"model": "m"})");
    // Host at the front and Content-Length at the end come from libcurl; the four between are in
    // the order the test passed them.
    const std::vector<std::string> expected = {"Host", "Zeta", "Authorization", "Accept", "Content-Type",
                                               "Content-Length"};
    EXPECT_EQ(requests[0].headerNames(), expected);
    // The lookup ignores case: the header was sent as "Authorization".
    EXPECT_EQ(requests[0].header("authorization"), "Bearer k");
}

TEST(FakeProvider, ScriptsEachEndpointInOrderThenFallsBackToItsDefault) {
    FakeProvider provider;
    provider.pushCompletion(FakeProvider::Reply::withStatus(503, "busy"));
    provider.pushModels(FakeProvider::Reply::withStatus(401, "no"));

    EXPECT_EQ(fetch(provider.baseURL() + "/models", {}).status, 401);
    EXPECT_EQ(fetch(provider.baseURL() + "/models", {}).status, 200);
    const auto first = fetch(provider.baseURL() + "/v1/chat/completions", {}, "{}");
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.body, "busy");
    EXPECT_EQ(fetch(provider.baseURL() + "/v1/chat/completions", {}, "{}").status, 200);
    EXPECT_EQ(fetch(provider.baseURL() + "/elsewhere", {}).status, 404);
    // The unknown path counts too: two model requests, two completions and one 404 make 5.
    EXPECT_EQ(provider.requestCount(), 5u);
}

TEST(FakeProvider, AResponderAnswersFromTheRequestOnceTheScriptIsUsedUp) {
    FakeProvider provider;
    provider.pushCompletion(FakeProvider::Reply::withStatus(503, "busy"));
    provider.setCompletionResponder([](const RecordedRequest& request) {
        return FakeProvider::Reply::answer("echo " + request.body);
    });
    // The queued 503 still goes out first although a responder is set.
    EXPECT_EQ(fetch(provider.baseURL() + "/v1/chat/completions", {}, "one").status, 503);
    const auto answered = fetch(provider.baseURL() + "/v1/chat/completions", {}, "two");
    EXPECT_EQ(nlohmann::json::parse(answered.body)["choices"][0]["message"]["content"], "echo two");
    // Other endpoints keep their own script and default.
    EXPECT_EQ(fetch(provider.baseURL() + "/models", {}).status, 200);

    // An empty function removes the responder, so the default "ok" answer returns.
    provider.setCompletionResponder({});
    const auto fallback = fetch(provider.baseURL() + "/v1/chat/completions", {}, "three");
    EXPECT_EQ(nlohmann::json::parse(fallback.body)["choices"][0]["message"]["content"], "ok");
}

TEST(FakeProvider, AHeldReplyWaitsForReleaseAndNoticesAClientThatGaveUp) {
    FakeProvider provider;
    provider.pushCompletion([] {
        auto r = FakeProvider::Reply::answer("late");
        r.hold = true;
        return r;
    }());
    provider.pushCompletion([] {
        auto r = FakeProvider::Reply::answer("held");
        r.hold = true;
        return r;
    }());

    // The first client gives up after 300 ms; the provider notices.
    const auto gaveUp = fetch(provider.baseURL() + "/v1/chat/completions", {}, "{}", 300);
    EXPECT_EQ(gaveUp.code, CURLE_OPERATION_TIMEDOUT);
    const auto start = std::chrono::steady_clock::now();
    // The client's timeout can fire before the provider sees the closed connection, so the count
    // is polled for up to 5 seconds rather than read once.
    while (provider.abandoned() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(provider.abandoned(), 1u);

    // The second waits until released.
    CurlReply released;
    std::thread client([&] { released = fetch(provider.baseURL() + "/v1/chat/completions", {}, "{}"); });
    // Release comes after the provider reports a held request, and the join makes it sound to read
    // the reply written by the other thread.
    ASSERT_TRUE(provider.waitForHeld(1, 5.0));
    provider.releaseHeld();
    client.join();
    EXPECT_EQ(released.status, 200);
    EXPECT_EQ(nlohmann::json::parse(released.body)["choices"][0]["message"]["content"], "held");
}

}  // namespace
}  // namespace qbr::testkit
