// What a serving engine costs while there is nothing to do: resident memory and CPU time over a
// period of long-polls with no job (60 seconds; QBR_IDLE_SECONDS changes it), with production
// timings against the fake server in this process. The CPU time is the whole process's, the fake
// server's share included, so it is an upper bound for the engine.
//
//   build/bin/bench_idle_engine
//
// Figures: rss_mib at the end, rss_growth_mib over the period, cpu_ms used during the period and
// cpu_percent of the wall time, threads of the process.

#include "fake_server.h"
#include "memory_log.h"
#include "runtime/runner.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int threads() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

void BM_IdleServing(benchmark::State& state) {
    double period = 60;
    if (const char* text = std::getenv("QBR_IDLE_SECONDS")) period = std::atof(text);
    for (auto _ : state) {
        qbr::testkit::FakeServer server;
        qbr::DriverConfig config(server.url(), "bench-token");
        config.execCommand = "/bin/true";
        config.noSweep = true;
        qbr::DriverRunner runner(config, std::make_shared<qbr::testkit::MemoryLog>());
        auto running = std::async(std::launch::async, [&runner] { return runner.run(); });
        server.waitForRequest("/api/driver/poll", 30);
        const double rssBefore = residentMiB();
        const double cpuBefore = cpuSeconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(period));
        const double cpu = cpuSeconds() - cpuBefore;
        state.counters["rss_mib"] = residentMiB();
        state.counters["rss_growth_mib"] = residentMiB() - rssBefore;
        state.counters["cpu_ms"] = cpu * 1000;
        state.counters["cpu_percent"] = 100 * cpu / period;
        state.counters["threads"] = threads();
        state.counters["polls"] = static_cast<double>(server.requestsTo("/api/driver/poll").size());
        runner.stop();
        running.wait();
    }
}
BENCHMARK(BM_IdleServing)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
