// What the machine itself allows, measured the way the engine's own figures are, so that
// scripts/bench can print each figure beside its limit: a byte's round trip over a loopback TCP
// connection (the floor of every exchange with a local server) and the cost of starting and
// reaping a process (the floor of every browser job). The pipe throughput of `cat` is in
// bench_line_ingestion (BM_CatRaw).
//
//   build/bin/bench_physical_limits

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace {

// A connected pair of loopback TCP sockets, without Nagle's delay, as an HTTP client would use.
struct LoopbackPair {
    int client = -1;
    int server = -1;
    LoopbackPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(client, reinterpret_cast<sockaddr*>(&address), length);
        server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~LoopbackPair() {
        ::close(client);
        ::close(server);
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;
};

void BM_LoopbackRoundTrip(benchmark::State& state) {
    LoopbackPair pair;
    std::thread echo([fd = pair.server] {
        char byte;
        while (::read(fd, &byte, 1) == 1) {
            if (::write(fd, &byte, 1) != 1) break;
        }
    });
    char byte = 'x';
    for (auto _ : state) {
        if (::write(pair.client, &byte, 1) != 1 || ::read(pair.client, &byte, 1) != 1) {
            state.SkipWithError("loopback connection broke");
            break;
        }
    }
    ::shutdown(pair.client, SHUT_WR);
    echo.join();
}

void BM_ProcessStart(benchmark::State& state) {
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("cannot start /bin/true");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

}  // namespace

BENCHMARK(BM_LoopbackRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ProcessStart)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
