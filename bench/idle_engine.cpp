// What a serving engine costs while there is nothing to do: how often its threads wake, its resident
// memory and its CPU time over a period of long-polls with no job (60 seconds; QBR_IDLE_SECONDS
// changes it), with production timings. The fake server runs in a child process, so every figure
// is the engine's own.
//
//   build/bin/bench_idle_engine
//
// Figures: wakeups_per_s, the context switches of the engine's threads per second (each one a
// thread that went to sleep or was put aside, so about one per wake-up), beside
// floor_wakeups_per_s, those of a thread doing nothing but the same long-polls, each a request
// written to a socket and a blocking read of the reply (libcurl's own blocking call looks at its
// transfer every second, so it is no floor), measured at the same time against the same server;
// rss_mib at the end, rss_growth_mib over the period, cpu_ms used during the period and
// cpu_percent of the wall time, threads of the process (the floor's included), polls the engine
// sent from its start to the period's end.

#include "fake_server.h"
#include "memory_log.h"
#include "read_all.h"
#include "runtime/runner.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace {

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

struct Usage {
    double cpu = 0;           // user and system seconds
    double switches = 0;      // voluntary and involuntary context switches
};

// The whole process's (every thread, ended ones included) or the calling thread's alone.
Usage usageOf(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
}

int threads() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// The child: the fake server. Writes its port, then one byte once the engine's first poll has
// arrived; when the parent closes its end of `in`, writes how many polls it was sent.
[[noreturn]] void serveFake(int out, int in) {
    qbr::testkit::FakeServer server;
    const int port = server.port();
    (void)!::write(out, &port, sizeof port);
    server.waitForRequest("/api/driver/poll", 30);
    const char started = 1;
    (void)!::write(out, &started, 1);
    char ignored;
    while (::read(in, &ignored, 1) > 0) {
    }
    const int polls = static_cast<int>(server.requestsTo("/api/driver/poll").size());
    (void)!::write(out, &polls, sizeof polls);
    ::_exit(0);
}

// A thread's usage so far, read from /proc, from any thread of the process.
Usage usageOfThread(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    Usage used;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            used.switches += std::stod(line.substr(line.find(':') + 1));
        }
    }
    double onCpuNs = 0;
    std::ifstream(task + "/schedstat") >> onCpuNs;
    used.cpu = onCpuNs / 1e9;
    return used;
}

// One long-poll the plainest way: a connection, the request, and a blocking read of the reply
// until the server closes. False when the server could not be reached.
bool plainPoll(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool reached = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const std::string request = "GET /api/driver/poll?wait=25 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Authorization: Bearer bench-token\r\nConnection: close\r\n\r\n";
    reached = reached && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    char buffer[4096];
    ssize_t got = 0;
    while (reached && (got = ::read(fd, buffer, sizeof buffer)) > 0) {
    }
    ::close(fd);
    return reached && got == 0;
}

// The floor: the same long-polls, one after another on one thread, each a blocking read, until
// `ending` is set or the server is gone; the poll in flight then ends with the server.
void floorPolls(int port, const std::atomic<bool>& ending, std::atomic<pid_t>& tid, std::atomic<int>& polls) {
    tid = ::gettid();
    while (!ending && plainPoll(port)) ++polls;
}

void BM_IdleServing(benchmark::State& state) {
    double period = 60;
    if (const char* text = std::getenv("QBR_IDLE_SECONDS")) period = std::atof(text);
    for (auto _ : state) {
        int fromChild[2], toChild[2];
        if (::pipe(fromChild) != 0 || ::pipe(toChild) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fromChild[0]);
            ::close(toChild[1]);
            serveFake(fromChild[1], toChild[0]);
        }
        ::close(fromChild[1]);
        ::close(toChild[0]);
        int port = 0;
        char started = 0;
        if (!qbr::testkit::readAll(fromChild[0], &port, sizeof port)) {
            state.SkipWithError("the fake server did not start");
            return;
        }
        const std::string url = "http://127.0.0.1:" + std::to_string(port);

        qbr::DriverConfig config(url, "bench-token");
        config.execCommand = "/bin/true";
        config.noSweep = true;
        qbr::DriverRunner runner(config, std::make_shared<qbr::testkit::MemoryLog>());
        auto running = std::async(std::launch::async, [&runner] { return runner.run(); });
        if (!qbr::testkit::readAll(fromChild[0], &started, 1)) {
            state.SkipWithError("the engine did not poll");
            return;
        }
        // Start-up is over once the first poll is out; the period counts from then on.
        std::atomic<bool> ending{false};
        std::atomic<pid_t> floorTid{0};
        std::atomic<int> floorPollCount{0};
        std::thread floor([&] { floorPolls(port, ending, floorTid, floorPollCount); });
        while (floorTid == 0) std::this_thread::yield();
        const double rssBefore = residentMiB();
        const Usage floorBefore = usageOfThread(floorTid);
        const Usage mineBefore = usageOf(RUSAGE_THREAD);
        const Usage allBefore = usageOf(RUSAGE_SELF);
        std::this_thread::sleep_for(std::chrono::duration<double>(period));
        const Usage allAfter = usageOf(RUSAGE_SELF);
        const Usage mineAfter = usageOf(RUSAGE_THREAD);
        const Usage floorAfter = usageOfThread(floorTid);
        const double rss = residentMiB();
        const int threadCount = threads();
        ending = true;

        ::close(toChild[1]);
        int polls = 0;
        qbr::testkit::readAll(fromChild[0], &polls, sizeof polls);
        ::close(fromChild[0]);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        floor.join();  // its poll in flight failed with the server gone

        // The process's figures without this thread's and the floor's.
        const double floorSwitches = floorAfter.switches - floorBefore.switches;
        const double engineSwitches =
            (allAfter.switches - allBefore.switches) - (mineAfter.switches - mineBefore.switches) - floorSwitches;
        const double engineCpu = (allAfter.cpu - allBefore.cpu) - (mineAfter.cpu - mineBefore.cpu) -
                                 (floorAfter.cpu - floorBefore.cpu);
        state.counters["wakeups_per_s"] = std::max(engineSwitches, 0.0) / period;
        state.counters["floor_wakeups_per_s"] = floorSwitches / period;
        state.counters["rss_mib"] = rss;
        state.counters["rss_growth_mib"] = rss - rssBefore;
        state.counters["cpu_ms"] = std::max(engineCpu, 0.0) * 1000;
        state.counters["cpu_percent"] = 100 * std::max(engineCpu, 0.0) / period;
        state.counters["threads"] = threadCount;
        state.counters["polls"] = polls - floorPollCount;
        runner.stop();
        running.wait();
    }
}
BENCHMARK(BM_IdleServing)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
