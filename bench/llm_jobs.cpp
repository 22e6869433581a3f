// Many LLM jobs at once: 1000 jobs (QBR_LLM_JOBS or --jobs=N changes the count) leased from the fake
// server, each answered by the fake provider after one second. Reports the wall time from the start
// of serving until serving ended with the last job done, the engine's peak resident memory, thread
// count and open descriptors, and whether every job completed exactly once with its answer delivered.
//
// The run starts from the usual desktop soft limit of 1024 descriptors and raises it as the hosts
// do at start-up. The fakes run in a child process, so the figures are the engine's alone.
//
// Beside it, the floor and what an engine's way of running them costs:
// - BM_ProviderFloor: the same number of completions asked of the same fake provider at once, by
//   one thread over one curl multi handle (no server, no heartbeat): the provider's own time, and
//   the memory of a call in such an event loop (floor_KiB_per_call, peak resident growth per call).
// - BM_ThreadPerCall: as many threads started at once, each waiting until all have started, as an
//   engine that gives every call a thread of its own pays: thread_start_us per thread and
//   thread_KiB, the resident growth per thread.
// They run first, so that the engine's peak (VmHWM) is its own.

#include "base/descriptor_limit.h"
#include "base/timings.h"
#include "fake_provider.h"
#include "fake_server.h"
#include "job_book.h"
#include "memory_log.h"
#include "read_all.h"
#include "protocol/api.h"
#include "runtime/driver.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace qbr {
namespace {

int kJobs = 1000;  // set from QBR_LLM_JOBS or --jobs=N before the benchmark runs
constexpr double kProviderDelay = 1.0;

int openDescriptors() {
    int count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
        ++count;
    }
    return count;
}

// A figure from /proc/self/status ("Threads", "VmHWM", "VmRSS"), or -1.
long statusField(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

struct Ports {
    int server = 0;
    int provider = 0;
};

struct Tally {
    int completed = 0;     // jobs with at least one completion
    int exactlyOnce = 0;   // jobs with exactly one, and exit code 0
    int answered = 0;      // jobs whose answer ended with an end line
};

// The child: the fake server with kJobs LLM jobs queued, and the provider. Writes the ports, then,
// once every job has completed (and a moment more, to catch a second completion), the tally.
[[noreturn]] void serveFakes(int out) {
    testkit::FakeServer server;
    testkit::JobBook book(server);
    testkit::FakeProvider provider;
    auto slow = testkit::FakeProvider::Reply::answer("a reply of some length to carry back", "m");
    slow.delay = kProviderDelay;
    provider.setDefaultCompletion(slow);
    for (int id = 1; id <= kJobs; ++id) {
        server.queueJob({{"job_id", id},
                         {"kind", "llm"},
                         {"label", "llm-" + std::to_string(id)},
                         {"payload", R"({"v": 1, "prompt": "Say something.", "model": "m"})"}});
    }
    const Ports ports{server.port(), provider.port()};
    (void)!::write(out, &ports, sizeof ports);

    for (int id = 1; id <= kJobs; ++id) book.waitCompletion(id, 120.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Tally tally;
    for (int id = 1; id <= kJobs; ++id) {
        const auto completions = book.completions(id);
        tally.completed += !completions.empty();
        tally.exactlyOnce += completions.size() == 1 && completions[0].exitCode == 0;
        const auto lines = book.lines(id);
        tally.answered += !lines.empty() && lines.back().rfind("__LLMEND__ {\"ok\": true", 0) == 0;
    }
    (void)!::write(out, &tally, sizeof tally);
    ::close(out);
    ::pause();
    ::_exit(0);
}

// Forks a child that runs serve with the write end of a pipe (and never returns); the parent gets
// the read end in fromChild. The child's pid, or -1 when there was no pipe or no child.
pid_t startChild(void (*serve)(int), int& fromChild) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        serve(pipeFds[1]);
    }
    ::close(pipeFds[1]);
    fromChild = pipeFds[0];
    return child;
}

// The child of the floor: the provider alone, answering after a second. Writes its port and waits.
[[noreturn]] void serveProvider(int out) {
    testkit::FakeProvider provider;
    auto slow = testkit::FakeProvider::Reply::answer("a reply of some length to carry back", "m");
    slow.delay = kProviderDelay;
    provider.setDefaultCompletion(slow);
    const int port = provider.port();
    (void)!::write(out, &port, sizeof port);
    ::close(out);
    ::pause();
    ::_exit(0);
}

