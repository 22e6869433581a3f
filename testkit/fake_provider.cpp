/*
 * Serves scripted HTTP replies and can keep them back until a test lets them go. Connection
 * threads enter handle(), which records the request, picks a reply and sits out its delay or hold
 * under one mutex, given up only while waiting. One condition variable works both ways: it tells
 * tests about new requests and holds, and handlers about releases and shutdown. Tests should see a
 * hold through waitForHeld() before calling releaseHeld(), since a release does not carry over to
 * later holds.
 */
#include "fake_provider.h"

#include <chrono>

namespace qbr::testkit {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLookAgain = std::chrono::milliseconds(10);

}  // namespace

FakeProvider::Reply FakeProvider::Reply::answer(const std::string& content, const std::string& model,
                                                const nlohmann::json& usage, const std::string& finishReason) {
    nlohmann::json body = {
        {"id", "chatcmpl-test"},
        {"object", "chat.completion"},
        {"model", model},
        {"choices", nlohmann::json::array({{{"index", 0},
                                            {"message", {{"role", "assistant"}, {"content", content}}},
                                            {"finish_reason", finishReason}}})},
    };
    // A null usage leaves the key out altogether instead of sending a null value.
    if (!usage.is_null()) body["usage"] = usage;
    return json(body);
}

FakeProvider::Reply FakeProvider::Reply::withStatus(int status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

FakeProvider::Reply FakeProvider::Reply::json(const nlohmann::json& body) {
    return withStatus(200, body.dump());
}

FakeProvider::FakeProvider(std::string prefix)
    : prefix_(std::move(prefix)),
      defaultCompletion_(Reply::answer("ok")),
      defaultModels_(Reply::json({{"object", "list"}, {"data", nlohmann::json::array({{{"id", "m"}}})}})) {
    auto route = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request.method + " " + request.path, response);
    };
    // Both routes match any path, so unknown ones also reach handle() and are recorded before
    // their 404.
    server_.Get(".*", route);
    server_.Post(".*", route);
    // Started last, because from then on requests can call handle(), which uses the other members.
    server_.start();
}

FakeProvider::~FakeProvider() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Set before server_.stop() so that handlers waiting on a delay or hold leave their loop
        // first.
        stopping_ = true;
    }
    changed_.notify_all();
    server_.stop();
}

std::string FakeProvider::baseURL() const {
    return server_.origin() + prefix_;
}

void FakeProvider::pushCompletion(Reply reply) {
    std::lock_guard<std::mutex> guard(lock_);
    completions_.push_back(std::move(reply));
}

void FakeProvider::setDefaultCompletion(Reply reply) {
    std::lock_guard<std::mutex> guard(lock_);
    defaultCompletion_ = std::move(reply);
}

void FakeProvider::setCompletionResponder(Responder responder) {
    std::lock_guard<std::mutex> guard(lock_);
    completionResponder_ = std::move(responder);
}

void FakeProvider::pushModels(Reply reply) {
    std::lock_guard<std::mutex> guard(lock_);
    models_.push_back(std::move(reply));
}

void FakeProvider::setDefaultModels(Reply reply) {
    std::lock_guard<std::mutex> guard(lock_);
    defaultModels_ = std::move(reply);
}

std::vector<RecordedRequest> FakeProvider::requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

std::size_t FakeProvider::requestCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_.size();
}

bool FakeProvider::waitForRequests(std::size_t n, double timeoutSeconds) const {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                             [&] { return requests_.size() >= n; });
}

bool FakeProvider::waitForHeld(std::size_t n, double timeoutSeconds) const {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] { return held_ >= n; });
}

std::size_t FakeProvider::abandoned() const {
    std::lock_guard<std::mutex> guard(lock_);
    return abandoned_;
}

void FakeProvider::releaseHeld() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A counter needs no reset and frees just the holds in progress: a handler that started at
        // 2 sees 3 and goes on, while one that starts at 3 waits for 4.
        ++releases_;
    }
    changed_.notify_all();
}

FakeProvider::Reply FakeProvider::next(std::deque<Reply>& script, const Reply& fallback) {
    // The fallback is copied and stays in place, while a scripted reply is used up.
    if (script.empty()) return fallback;
    Reply reply = std::move(script.front());
    script.pop_front();
    return reply;
}

void FakeProvider::handle(const std::string& endpoint, httplib::Response& response) {
    std::unique_lock<std::mutex> lock(lock_);
    requests_.push_back(RecordingServer::currentRequest());
    Reply reply;
    if (endpoint == "POST " + prefix_ + "/v1/chat/completions") {
        // The script comes first, then the responder. requests_.back() is this very request,
        // because the lock has been held since it was added.
        reply = completions_.empty() && completionResponder_ ? completionResponder_(requests_.back())
                                                             : next(completions_, defaultCompletion_);
    } else if (endpoint == "GET " + prefix_ + "/models") {
        reply = next(models_, defaultModels_);
    } else {
        reply = Reply::withStatus(404, R"({"error": {"message": "no such endpoint"}})");
    }
    if (reply.hold) ++held_;
    changed_.notify_all();

    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(reply.delay));
    // Read in the same locked stretch that raised held_, so a test that saw this hold through
    // waitForHeld() is sure to free it with releaseHeld().
    const std::size_t releasesAtStart = releases_;
    bool gone = false;
    while (!stopping_) {
        // A hold ignores the delay. With a delay of 0 the deadline has already passed, so the
        // reply goes out without waiting.
        if (reply.hold ? releases_ != releasesAtStart : Clock::now() >= deadline) break;
        if (RecordingServer::clientGone()) {
            gone = true;
            ++abandoned_;
            break;
        }
        // A client's departure does not signal changed_, hence the short timeout that brings
        // clientGone() round again.
        changed_.wait_for(lock, kLookAgain);
    }
    if (reply.hold) --held_;
    changed_.notify_all();
    lock.unlock();

    if (gone) {
        response.status = 499;  // nobody is listening any more
        return;
    }
    response.status = reply.status;
    response.set_content(reply.body, "application/json");
}

}  // namespace qbr::testkit
