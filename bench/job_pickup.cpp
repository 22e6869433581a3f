// How soon a job runs once the server has it: from the moment the fake server is handed a job
// while the engine's long-poll waits there, until the executor process is running the job's
// script. The executor is /bin/sh; its script announces itself through a named pipe.
//
//   build/bin/bench_job_pickup
//
// Figures: the mean (Google Benchmark's time) and the median and 90th percentile in milliseconds.
// BM_JobPickupNagle serves from a server that leaves Nagle's algorithm on and writes each reply's
// head and body apart, as many small servers do: every reply on a kept-alive connection then waits
// for the client's acknowledgement of its head.

#include "fake_server.h"
#include "job_book.h"
#include "memory_log.h"
#include "protocol/api.h"
#include "runtime/driver.h"
#include "temp_dir.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> samples, double p) {
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

void pickup(benchmark::State& state, bool nagle) {
    qbr::testkit::FakeServer server;
    server.keepNagle(nagle);
    qbr::testkit::JobBook book(server);
    qbr::testkit::TempDir dir("qbr-bench-pickup");
    const std::string fifo = dir / "started";
    ::mkfifo(fifo.c_str(), 0600);

    auto api = std::make_shared<qbr::Api>(server.url(), "bench-token", std::nullopt, std::nullopt, std::nullopt);
    qbr::ServerSettings settings;
    settings.maxJobs = 4;
    auto driver = std::make_shared<qbr::Driver>(api, qbr::ExecutorCommand{"/bin/sh", {"sh"}, {{"PATH", "/usr/bin:/bin"}}},
                                                settings, qbr::LLMAccount{}, 25.0,
                                                std::make_shared<qbr::testkit::MemoryLog>());
    auto serving = std::async(std::launch::async, [driver] { return driver->serve(std::nullopt, std::nullopt); });

    std::vector<double> samples;
    std::int64_t id = 0;
    std::size_t polls = 0;  // polls received when the last job was handed over
    for (auto _ : state) {
        ++id;
        // A long-poll newer than the one that took the last job waits at the server.
        server.waitForRequest("/api/driver/poll", 30, polls + 1);
        polls = server.requestsTo("/api/driver/poll").size();
        const auto handedOver = Clock::now();
        server.queueJob({{"job_id", id}, {"payload", "echo go > '" + fifo + "'"}});
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        char byte;
        while (::read(fd, &byte, 1) < 0) {
        }
        const auto running = Clock::now();
        ::close(fd);
        const double seconds = std::chrono::duration<double>(running - handedOver).count();
        samples.push_back(seconds);
        state.SetIterationTime(seconds);
    }

    driver->stopping().set();
    driver->slotFree().set();
    api->cancelAll();
    serving.wait();
    state.counters["median_ms"] = percentile(samples, 0.5) * 1000;
    state.counters["p90_ms"] = percentile(samples, 0.9) * 1000;
}
void BM_JobPickup(benchmark::State& state) { pickup(state, false); }
void BM_JobPickupNagle(benchmark::State& state) { pickup(state, true); }
BENCHMARK(BM_JobPickup)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobPickupNagle)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
