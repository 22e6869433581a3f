#pragma once

// What the serving tests share: a log and an observer that record, a stand-in executor, shortened
// timings, and a harness that serves against the fake server on a thread of its own.

#include "base/errors.h"
#include "base/log.h"
#include "base/timings.h"
#include "fake_server.h"
#include "fast_timings.h"
#include "job_book.h"
#include "memory_log.h"
#include "protocol/api.h"
#include "protocol/server_settings.h"
#include "runtime/contract.h"
#include "runtime/driver.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qbr::testkit {


// Lines of this level (any level for "") that contain the text.
inline std::size_t logCount(const MemoryLog& log, const std::string& level, const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : log.entries()) {
        n += (level.empty() || line.level == level) && line.text.find(text) != std::string::npos;
    }
    return n;
}
inline bool logHas(const MemoryLog& log, const std::string& level, const std::string& text) {
    return logCount(log, level, text) > 0;
}
inline std::string lastLine(const MemoryLog& log) {
    const auto entries = log.entries();
    return entries.empty() ? std::string() : entries.back().text;
}
inline std::string dump(const MemoryLog& log) {
    std::string text;
    for (const auto& line : log.entries()) text += line.level + ": " + line.text + "\n";
    return text;
}

class RecordingObserver final : public DriverObserver {
public:
    struct Call {
        std::string what;  // "started", "finished", "lanes", "retrying", "connected"
        std::thread::id thread;
        std::int64_t id = 0;
        std::string lane;
        std::int32_t exitCode = 0;
        std::optional<std::string> error;
        std::vector<std::string> lanes;
        std::string message;
        double seconds = 0;
    };
    void driverConnected(const std::string& username, std::int64_t, const std::string&) override {
        Call call = make("connected");
        call.message = username;
        add(std::move(call));
    }
    void driverBusyLanesChanged(const std::vector<std::string>& lanes) override {
        Call call = make("lanes");
        call.lanes = lanes;
        add(std::move(call));
    }
    void driverJobStarted(std::int64_t id, const std::string& lane, const std::string&) override {
        Call call = make("started");
        call.id = id;
        call.lane = lane;
        add(std::move(call));
    }
    void driverJobFinished(std::int64_t id, const std::string& lane, std::int32_t exitCode,
                           const std::optional<std::string>& error) override {
        Call call = make("finished");
        call.id = id;
        call.lane = lane;
        call.exitCode = exitCode;
        call.error = error;
        add(std::move(call));
    }
    void driverRetrying(const std::string& message, double seconds) override {
        Call call = make("retrying");
        call.message = message;
        call.seconds = seconds;
        add(std::move(call));
    }
    void driverPollRecovered() override { add(make("recovered")); }
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }

private:
    static Call make(const char* what) {
        Call call;
        call.what = what;
        call.thread = std::this_thread::get_id();
        return call;
    }
    void add(Call call) {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex lock_;
    std::vector<Call> calls_;
};

