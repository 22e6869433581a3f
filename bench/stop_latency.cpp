// How long a stop takes: from DriverRunner::stop() until run() has returned, with the production
// timings, the fake server and the executor simulator (Node.js), in two situations: the engine
// waits in a long-poll, and the engine runs four jobs (which must be killed, reported and have
// their task spaces closed). The "Shell" cases use /bin/sh as the executor instead (jobs are shell
// programs; it lists no spaces and closes any), so what is left is the engine's own part and the
// start of a shell per maintenance script.
//
//   build/bin/bench_stop_latency
//
// Figures: milliseconds per stop (Google Benchmark's time; median and maximum as counters).

#include "fake_server.h"
#include "job_book.h"
#include "memory_log.h"
#include "runtime/runner.h"
#include "temp_dir.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Serves until `ready` says the situation is set up, then stops and measures until run() returns.
const std::string simulator = std::string(QBR_TESTKIT_DIR) + "/ego-browser-sim nodejs";
// Runs a job's program as shell; answers a listing with no spaces and any close with success.
const std::string shell =
    "/bin/sh -c 'script=$(cat); case \"$script\" in *TaskSpace*) echo __SPACES__[];; *) eval \"$script\";; esac'";

template <class Setup, class Ready>
double timeOneStop(const std::string& executor, Setup setup, Ready ready) {
    qbr::testkit::FakeServer server;
    qbr::testkit::JobBook book(server);
    qbr::testkit::TempDir dir("qbr-bench-stop");
    ::setenv("EGO_SIM_STATE", (dir / "spaces.json").c_str(), 1);
    qbr::DriverConfig config(server.url(), "bench-token");
    config.execCommand = executor;
    config.maxJobs = 4;
    config.noSweep = true;
    setup(server, dir);
    qbr::DriverRunner runner(config, std::make_shared<qbr::testkit::MemoryLog>());
    auto running = std::async(std::launch::async, [&runner] { return runner.run(); });
    while (!ready(server, dir)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto start = Clock::now();
    runner.stop();
    running.wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::unsetenv("EGO_SIM_STATE");
    return seconds;
}

void report(benchmark::State& state, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    state.counters["median_ms"] = samples[samples.size() / 2] * 1000;
    state.counters["max_ms"] = samples.back() * 1000;
}

void stopDuringLongPoll(benchmark::State& state, const std::string& executor) {
    std::vector<double> samples;
    for (auto _ : state) {
        const double seconds = timeOneStop(executor, [](auto&, auto&) {},
                                           [](qbr::testkit::FakeServer& server, qbr::testkit::TempDir&) {
                                               return !server.requestsTo("/api/driver/poll").empty();
                                           });
        samples.push_back(seconds);
        state.SetIterationTime(seconds);
    }
    report(state, samples);
}

// Four jobs that announce themselves with a file in the temporary folder, then wait for ever.
void stopWithFourJobsRunning(benchmark::State& state, const std::string& executor, bool javascript) {
    std::vector<double> samples;
    for (auto _ : state) {
        const double seconds = timeOneStop(
            executor,
            [javascript](qbr::testkit::FakeServer& server, qbr::testkit::TempDir& dir) {
                for (int id = 1; id <= 4; ++id) {
                    const std::string space = "apply-" + std::to_string(id);
                    const std::string marker = dir / space;
                    server.queueJob({{"job_id", id},
                                     {"task_space", space},
                                     {"payload", javascript ? "await openTaskSpace('" + space + "');\n"
                                                              "require('fs').writeFileSync('" + marker + "', '');\n"
                                                              "await sleep(600000);\n"
                                                            : "touch '" + marker + "'; exec sleep 600"}});
                }
            },
            [](qbr::testkit::FakeServer&, qbr::testkit::TempDir& dir) {
                for (int id = 1; id <= 4; ++id) {
                    if (!exists(dir / ("apply-" + std::to_string(id)))) return false;
                }
                return true;
            });
        samples.push_back(seconds);
        state.SetIterationTime(seconds);
    }
    report(state, samples);
}

void BM_StopDuringLongPoll(benchmark::State& state) { stopDuringLongPoll(state, simulator); }
void BM_StopDuringLongPollShell(benchmark::State& state) { stopDuringLongPoll(state, shell); }
void BM_StopWithFourJobsRunning(benchmark::State& state) { stopWithFourJobsRunning(state, simulator, true); }
void BM_StopWithFourJobsRunningShell(benchmark::State& state) { stopWithFourJobsRunning(state, shell, false); }

BENCHMARK(BM_StopDuringLongPoll)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopDuringLongPollShell)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopWithFourJobsRunning)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopWithFourJobsRunningShell)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
