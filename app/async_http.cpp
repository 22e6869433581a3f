/*
 * Each request is prepared on the main thread and performed on a worker, and its outcome is posted
 * back with a weak reference to alive_ that decides whether the completion still runs.
 */
#include "async_http.h"

#include "main_thread.h"

namespace qbr {

AsyncHttp::AsyncHttp(std::shared_ptr<HttpSession> session) : session_(std::move(session)) {}

AsyncHttp::~AsyncHttp() {
    // Outcomes already posted find their reference expired from here on and skip their completion.
    alive_.reset();
    threads_.stopAndJoin();
}

void AsyncHttp::post(std::function<void()> task) {
    std::weak_ptr<const bool> alive = alive_;
    postToMainThread([alive, task = std::move(task)] {
        if (alive.lock()) task();
    });
}

void AsyncHttp::send(HttpRequest request, std::function<void(Outcome)> completion) {
    requireMainThread("AsyncHttp::send");
    std::shared_ptr<HttpCall> call;
    try {
        call = session_->prepare(std::move(request));
    } catch (const std::exception& e) {
        post([completion = std::move(completion), error = TransportError(TransportError::Kind::failed, e.what())] {
            completion(error);
        });
        return;
    }
    std::weak_ptr<const bool> alive = alive_;
    threads_.start(
        "qbr-app-http",
        [call, alive, completion = std::move(completion)] {
            Outcome outcome = TransportError(TransportError::Kind::failed, "no reply");
            try {
                outcome = call->perform();
            } catch (const TransportError& e) {
                // Caught first so that its own kind survives; the next handler reports other
                // standard exceptions as failed.
                outcome = e;
            } catch (const std::exception& e) {
                outcome = TransportError(TransportError::Kind::failed, e.what());
            }
            postToMainThread([alive, completion, outcome = std::move(outcome)] {
                // Tested on the main thread, where the object is also destroyed, so it cannot go
                // between test and call.
                if (alive.lock()) completion(outcome);
            });
        },
        [call] { call->cancel(); });
}

}  // namespace qbr
