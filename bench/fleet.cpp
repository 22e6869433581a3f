// A server's view of many drivers: 100 engines (QBR_FLEET_ENGINES) in this process, with the
// production timings, against one fake server behind a proxy that counts every byte each way.
// Three phases, each measured over its own window after the engines have settled into it:
//
//   idle     no job anywhere: every engine holds a long-poll open and renews it;
//   browser  as many browser jobs as engines (a shell that sleeps), leased by whoever polls;
//   llm      as many LLM jobs again, whose provider calls do not return in the window.
//
// Figures: per idle driver, requests and bytes (both directions, HTTP as sent) per minute at the
// server; per running job of each kind, what its phase adds to the phase before, per job; and the
// polls' mean request-target length in each phase. Engines have four browser slots, so one running
// job leaves them polling (every 3 s, with the busy lanes in the query). QBR_FLEET_SECONDS sets the
// idle window (default 75 s, three renewals of a 25-second poll; at least 30 s, or a window could
// miss every renewal); the job windows are a third of it.
//
//   build/bin/bench_fleet

#include "counting_proxy.h"
#include "fake_provider.h"
#include "fake_server.h"
#include "job_book.h"
#include "memory_log.h"
#include "runtime/runner.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using qbr::testkit::CountingProxy;
using qbr::testkit::FakeServer;

struct Window {
    double requestsPerMinute = 0;  // per engine
    double bytesPerMinute = 0;     // per engine, both directions
    double pollTarget = 0;         // mean request-target length of the window's polls
};

// Counts what the server gets from `engines` engines over `seconds`.
Window measure(FakeServer& server, const CountingProxy& proxy, int engines, double seconds) {
    const std::size_t requestsBefore = server.requests().size();
    const std::uint64_t bytesBefore = proxy.up() + proxy.down();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto requests = server.requests();
    Window window;
    const double perEngineMinute = static_cast<double>(engines) * seconds / 60.0;
    window.requestsPerMinute = static_cast<double>(requests.size() - requestsBefore) / perEngineMinute;
    window.bytesPerMinute = static_cast<double>(proxy.up() + proxy.down() - bytesBefore) / perEngineMinute;
    std::size_t polls = 0, targetBytes = 0;
    for (std::size_t i = requestsBefore; i < requests.size(); ++i) {
        if (requests[i].path() != "/api/driver/poll") continue;
        ++polls;
        targetBytes += requests[i].target.size();
    }
    window.pollTarget = polls ? static_cast<double>(targetBytes) / static_cast<double>(polls) : 0;
    return window;
}

void BM_Fleet(benchmark::State& state) {
    int engines = 100;
    double idleSeconds = 75;
    if (const char* text = std::getenv("QBR_FLEET_ENGINES")) engines = std::max(1, std::atoi(text));
    if (const char* text = std::getenv("QBR_FLEET_SECONDS")) idleSeconds = std::max(30.0, std::atof(text));
    const double jobSeconds = idleSeconds / 3;

    for (auto _ : state) {
        FakeServer server;
        qbr::testkit::JobBook book(server);
        server.keepBodies(false);
        qbr::testkit::FakeProvider provider;
        auto held = qbr::testkit::FakeProvider::Reply::answer("late", "m");
        held.delay = 3600;  // ends with the engines' stop
        provider.setDefaultCompletion(held);
        CountingProxy proxy(server.port());

        std::vector<std::unique_ptr<qbr::DriverRunner>> runners;
        std::vector<std::future<qbr::ExitReason>> runs;
        for (int i = 0; i < engines; ++i) {
            qbr::DriverConfig config(proxy.url(), "fleet-token-" + std::to_string(i));
            config.execCommand = "/bin/sh";
            config.noSweep = true;
            config.maxJobs = 4;
            config.llmKey = "sk-fleet";
            config.llmBase = provider.baseURL();
            runners.push_back(std::make_unique<qbr::DriverRunner>(config, std::make_shared<qbr::testkit::MemoryLog>()));
            runs.push_back(std::async(std::launch::async, [runner = runners.back().get()] { return runner->run(); }));
        }
        // Settled: every engine has polled at least once.
        server.waitForRequest("/api/driver/poll", 60, static_cast<std::size_t>(engines));
        const Window idle = measure(server, proxy, engines, idleSeconds);

        // One browser job per engine; the window opens once every one of them is running.
        for (int id = 1; id <= engines; ++id) {
            server.queueJob({{"job_id", id}, {"label", "apply-" + std::to_string(id)}, {"payload", "exec sleep 3600"}});
        }
        for (int id = 1; id <= engines; ++id) book.waitUploads(id, 1, 120);
        const Window browser = measure(server, proxy, engines, jobSeconds);

        const int llmBase = 100000;
        for (int id = 1; id <= engines; ++id) {
            server.queueJob({{"job_id", llmBase + id},
                             {"kind", "llm"},
                             {"label", "llm-" + std::to_string(id)},
                             {"payload", R"({"v": 1, "prompt": "Say something.", "model": "m"})"}});
        }
        for (int id = 1; id <= engines; ++id) book.waitUploads(llmBase + id, 1, 120);
        const Window llm = measure(server, proxy, engines, jobSeconds);

        for (auto& runner : runners) runner->stop();
        for (auto& run : runs) run.wait();

        state.counters["engines"] = engines;
        state.counters["idle_requests_per_min"] = idle.requestsPerMinute;
        state.counters["idle_bytes_per_min"] = idle.bytesPerMinute;
        state.counters["idle_poll_target"] = idle.pollTarget;
        state.counters["browser_poll_target"] = browser.pollTarget;
        state.counters["browser_job_requests_per_min"] = browser.requestsPerMinute - idle.requestsPerMinute;
        state.counters["browser_job_bytes_per_min"] = browser.bytesPerMinute - idle.bytesPerMinute;
        state.counters["llm_job_requests_per_min"] = llm.requestsPerMinute - browser.requestsPerMinute;
        state.counters["llm_job_bytes_per_min"] = llm.bytesPerMinute - browser.bytesPerMinute;
        state.counters["llm_poll_target"] = llm.pollTarget;
        state.counters["idle_window_s"] = idleSeconds;
        state.counters["job_window_s"] = jobSeconds;
    }
}

}  // namespace

BENCHMARK(BM_Fleet)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