// HOME pointed at a folder of the test's own for as long as it lives, so that the staging root
// (~/.cache/qbr) can be looked into without other tests' jobs in it.
class PrivateHome {
public:
    PrivateHome() {
        if (const char* home = std::getenv("HOME")) saved_ = home;
        ::setenv("HOME", dir_.path().c_str(), 1);
    }
    ~PrivateHome() {
        if (saved_) {
            ::setenv("HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    std::size_t stagedFolders() const {
        const auto root = dir_.path() / ".cache" / "qbr";
        if (!std::filesystem::exists(root)) return 0;
        return static_cast<std::size_t>(
            std::distance(std::filesystem::directory_iterator(root), std::filesystem::directory_iterator()));
    }

private:
    testkit::TempDir dir_{"qbr-home"};
    std::optional<std::string> saved_;
};

// A stand-in for the browser executor in a throw-away folder: job scripts are shell code run by
// /bin/sh (with $QBR_FAKE_DIR naming the folder); the engine's maintenance scripts are recognised,
// answered from the file "spaces" (one name a line), each listing noted in "listings" and each
// close recorded in "closed". A file "list-hang"
// makes the listing hang (its pid written to "list-pid"); a file "close-delay" holds each close
// that many seconds before it is recorded.
class FakeExecutor {
public:
    FakeExecutor() : dir_(temp_.path().string()), path_(temp_ / "ego-browser") {
        std::ofstream(path_) << R"SH(#!/bin/sh
QBR_FAKE_DIR=$(dirname "$0")
export QBR_FAKE_DIR
script=$(cat)
case "$script" in
*"await listTaskSpaces()"*)
    echo listed >> "$QBR_FAKE_DIR/listings"
    [ -f "$QBR_FAKE_DIR/list-exit" ] && exit "$(cat "$QBR_FAKE_DIR/list-exit")"
    if [ -f "$QBR_FAKE_DIR/list-hang" ]; then echo $$ > "$QBR_FAKE_DIR/list-pid"; exec sleep 600; fi
    printf '__SPACES__['
    sep=''
    if [ -f "$QBR_FAKE_DIR/spaces" ]; then
        while IFS= read -r name; do
            [ -n "$name" ] || continue
            printf '%s{"name": "%s"}' "$sep" "$name"
            sep=', '
        done < "$QBR_FAKE_DIR/spaces"
    fi
    printf ']\n'
    exit 0;;
*"await completeTaskSpace("*)
    name=$(printf '%s\n' "$script" | sed -n 's/^await completeTaskSpace("\(.*\)", { keep: false })$/\1/p')
    [ -f "$QBR_FAKE_DIR/close-delay" ] && sleep "$(cat "$QBR_FAKE_DIR/close-delay")"
    echo "$name" >> "$QBR_FAKE_DIR/closed"
    if [ -f "$QBR_FAKE_DIR/spaces" ]; then
        grep -vxF "$name" "$QBR_FAKE_DIR/spaces" > "$QBR_FAKE_DIR/spaces.$$" || true
        mv "$QBR_FAKE_DIR/spaces.$$" "$QBR_FAKE_DIR/spaces"
    fi
    echo closed
    exit 0;;
esac
exec /bin/sh -c "$script"
)SH";
        ::chmod(path_.c_str(), 0755);
    }
    FakeExecutor(const FakeExecutor&) = delete;
    FakeExecutor& operator=(const FakeExecutor&) = delete;

    const std::string& path() const { return path_; }
    const std::string& dir() const { return dir_; }
    std::string file(const std::string& name) const { return dir_ + "/" + name; }

    void setSpaces(const std::vector<std::string>& names) const {
        std::ofstream out(file("spaces"));
        for (const auto& name : names) out << name << "\n";
    }
    std::vector<std::string> closed() const { return readLines(file("closed")); }
    std::size_t listings() const { return readLines(file("listings")).size(); }
    std::vector<std::string> spaces() const { return readLines(file("spaces")); }

    static std::vector<std::string> readLines(const std::string& path) {
        std::vector<std::string> lines;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    static bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

private:
    testkit::TempDir temp_{"qbr-exec"};
    const std::string dir_;
    const std::string path_;
};

// True once the process has gone (a zombie counts as gone: it runs nothing).
inline bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

// This process's resident memory.
inline std::size_t residentKiB() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers keep freed memory and slow every byte down: floods shrink and their memory is not
// measured there.
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