std::size_t discardReply(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_ProviderFloor(benchmark::State& state) {
    rlimit usual{};
    ::getrlimit(RLIMIT_NOFILE, &usual);
    raiseDescriptorLimit();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (auto _ : state) {
        int fromChild = -1;
        const pid_t child = startChild(&serveProvider, fromChild);
        int port = 0;
        const bool started = child > 0 && testkit::readAll(fromChild, &port, sizeof port);
        ::close(fromChild);
        if (!started) {
            state.SkipWithError("the provider did not start");
            return;
        }
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
        const std::string body = R"({"model": "m", "messages": [{"role": "user", "content": "Say something."}]})";
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        headers = curl_slist_append(headers, "Authorization: Bearer sk-bench");

        const long rssBefore = statusField("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        CURLM* multi = curl_multi_init();
        std::vector<CURL*> calls;
        for (int i = 0; i < kJobs; ++i) {
            CURL* easy = curl_easy_init();
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discardReply);
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
            curl_multi_add_handle(multi, easy);
            calls.push_back(easy);
        }
        int running = 0;
        long peakRss = 0;
        do {
            curl_multi_perform(multi, &running);
            peakRss = std::max(peakRss, statusField("VmRSS"));
            if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        } while (running > 0);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        int ok = 0;
        for (CURL* easy : calls) {
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            ok += status == 200;
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
        }
        curl_multi_cleanup(multi);
        curl_slist_free_all(headers);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);

        state.SetIterationTime(wall);
        state.counters["calls"] = kJobs;
        state.counters["answered"] = ok;
        state.counters["floor_s"] = wall;
        state.counters["floor_KiB_per_call"] = static_cast<double>(peakRss - rssBefore) / kJobs;
    }
    ::setrlimit(RLIMIT_NOFILE, &usual);
}
BENCHMARK(BM_ProviderFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ThreadPerCall(benchmark::State& state) {
    for (auto _ : state) {
        std::mutex lock;
        std::condition_variable changed;
        int waiting = 0;
        bool release = false;
        const long rssBefore = statusField("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        threads.reserve(static_cast<std::size_t>(kJobs));
        for (int i = 0; i < kJobs; ++i) {
            threads.emplace_back([&] {
                std::unique_lock<std::mutex> guard(lock);
                ++waiting;
                changed.notify_all();
                changed.wait(guard, [&] { return release; });
            });
        }
        const double started = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [&] { return waiting == kJobs; });
        }
        const long rss = statusField("VmRSS");
        {
            std::lock_guard<std::mutex> guard(lock);
            release = true;
        }
        changed.notify_all();
        for (auto& thread : threads) thread.join();
        state.SetIterationTime(started);
        state.counters["threads"] = kJobs;
        state.counters["thread_start_us"] = started / kJobs * 1e6;
        state.counters["thread_KiB"] = static_cast<double>(rss - rssBefore) / kJobs;
    }
}
BENCHMARK(BM_ThreadPerCall)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ConcurrentLLMJobs(benchmark::State& state) {
    // As a desktop session starts it: the soft limit at 1024, then raised by the host.
    rlimit usual{};
    ::getrlimit(RLIMIT_NOFILE, &usual);
    usual.rlim_cur = std::min<rlim_t>(usual.rlim_max, 1024);
    ::setrlimit(RLIMIT_NOFILE, &usual);
    const DescriptorLimit limit = raiseDescriptorLimit();
    for (auto _ : state) {
        int fromChild = -1;
        const pid_t child = startChild(&serveFakes, fromChild);
        Ports ports;
        if (child <= 0 || !testkit::readAll(fromChild, &ports, sizeof ports)) {
            state.SkipWithError("the fakes did not start");
            return;
        }

        const long rssBefore = statusField("VmRSS");
        auto log = std::make_shared<testkit::MemoryLog>();
        auto api = std::make_shared<Api>("http://127.0.0.1:" + std::to_string(ports.server), "token-1234",
                                         std::nullopt, std::nullopt, std::nullopt);
        Timings timings;  // the production waits: a heartbeat every 3 s
        ServerSettings settings;
        settings.maxJobs = 1;
        auto driver = std::make_shared<Driver>(
            api, ExecutorCommand{"/bin/true", {"/bin/true"}, {}}, settings,
            LLMAccount{"sk-bench", "http://127.0.0.1:" + std::to_string(ports.provider)}, 0.5, log, timings);
        // Every queued job at once, as the host's --max-llm-jobs allows.
        driver->setMaxLLMJobs(kJobs);
        const auto start = std::chrono::steady_clock::now();
        std::atomic<bool> sampling{true};
        std::atomic<long> peakThreads{0};
        std::atomic<int> peakDescriptors{0};
        // Listing thousands of descriptors costs the process more than reading its status, and
        // takes the lock of its descriptor table, which the engine's sockets need too: they are
        // counted on every tenth look only.
        std::thread sampler([&] {
            for (int look = 0; sampling; ++look) {
                peakThreads = std::max(peakThreads.load(), statusField("Threads") - 1);  // not the sampler
                if (look % 10 == 0) peakDescriptors = std::max(peakDescriptors.load(), openDescriptors());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        auto serving = std::async(std::launch::async, [&] { return driver->serve(kJobs, std::nullopt); });
        const int code = serving.get().code();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        sampling = false;
        sampler.join();

        Tally tally;
        const bool tallied = testkit::readAll(fromChild, &tally, sizeof tally);
        ::close(fromChild);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        if (!tallied || code != 0) {
            state.SkipWithError("serving did not end cleanly");
            return;
        }
        state.SetIterationTime(wall);
        state.counters["jobs"] = kJobs;
        state.counters["completed"] = tally.completed;
        state.counters["completed_exactly_once"] = tally.exactlyOnce;
        state.counters["answered"] = tally.answered;
        state.counters["wall_s"] = wall;
        state.counters["peak_threads"] = static_cast<double>(peakThreads.load());
        state.counters["peak_descriptors"] = peakDescriptors.load();
        state.counters["descriptor_limit"] = static_cast<double>(limit.soft);
        state.counters["peak_rss_MiB"] = statusField("VmHWM") / 1024.0;
        state.counters["rss_before_MiB"] = rssBefore / 1024.0;
    }
}
BENCHMARK(BM_ConcurrentLLMJobs)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qbr

int main(int argc, char** argv) {
    if (const char* count = std::getenv("QBR_LLM_JOBS")) qbr::kJobs = std::atoi(count);
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--jobs=", 7) == 0) {
            qbr::kJobs = std::atoi(argv[i] + 7);
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (qbr::kJobs < 1) qbr::kJobs = 1;
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
