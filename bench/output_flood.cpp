// The built qbr-driver under a flood, measured from outside: one job whose executor (/bin/sh) prints
// 100 MB, a million lines of 99 bytes, of plain ASCII, of CJK text, of control characters or of
// invalid UTF-8, served by the fake server in this process. Reports the driver process's peak
// resident memory (its own high-water mark, read once it has reported the job), the time from the
// job's start to the server's last line, and whether every line arrived; beside them the same
// driver's peak for a job of one line, the floor a flood's memory is added to, and the floor of its
// time measured in the same run: the same bytes through `cat` and two pipes, plus one POST of them
// (as the lines body, built beforehand and not timed) to the same fake server, which reads it as it
// reads the driver's. (wait4's figure would not do for the peak: a child started by vfork or fork is
// charged with its parent's memory until it executes the driver.)
//
//   build/bin/bench_output_flood          QBR_FLOOD_LINES changes the million
//
// Figures: flood_peak_MB (10^6 bytes, as the goal is written), rest_peak_MB, bound_MiB, flood_s
// (from the driver's acknowledgement of the job, just before it starts the executor, to the arrival
// of the last line), floor_s, wall_s (the driver's whole run, start-up and exit included), lines_ok
// (1 when the job completed and the server took exactly as many lines as were printed; the order is
// pinned by the tests).

#include "base/lines_text.h"
#include "base/timings.h"
#include "protocol/http.h"
#include "fake_server.h"
#include "job_book.h"
#include "temp_dir.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string besideThisBinary(const std::string& name) {
    std::string self(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
    self.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return self.substr(0, self.rfind('/') + 1) + name;
}

std::size_t floodLines() {
    if (const char* text = std::getenv("QBR_FLOOD_LINES")) return std::stoull(text);
    return 1'000'000;
}

// 99 bytes of one kind, numbered so that order and loss show: "0000042 " and 91 bytes.
std::string body(int kind) {
    switch (kind) {
    case 1: {
        std::string cjk;
        for (int i = 0; i < 30; ++i) cjk += "\xE6\xBC\xA2";
        return cjk + "x";
    }
    case 2: return std::string(91, '\x01');
    case 3: return std::string(91, '\xFF');
    default: return std::string(91, 'x');
    }
}

// A process's peak resident memory (VmHWM), in KiB; 0 once it is gone.
long highWaterKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

struct Run {
    double peakMB = 0;
    double wall = 0;
    double flood = 0;  // the acknowledgement to the last line's arrival
    bool linesOk = false;
};

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The floor of a flood's time: its bytes through `cat` and two pipes into this process, plus one
// POST of all its lines to a fake server like the driver's. The body is built between the two, as
// the engine's own encoder writes it, and not timed.
double floorSeconds(const std::string& flood, std::size_t lines) {
    qbr::testkit::FakeServer server;
    qbr::testkit::JobBook book(server);
    server.keepBodies(false);
    book.countOnly(true);

    auto start = std::chrono::steady_clock::now();
    std::string bytes;
    bytes.reserve(lines * 100 + 1);
    FILE* pipe = ::popen(("cat '" + flood + "' | cat").c_str(), "r");
    if (!pipe) return 0;
    char buffer[1 << 16];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) bytes.append(buffer, n);
    ::pclose(pipe);
    double seconds = since(start);

    qbr::LinesText text;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t end = bytes.find('\n', at);
        text.add(std::string_view(bytes).substr(at, end - at));
        at = end + 1;
    }
    std::string().swap(bytes);
    qbr::HttpRequest request;
    request.method = "POST";
    request.url = server.url() + "/api/driver/jobs/1/lines";
    request.headers = {{"Content-Type", "application/json"}};
    request.idleTimeout = 600;
    std::string& body = request.body.emplace("{\"lines\": [");
    qbr::LinesText::encode(text.all(), body);
    body += "]}";

    const auto session = qbr::HttpSession::make();
    start = std::chrono::steady_clock::now();
    const qbr::HttpResponse response = session->prepare(std::move(request))->perform();
    seconds += since(start);
    return response.status == 200 && book.lineCount(1) == lines ? seconds : 0;
}