// Samples this process's resident memory every few milliseconds from construction until stop();
// growth() is the highest reading above the first, in bytes.
class PeakResident {
public:
    PeakResident() : before_(residentKiB()), thread_([this] {
        while (sampling_) {
            peak_ = std::max(peak_.load(), residentKiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }) {}
    ~PeakResident() { stop(); }
    void stop() {
        sampling_ = false;
        if (thread_.joinable()) thread_.join();
    }
    std::size_t growth() const { return peak_ > before_ ? (peak_ - before_) * 1024 : 0; }

private:
    const std::size_t before_;
    std::atomic<bool> sampling_{true};
    std::atomic<std::size_t> peak_{0};
    std::thread thread_;
};

// Polls a condition every few milliseconds for at most the timeout.
template <class Ready>
bool eventually(Ready ready, double timeoutSeconds = 10.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ready();
}

// A reply held until the gate is released.
inline FakeReply heldReply(const std::string& gate, std::string body = "") {
    FakeReply reply = FakeReply::text(200, std::move(body));
    reply.holdUntil = gate;
    return reply;
}

// A job record as the server sends it.
inline nlohmann::json jobRecord(std::int64_t id, const std::string& script, const std::string& label = "",
                                const std::string& kind = "", const std::string& space = "") {
    nlohmann::json job = {{"job_id", id}, {"payload", script}};
    if (!label.empty()) job["label"] = label;
    if (!kind.empty()) job["kind"] = kind;
    if (!space.empty()) job["task_space"] = space;
    return job;
}

// Settings that set only how many browser jobs run at once.
inline ServerSettings jobLimit(std::int64_t maxJobs) {
    ServerSettings settings;
    settings.maxJobs = maxJobs;
    return settings;
}

// One serve loop against the fake server, with the stand-in executor.
class ServeHarness {
public:
    explicit ServeHarness(Timings timings = fastTimings()) : timings_(timings) {
        api = std::make_shared<Api>(server.url(), "token-1234", std::nullopt, std::nullopt, std::nullopt);
    }
    ~ServeHarness() {
        if (serving_.valid()) {
            stop();
            serving_.wait();
        }
        // The book's routes run on the server's threads, and the book goes first.
        server.stop();
    }

    std::shared_ptr<Driver> makeDriver(nlohmann::json settings = nlohmann::json::object(), std::int64_t maxJobs = 2,
                                       double pollWait = 1.0) {
        std::map<std::string, std::string> env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
        ServerSettings typed = ServerSettings::from(settings);
        typed.maxJobs = maxJobs;
        driver = std::make_shared<Driver>(api, ExecutorCommand{executor.path(), {executor.path()}, env}, typed,
                                          LLMAccount{}, pollWait, log, timings_);
        driver->setObserver(observer);
        return driver;
    }
    void serve(std::optional<std::int64_t> serveJobs = std::nullopt, std::optional<double> idleExit = std::nullopt) {
        if (!driver) makeDriver();
        serving_ = std::async(std::launch::async, [d = driver, serveJobs, idleExit] { return d->serve(serveJobs, idleExit); });
    }
    // What the runner's stop() does to a serving driver.
    void stop() {
        driver->stopping().set();
        driver->slotFree().set();
        api->cancelPoll();
        api->cancelAll();
    }
    // The exit code of how serve() ended, or absent when it has not returned within the timeout.
    std::optional<std::int32_t> result(double timeoutSeconds = 30.0) {
        if (serving_.wait_for(std::chrono::duration<double>(timeoutSeconds)) != std::future_status::ready) {
            return std::nullopt;
        }
        return serving_.get().code();
    }

    FakeServer server;
    JobBook book{server};
    std::shared_ptr<Api> api;
    std::shared_ptr<MemoryLog> log = std::make_shared<MemoryLog>();
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    FakeExecutor executor;
    std::shared_ptr<Driver> driver;

private:
    Timings timings_;
    std::future<ExitReason> serving_;
};

// Serves until the job's worker has ended (or the timeout passed), then stops; the job's first
// completion. The harness makes its default driver unless one was made already.
inline std::optional<JobBook::Completion> runJob(ServeHarness& h, const nlohmann::json& job,
                                                         double timeout = 20) {
    h.server.queueJob(job);
    if (!h.driver) h.makeDriver();
    h.serve();
    auto done = h.book.waitCompletion(job["job_id"].get<std::int64_t>(), timeout);
    // A stop while the worker still tears down would make its end a bad one.
    eventually([&] { return h.driver->served() > 0; }, timeout);
    h.stop();
    EXPECT_TRUE(h.result());
    return done;
}

// What the fault suites share: a job that prints n1 … n20 over some 0.4 s (several uploads), the
// lines it prints, and a serve loop of two jobs.
inline const char* const kCountingScript = "for i in $(seq 1 20); do echo \"n$i\"; sleep 0.02; done";

inline std::vector<std::string> countedLines() {
    std::vector<std::string> lines;
    for (int i = 1; i <= 20; ++i) lines.push_back("n" + std::to_string(i));
    return lines;
}

// The lines in the order they first arrived, repeats left out: a batch whose answer was lost
// reached the server and is sent again.
inline std::vector<std::string> firstOccurrences(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    for (const auto& line : lines) {
        if (std::find(kept.begin(), kept.end(), line) == kept.end()) kept.push_back(line);
    }
    return kept;
}

// Serves job 1 and then job 2 ("echo next") on one serve loop (of one slot unless the test made
// its driver), and stops. With an idle limit, every request gives up after that long without progress.
inline void serveTwo(ServeHarness& h, const nlohmann::json& first, std::optional<double> idleLimit = std::nullopt) {
    h.server.queueJob(first);
    h.server.queueJob(jobRecord(2, "echo next"));
    if (!h.driver) h.makeDriver(nlohmann::json::object(), 1);
    if (idleLimit) h.api->setTimeoutCap([idleLimit] { return idleLimit; });
    h.serve(2);
    ASSERT_TRUE(h.result(60)) << "the serve loop did not end\n" << dump(*h.log);
}

}  // namespace qbr::testkit
