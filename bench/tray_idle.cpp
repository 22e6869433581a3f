// What the tray application costs while it has nothing to do, beside a bare Qt tray icon on the
// same desktop in the same run: wake-ups per second, resident (RSS) and proportional (PSS) memory,
// threads. Each case runs bench/tray-idle-session in a private session bus (tests/app/run-in-session):
// a desktop of its own, the program, 10 s to settle, then a measured period (30 s;
// QBR_TRAY_IDLE_SECONDS changes it).
//
//   build/bin/bench_tray_idle [--benchmark_filter=xembed]
//
// Cases: DESKTOP/PROGRAM-STATE. The desktops: xembed (an XEmbed tray on Xvfb), sni (a
// StatusNotifierItem tray on Xvfb), offscreen (no display at all) and wayland (a headless sway
// with a StatusNotifierItem tray). The states of the application: fresh (not set up: its panel
// is open), stopped (set up, the driver stopped on a refused token: the engine is not running)
// and running (the engine long-polls a fake server: its wake-ups are in the figure).

#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

struct Case {
    const char* desktop;
    const char* state;  // "bare" for the bare icon
};

const Case cases[] = {
    {"xembed", "bare"},  {"xembed", "fresh"},    {"xembed", "stopped"}, {"xembed", "running"},
    {"sni", "bare"},     {"sni", "stopped"},     {"offscreen", "bare"}, {"offscreen", "fresh"},
    {"offscreen", "stopped"}, {"wayland", "bare"}, {"wayland", "stopped"},
};

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void BM_TrayIdle(benchmark::State& state, Case c) {
    std::string seconds = "30";
    if (const char* text = std::getenv("QBR_TRAY_IDLE_SECONDS")) seconds = text;
    const bool bare = std::string(c.state) == "bare";
    const std::string command = quoted(QBR_RUN_IN_SESSION) + " " + quoted(QBR_TRAY_IDLE_SESSION) + " " + c.desktop + " " +
                                (bare ? "fresh" : c.state) + " " + quoted(seconds) + " " +
                                quoted(bare ? QBR_BARE_ICON_BINARY : QBR_APP_BINARY) + " " + quoted(QBR_FAKE_SERVER_BINARY) +
                                " " + quoted(QBR_SNI_HOST_BINARY) + " 2>&1";
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) {
            state.SkipWithError("could not start the session");
            return;
        }
        std::string output;
        char buffer[4096];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
        const int status = ::pclose(pipe);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::istringstream lines(output);
        std::string line;
        bool measured = false;
        while (std::getline(lines, line)) {
            double wakeups = 0, rss = 0, pss = 0;
            int threads = 0;
            if (std::sscanf(line.c_str(), "wakeups_per_s=%lf rss_mib=%lf pss_mib=%lf threads=%d", &wakeups, &rss, &pss,
                            &threads) == 4) {
                state.counters["wakeups_per_s"] = wakeups;
                state.counters["rss_mib"] = rss;
                state.counters["pss_mib"] = pss;
                state.counters["threads"] = threads;
                measured = true;
            }
        }
        if (code != 0 || !measured) {
            std::fputs(output.c_str(), stderr);
            state.SkipWithError(code == 77 ? "skipped: a tool of the desktop is missing" : "the session failed");
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (const Case& c : cases) {
        const std::string program = std::string(c.state) == "bare" ? "bare-icon" : std::string("app-") + c.state;
        benchmark::RegisterBenchmark(("BM_TrayIdle/" + std::string(c.desktop) + "/" + program).c_str(), BM_TrayIdle, c)
            ->Iterations(1)
            ->Repetitions(3)
            ->Unit(benchmark::kSecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
