#pragma once

#include "base/event.h"
#include "base/periodic_task.h"
#include "base/py_json.h"
#include "base/timings.h"
#include "llm/llm_errors.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qbr {

class HttpCall;
class HttpSession;

// The client of the user's LLM provider: any service that speaks the OpenAI-style
// chat-completions protocol, reached with the user's own key. An LLM job makes one per job and
// asks it for one completion; the runner makes one only to check the key.
//
// complete() and validate() block the calling thread (a job's own thread, which keeps the job's
// beat going through complete()'s whileWaiting). cancel() and
// close() are safe from any thread at any moment and end a request in flight at once; both are
// one-way, and every later call fails with LLMCancelled before anything is sent. lock_ guards
// only bookkeeping and is never held across a network wait.
class ChatClient {
public:
    using Log = std::function<void(const std::string& line)>;

    struct Completion {
        std::string content;
        std::string model;
    };

    // Throws PyError("ValueError", …) when the base URL is not http(s)://host[:port][/path].
    // An empty base URL means the default provider. The client's retry pause comes from timings.
    // Its calls go through the session given (one from makeSession(), shared by many clients),
    // or through one of its own.
    ChatClient(std::string apiKey, std::string baseURL, Log log = {}, Timings timings = {},
               std::shared_ptr<HttpSession> session = nullptr);
    ~ChatClient();  // closes the client
    ChatClient(const ChatClient&) = delete;
    ChatClient& operator=(const ChatClient&) = delete;

    // One chat completion for a job's decoded payload, within the payload's time budget and with
    // at most one retry. Throws LLMCallError or LLMCancelled. When whileWaiting is given, it is
    // done whenever due while the call waits, the pause between attempts included; what it throws
    // ends the call and leaves complete() as thrown.
    Completion complete(const nlohmann::json& request, PeriodicTask* whileWaiting = nullptr);
    // What the provider said of the key when asked for its model list.
    class KeyCheck {
    public:
        enum class Outcome { accepted, rejected, unreachable };

        static KeyCheck accepted() { return {Outcome::accepted, {}}; }
        static KeyCheck rejected() { return {Outcome::rejected, {}}; }
        // The provider could not say: not reached, cancelled, or an answer other than 200, 401, 403.
        static KeyCheck unreachable(std::string why) { return {Outcome::unreachable, std::move(why)}; }

        Outcome outcome() const { return outcome_; }
        // Why the provider could not say ("HTTP 500 internal error", "cancelled", …); empty otherwise.
        const std::string& why() const { return why_; }
        bool operator==(const KeyCheck&) const = default;

    private:
        KeyCheck(Outcome outcome, std::string why) : outcome_(outcome), why_(std::move(why)) {}
        Outcome outcome_;
        std::string why_;
    };

    // Asks for the model list with the key. Never throws.
    KeyCheck validate();
    void cancel();
    void close();

    // A session for provider calls: the platform's trust, no redirects followed. With eventLoop,
    // every call on it runs on the session's one transfer thread (see HttpSessionOptions).
    static std::shared_ptr<HttpSession> makeSession(bool eventLoop);

    // The usage figures of the last 200 reply that was parsed, as a JSON object's members;
    // empty until then.
    JV::Object lastUsage() const;

    const std::string& key() const { return key_; }
    const std::string& baseURL() const { return baseURL_; }
    const std::string& scheme() const { return scheme_; }
    const std::string& host() const { return host_; }
    const std::optional<int>& port() const { return port_; }
    const std::string& prefix() const { return prefix_; }

    // The integer figures of a provider's "usage" object, keys ascending, nested objects kept,
    // everything that is not a number or an object left out.
    static JV::Object usageJV(const nlohmann::json* value);
    // A provider's body for a message: UTF-8 with bad bytes replaced, trimmed, every whitespace
    // run made one space, at most limit characters. Other controls are kept: the message goes to
    // the server as it came, and whoever quotes it in a log line escapes it there.
    static std::string excerpt(std::string_view bytes, std::size_t limit);
    // What a provider's reply to a chat completion of `request` means: the completion when the
    // reply is a 200 whose first choice has content, else throws the LLMCallError that stands for
    // it. `usage` receives the reply's usage figures once the reply is known to carry choices. Pure.
    static Completion decodeReply(const nlohmann::json& request, int status, std::string_view body,
                                  std::optional<JV::Object>& usage);

private:
    struct Response {
        int status = 0;
        std::string body;
    };
    Response http(const std::string& method, const std::string& path,
                  const std::optional<std::string>& body, double timeout, PeriodicTask* whileWaiting = nullptr);
    // The request in flight has ended: no longer the one cancel() reaches. True when the client
    // was cancelled or closed meanwhile.
    bool forget(const std::shared_ptr<HttpCall>& call);
    Completion once(const nlohmann::json& request, double timeout, PeriodicTask* whileWaiting);
    void pause(double seconds, PeriodicTask* whileWaiting);

    // Fixed after construction.
    const std::string key_;
    const std::string baseURL_;
    const Log log_;
    const Timings timings_;
    std::string scheme_;
    std::string host_;
    std::optional<int> port_;
    std::string prefix_;
    std::shared_ptr<HttpSession> session_;  // perhaps shared with other clients

    mutable std::mutex lock_;
    std::shared_ptr<HttpCall> task_;  // guarded by lock_; the request in flight
    bool cancelled_ = false;          // guarded by lock_
    bool closed_ = false;             // guarded by lock_
    JV::Object lastUsage_;            // guarded by lock_
    Event ended_;                     // set by cancel() and close(); cuts the pause between attempts short
};

}  // namespace qbr
