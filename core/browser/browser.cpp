#include "browser/browser.h"

#include "base/clock_span.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/outside_text.h"
#include "base/py_json.h"
#include "base/py_value.h"
#include "browser/line_reader.h"
#include "browser/spawn.h"
#include "browser/stdin_writer.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace qbr {

namespace {

using Clock = std::chrono::steady_clock;

double secondsUntil(Clock::time_point deadline) {
    return std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count());
}

}  // namespace

Browser::Browser(std::string execPath, std::vector<std::string> execArgv, std::map<std::string, std::string> env,
                 double timeout, std::shared_ptr<LogSink> log, Timings timings,
                 std::optional<std::uint64_t> softDescriptorLimit, std::shared_ptr<Event> stopping)
    : execPath_(std::move(execPath)), execArgv_(std::move(execArgv)), env_(std::move(env)), timeout_(timeout),
      log_(std::move(log)), timings_(timings), softDescriptorLimit_(softDescriptorLimit),
      stopping_(std::move(stopping)) {}

Browser::Result Browser::run(const std::string& script) {
    std::shared_ptr<ChildProcess> child;
    try {
        child = Spawn::launch(execPath_, execArgv_, env_, /*mergeStderr=*/false, softDescriptorLimit_);
    } catch (const Spawn::Error& e) {
        return {127, {e.what()}};
    }
    LineReader out(child->takeStdout());
    LineReader err(*child->takeStderr());
    out.start();
    err.start();
    // Written beside the wait, so that an executor that does not read a long script still meets
    // the deadline.
    StdinWriter input(*child->takeStdin(), script);
    input.start();

    // A script started once the engine is stopping is held to the stopping requests' limit; one
    // that runs when the stop comes ends with it (looked at every maintenancePoll).
    const bool startedStopping = stopping_ && stopping_->isSet();
    const auto deadline = deadlineAfter(startedStopping ? std::min(timeout_, timings_.stoppingTimeoutCap) : timeout_);
    const bool watchStop = stopping_ && !startedStopping;
    const auto within = [&](const std::function<bool(double)>& waitFor) {
        for (;;) {
            const double left = secondsUntil(deadline);
            if (!watchStop) return waitFor(left);
            if (waitFor(std::min(left, timings_.maintenancePoll))) return true;
            if (left <= 0 || stopping_->isSet()) return false;
        }
    };
    const bool ended = within([&](double s) { return child->waitExit(s, timings_.maintenancePoll); }) &&
                       within([&](double s) { return out.done().wait(s); }) &&
                       within([&](double s) { return err.done().wait(s); });
    if (ended) {
        std::vector<std::string> lines = out.take().decode();
        for (auto& line : err.take().decode()) lines.push_back(std::move(line));
        return {*child->poll(), std::move(lines)};
    }

    // Either the script hangs, or it ended and something it started still holds its output open,
    // or the engine is stopping: the whole group goes, and what it printed is not trusted.
    if (watchStop && stopping_->isSet()) {
        child->signalGroup(SIGKILL);
    } else if (child->poll()) {
        child->signalGroup(SIGTERM);
    } else {
        child->terminateGroup(timings_);
    }
    child->killLeftovers();
    child->wait();
    out.stop();
    err.stop();
    return {124, {}};
}

std::vector<nlohmann::json> Browser::parseListing(const std::vector<std::string>& lines) {
    const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find(spacesMarker) != std::string::npos;
    });
    if (line == lines.end()) return {};
    const std::string text = line->substr(line->find(spacesMarker) + std::char_traits<char>::length(spacesMarker));
    std::optional<nlohmann::json> value = tryReadJSON(text);
    if (!value || !value->is_array()) return {};
    std::vector<nlohmann::json> spaces;
    for (auto& item : *value) {
        if (item.is_object()) spaces.push_back(std::move(item));
    }
    return spaces;
}

std::vector<nlohmann::json> Browser::listSpaces() {
    return parseListing(run(LIST_JS).lines);
}

std::vector<std::string> Browser::listSpaceNames() {
    std::vector<std::string> names;
    for (const auto& space : listSpaces()) {
        if (auto name = pyTruthyStr(member(space, "name")); name && !name->empty()) names.push_back(std::move(*name));
    }
    return names;
}

std::string Browser::closeScript(const std::string& name) {
    return "await completeTaskSpace(" + PyJSON::writeString(name) + ", { keep: false })\ncliLog('closed')\n";
}

std::mutex& Browser::lockFor(const std::string& name) {
    std::lock_guard<std::mutex> guard(locksGuard_);
    auto& lock = locks_[name];
    if (!lock) lock = std::make_unique<std::mutex>();
    return *lock;
}

bool Browser::closeSpace(const std::string& name) {
    std::int32_t code;
    {
        // The reaper, a sweep and a worker may all close the same space; never twice at once.
        std::lock_guard<std::mutex> guard(lockFor(name));
        code = run(closeScript(name)).code;
    }
    const std::string line = "space " + outsideText(PyJSON::pyRepr(name)) + ": close -> exit " + std::to_string(code);
    if (code == 0) {
        log_->info(line);
    } else {
        log_->warn(line);
    }
    return code == 0;
}

}  // namespace qbr