// Serves one job that cats `flood` through the driver and returns the driver's figures.
Run serveFlood(const std::string& flood, std::size_t lines, const std::string& expectedBody) {
    qbr::testkit::FakeServer server;
    qbr::testkit::JobBook book(server);
    server.keepBodies(false);
    book.countOnly(lines > 1);
    server.queueJob({{"job_id", 1}, {"payload", "cat '" + flood + "'"}});

    const std::string driver = besideThisBinary("qbr-driver");
    std::vector<std::string> args = {driver, "--server", server.url(), "--exec", "/bin/sh", "--serve-jobs", "1",
                                     "--no-sweep", "--max-jobs", "1", "--env-file", "/nonexistent", "--poll-wait", "5"};
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "QBR_DRIVER_TOKEN=bench-token", "HOME=/tmp"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, driver.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    Run run;
    if (failed) return run;
    // The completion is the driver's last act for the job; its peak is behind it by then. The mark
    // is read while the job runs too, since a driver that exits at once after it is gone by then.
    long peakKiB = 0;
    for (const auto until = start + std::chrono::seconds(600);
         !book.waitCompletion(1, 0.05) && std::chrono::steady_clock::now() < until;) {
        peakKiB = std::max(peakKiB, highWaterKiB(pid));
    }
    peakKiB = std::max(peakKiB, highWaterKiB(pid));
    run.peakMB = static_cast<double>(peakKiB) * 1024 / 1e6;
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.wall = since(start);
    const auto uploads = book.uploads(1);
    for (const auto& upload : uploads) {
        if (upload.lineCount > 0) run.flood = upload.at - uploads.front().at;
    }
    const auto done = book.completions(1);
    run.linesOk = WIFEXITED(status) && WEXITSTATUS(status) == 0 && done.size() == 1 && done[0].exitCode == 0 &&
                  book.lineCount(1) == lines;
    if (run.linesOk && lines == 1) run.linesOk = book.lines(1) == std::vector<std::string>{expectedBody};
    return run;
}

void BM_Flood(benchmark::State& state, int kind) {
    const std::size_t lines = floodLines();
    qbr::testkit::TempDir dir("qbr-bench-flood");
    const std::string flood = dir / "flood";
    {
        std::ofstream out(flood, std::ios::binary);
        char number[16];
        const std::string tail = body(kind);
        for (std::size_t i = 0; i < lines; ++i) {
            std::snprintf(number, sizeof number, "%07zu ", i % 10'000'000);
            out << number << tail << '\n';
        }
    }
    const std::string one = dir / "one";
    std::ofstream(one) << "at rest\n";
    for (auto _ : state) {
        const double floor = floorSeconds(flood, lines);
        const Run rest = serveFlood(one, 1, "at rest");
        const Run run = serveFlood(flood, lines, "");
        if (!rest.linesOk || !run.linesOk) state.SkipWithError("a line went missing or the job failed");
        if (floor <= 0) state.SkipWithError("the floor's POST failed");
        state.SetIterationTime(run.flood);
        state.counters["flood_s"] = run.flood;
        state.counters["floor_s"] = floor;
        state.counters["flood_peak_MB"] = run.peakMB;
        state.counters["rest_peak_MB"] = rest.peakMB;
        state.counters["bound_MiB"] = static_cast<double>(qbr::Timings{}.pendingOutputLimit >> 20);
        state.counters["flood_MB"] = static_cast<double>(lines * 100) / 1e6;
        state.counters["wall_s"] = run.wall;
        state.counters["lines_ok"] = run.linesOk;
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_Flood, ascii, 0)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Flood, cjk, 1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Flood, control, 2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Flood, invalid_utf8, 3)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
