#pragma once

#include "worker_threads.h"

#include "protocol/http.h"

#include <functional>
#include <memory>
#include <variant>

namespace qbr {

// The application's way of making an HTTP request without blocking the main thread: the engine's
// blocking HTTP layer runs on a worker thread, and the outcome is posted back to the main thread.
// Used by the pairing client and the update checker.
//
// Main thread only. Completions run on a later turn of the main thread's event loop, never inside
// send() or post(), and not at all once this object is gone. Destroying it cancels the requests
// still running and waits for their threads, which then end at once.
class AsyncHttp {
public:
    using Outcome = std::variant<HttpResponse, TransportError>;

    explicit AsyncHttp(std::shared_ptr<HttpSession> session);
    ~AsyncHttp();
    AsyncHttp(const AsyncHttp&) = delete;
    AsyncHttp& operator=(const AsyncHttp&) = delete;

    // Performs the request on a thread of its own; `completion` receives the response (of any
    // status) or the transport failure.
    void send(HttpRequest request, std::function<void(Outcome)> completion);
    // Runs `task` on a later turn of the main thread, unless this object is gone by then. For
    // results known without sending anything, which reach the caller the same way.
    void post(std::function<void()> task);

    const std::shared_ptr<HttpSession>& session() const { return session_; }

private:
    // Fixed after construction.
    const std::shared_ptr<HttpSession> session_;
    // Posted completions check it on the main thread.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
    WorkerThreads threads_;  // main thread only
};

}  // namespace qbr
