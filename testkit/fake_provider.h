#pragma once

#include "recording_server.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qbr::testkit {

// An OpenAI-style LLM provider on 127.0.0.1 for tests and benchmarks. It answers
// POST <prefix>/v1/chat/completions and GET <prefix>/models with scripted replies (each endpoint
// takes its script in order, then its default reply), answers 404 to every other path, and
// records every request as received. Thread-safe; replies are served concurrently.
class FakeProvider {
public:
    struct Reply {
        int status = 200;
        std::string body;
        double delay = 0.0;  // seconds before the reply is sent
        bool hold = false;   // sent only after release(); a client that gives up ends the hold

        // A 200 chat-completions reply with one choice.
        static Reply answer(const std::string& content, const std::string& model = "m",
                            const nlohmann::json& usage = nullptr, const std::string& finishReason = "stop");
        static Reply withStatus(int status, std::string body = {});
        // A 200 reply whose body is the given JSON value.
        static Reply json(const nlohmann::json& body);
    };

    // prefix is the base URL's path ("" or e.g. "/api/llm").
    explicit FakeProvider(std::string prefix = {});
    ~FakeProvider();
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    // "http://127.0.0.1:<port>" followed by the prefix.
    std::string baseURL() const;
    int port() const { return server_.port(); }

    void pushCompletion(Reply reply);
    void setDefaultCompletion(Reply reply);
    // Once the script is used up, chat completions are answered by this function of the request
    // instead of the default reply (empty: the default again). It runs on the connection's thread
    // with the provider's lock held, so it must not call back into the provider.
    using Responder = std::function<Reply(const RecordedRequest& request)>;
    void setCompletionResponder(Responder responder);
    void pushModels(Reply reply);
    void setDefaultModels(Reply reply);

    // Every request received so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    // True once at least n requests have arrived; false when the time ran out first.
    bool waitForRequests(std::size_t n, double timeoutSeconds) const;
    // True once at least n held replies are waiting; false when the time ran out first.
    bool waitForHeld(std::size_t n, double timeoutSeconds) const;
    // Held or delayed replies whose client went away before they were sent.
    std::size_t abandoned() const;
    // Sends every held reply.
    void releaseHeld();

private:
    void handle(const std::string& endpoint, httplib::Response& response);
    Reply next(std::deque<Reply>& script, const Reply& fallback);

    const std::string prefix_;
    RecordingServer server_;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::deque<Reply> completions_;             // guarded by lock_
    std::deque<Reply> models_;                  // guarded by lock_
    Reply defaultCompletion_;                   // guarded by lock_
    Responder completionResponder_;             // guarded by lock_
    Reply defaultModels_;                       // guarded by lock_
    std::vector<RecordedRequest> requests_;     // guarded by lock_
    std::size_t held_ = 0;                      // guarded by lock_
    std::size_t abandoned_ = 0;                 // guarded by lock_
    std::size_t releases_ = 0;                  // guarded by lock_; counts release() calls
    bool stopping_ = false;                     // guarded by lock_
};

}  // namespace qbr::testkit
