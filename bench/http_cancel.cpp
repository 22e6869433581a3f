// The time from cancel() to the return of the perform() it ends, for a transfer blocked on a
// server that has taken the request and does not answer. Prints figures only.

#include "base/event.h"
#include "protocol/http.h"
#include "recording_server.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace qbr {
namespace {

using Clock = std::chrono::steady_clock;

// Holds every "/hold" request until its client goes away, so each cancelled transfer frees its
// server thread at once and a long run does not pile them up.
class HoldingServer {
public:
    HoldingServer() {
        server_.Get("/hold", [this](const httplib::Request&, httplib::Response&) {
            held_.set();
            while (!testkit::RecordingServer::clientGone() && !stopping_.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        server_.start();
    }
    ~HoldingServer() { stopping_.store(true); }
    std::string url() const { return server_.origin() + "/hold"; }
    ResettableEvent& held() { return held_; }

private:
    testkit::RecordingServer server_;
    ResettableEvent held_;
    std::atomic<bool> stopping_{false};
};

void measureCancel(benchmark::State& state, const std::function<void(HttpSession&, HttpCall&)>& cancel) {
    HoldingServer server;
    auto session = HttpSession::make();
    HttpRequest request;
    request.url = server.url();
    request.idleTimeout = 120.0;
    for (auto _ : state) {
        server.held().clear();
        std::shared_ptr<HttpCall> call = session->prepare(request);
        std::promise<Clock::time_point> returned;
        std::thread worker([&] {
            try {
                call->perform();
            } catch (const TransportError&) {
            }
            returned.set_value(Clock::now());
        });
        if (!server.held().wait(10.0)) {
            state.SkipWithError("the server never saw the request");
            call->cancel();
            worker.join();
            break;
        }
        const Clock::time_point start = Clock::now();
        cancel(*session, *call);
        const Clock::time_point end = returned.get_future().get();
        worker.join();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

void BM_CancelCall(benchmark::State& state) {
    measureCancel(state, [](HttpSession&, HttpCall& call) { call.cancel(); });
}
BENCHMARK(BM_CancelCall)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_CancelAllOnSession(benchmark::State& state) {
    measureCancel(state, [](HttpSession& session, HttpCall&) { session.cancelAll(); });
}
BENCHMARK(BM_CancelAllOnSession)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qbr

BENCHMARK_MAIN();
