#include "runtime/driver.h"

#include "base/clock_span.h"
#include "base/constants.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/outside_text.h"
#include "base/py_json.h"
#include "base/py_value.h"
#include "base/start_thread.h"
#include "base/text.h"
#include "browser/browser.h"
#include "llm/chat_client.h"
#include "protocol/api.h"
#include "protocol/http.h"
#include "protocol/server_error.h"
#include "runtime/contract.h"
#include "protocol/job.h"
#include "protocol/poll_reply.h"
#include "runtime/worker.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>

namespace qbr {

namespace {

constexpr const char* defaultSpacePattern = "^(u\\d+-|replay-|apply-|audit-|agent-|co-sweep-|co-id-)";

double unixSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A space listing may name many spaces; the log line quotes this much of it.
constexpr std::size_t kNamesLimit = 1000;
// The longest pause between reaper passes, and the range of a maintenance script's time-out,
// that a server may set.
constexpr double kLongestReapInterval = 86400.0;
// The shortest that the host's own user may ask for.
constexpr double kShortestHostReapInterval = 1.0;
constexpr double kShortestCleanupTimeout = 1.0;
// A poll answered sooner than this was not held by the server as a long-poll is.
constexpr double kInstantAnswer = 0.1;
constexpr double kLongestCleanupTimeout = 3600.0;

// A setting of seconds from the greeting, kept within [low, high]: a value outside (a pause of
// zero would start the executor over and over, one of 1e20 would never end) is replaced by the
// nearer bound, and one that is no number at all (the text "nan") by the fallback, with one
// warning line.
double boundedSeconds(const std::optional<double>& given, const char* key, double fallback, double low, double high,
                      LogSink& log) {
    if (!given) return fallback;
    if (*given >= low && *given <= high) return *given;
    const double used = std::isnan(*given) ? fallback : std::clamp(*given, low, high);
    log.warn(std::string(key) + " " + pyFloatStr(*given) + " is out of range — using " + pyFloatStr(used) + "s");
    return used;
}

}  // namespace

// The server's "space_pattern", a Python regular expression, searched (not anchored) in space names.
// Python's str patterns are Unicode-aware, hence UTF and UCP. The compiled code and the match
// context are shared by every thread (neither changes once made); each search makes its own match
// data.
//
// The pattern and the names both come from outside, and backtracking can cost time and memory
// exponential in a name's length, so every search runs under small limits: kMatchLimit steps,
// kDepthLimit nested backtracking frames and kHeapLimitKiB of frame memory. A search that hits one
// is no match: the space stays open, which is what an engine unsure of a name should do.
class Driver::SpacePattern {
public:
    enum class Outcome { match, noMatch, limitHit };

    static constexpr std::uint32_t kMatchLimit = 100000;
    static constexpr std::uint32_t kDepthLimit = 1000;
    static constexpr std::uint32_t kHeapLimitKiB = 1024;

    static std::unique_ptr<const SpacePattern> compile(const std::string& pattern) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                         PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
        if (!code) return nullptr;
        pcre2_match_context* context = pcre2_match_context_create(nullptr);
        if (!context) {
            pcre2_code_free(code);
            return nullptr;
        }
        pcre2_set_match_limit(context, kMatchLimit);
        pcre2_set_depth_limit(context, kDepthLimit);
        pcre2_set_heap_limit(context, kHeapLimitKiB);
        return std::unique_ptr<const SpacePattern>(new SpacePattern(pattern, code, context));
    }
    ~SpacePattern() {
        pcre2_match_context_free(context_);
        pcre2_code_free(code_);
    }
    SpacePattern(const SpacePattern&) = delete;
    SpacePattern& operator=(const SpacePattern&) = delete;

    Outcome search(const std::string& text) const {
        pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
        if (!data) return Outcome::noMatch;
        const int rc =
            pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, context_);
        pcre2_match_data_free(data);
        if (rc >= 0) return Outcome::match;
        if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
            rc == PCRE2_ERROR_NOMEMORY) {
            return Outcome::limitHit;
        }
        return Outcome::noMatch;
    }
    const std::string& pattern() const { return pattern_; }

private:
    SpacePattern(std::string pattern, pcre2_code* code, pcre2_match_context* context)
        : pattern_(std::move(pattern)), code_(code), context_(context) {}
    const std::string pattern_;
    pcre2_code* const code_;
    pcre2_match_context* const context_;
};

Driver::Driver(std::shared_ptr<Api> api, ExecutorCommand executor, const ServerSettings& settings, LLMAccount llm,
               double pollWait, std::shared_ptr<LogSink> log, Timings timings)
    : api_(std::move(api)),
      log_(std::move(log)),
      timings_(timings),
      executor_(std::move(executor)),
      maxJobs_(std::clamp<std::int64_t>(settings.maxJobs.value_or(3), 1, DriverConstants::maxJobsCeiling)),
      pollWait_(pollWait),
      llm_{std::move(llm.key), llm.base.empty() ? std::string(DriverConstants::llmDefaultBase) : std::move(llm.base)},
      idleClose_(settings.idleClose.value_or(900.0)),
      reapInterval_(boundedSeconds(settings.reapInterval, ServerSettings::reapIntervalKey, 120.0,
                                   timings_.shortestReapInterval, kLongestReapInterval, *log_)),
      stopping_(std::make_shared<Event>()) {
    if (settings.spacePattern) spaceRx_ = SpacePattern::compile(*settings.spacePattern);
    if (!spaceRx_) spaceRx_ = SpacePattern::compile(defaultSpacePattern);

    const double cleanupTimeout = boundedSeconds(settings.cleanupTimeout, ServerSettings::cleanupTimeoutKey, 45.0,
                                                 kShortestCleanupTimeout, kLongestCleanupTimeout, *log_);
    browser_ = std::make_unique<Browser>(executor_.path, executor_.argv, executor_.env, cleanupTimeout, log_,
                                         timings_, executor_.softDescriptorLimit, stopping_);

    // The cap holds the event, not the driver: the client outlives the driver.
    api_->setTimeoutCap([stopping = stopping_, cap = timings_.stoppingTimeoutCap]() -> std::optional<double> {
        if (stopping->isSet()) return cap;
        return std::nullopt;
    });
}

Driver::~Driver() {
    if (reaperThread_.joinable()) {
        stopping().set();
        if (reaperThread_.get_id() == std::this_thread::get_id()) {
            reaperThread_.detach();
        } else {
            reaperThread_.join();
        }
    }
    joinEnded();
}

void Driver::setObserver(std::weak_ptr<DriverObserver> observer) {
    std::lock_guard<std::mutex> guard(guardLock_);
    observer_ = std::move(observer);
}

void Driver::setReapInterval(double seconds) {
    reapInterval_ = std::isnan(seconds) ? reapInterval_ : std::clamp(seconds, kShortestHostReapInterval, kLongestReapInterval);
}

void Driver::setThreadStarter(ThreadStarter starter) { threadStarter_ = std::move(starter); }

std::thread Driver::startThread(std::function<void()> body) const {
    if (threadStarter_) return threadStarter_(std::move(body));
    return qbr::startThread(std::move(body));
}

std::shared_ptr<DriverObserver> Driver::observer() const {
    std::lock_guard<std::mutex> guard(guardLock_);
    return observer_.lock();
}

const std::string& Driver::spacePattern() const { return spaceRx_->pattern(); }

std::int64_t Driver::served() const {
    std::lock_guard<std::mutex> guard(guardLock_);
    return served_;
}

void Driver::touchSpace(const std::string& name) {
    const double now = unixSeconds();
    std::lock_guard<std::mutex> guard(guardLock_);
    spaceSeen_[name] = now;
    jobSpaces_.insert(name);
}

std::set<std::string> Driver::ownedSpaces() const {
    std::set<std::string> owned;
    std::lock_guard<std::mutex> guard(guardLock_);
    for (const auto& [lane, worker] : workers_) {
        if (worker->taskSpace()) owned.insert(*worker->taskSpace());
    }
    return owned;
}

bool Driver::spaceMatches(const std::string& name) {
    const SpacePattern::Outcome outcome = spaceRx_->search(name);
    if (outcome == SpacePattern::Outcome::limitHit && !patternLimitLogged_.exchange(true)) {
        log_->warn("space_pattern is too costly to match against " + outsideText(PyJSON::pyRepr(name), 100) +
                   " — leaving such spaces open");
    }
    return outcome == SpacePattern::Outcome::match;
}

bool Driver::sweepCutShort(bool startedStopping) const {
    // A sweep that began before the stop ends with it; the shutdown sweep itself runs stopping.
    return !startedStopping && stopping_->isSet();
}

std::vector<std::string> Driver::sweepSpaces(bool everything) {
    const bool startedStopping = stopping().isSet();
    const std::set<std::string> owned = ownedSpaces();
    std::vector<std::string> closing;
    for (auto& name : browser_->listSpaceNames()) {
        if (sweepCutShort(startedStopping)) break;
        if (owned.count(name)) continue;
        if (!everything && !spaceMatches(name)) continue;
        closing.push_back(std::move(name));
    }
    std::vector<std::string> closed;
    for (auto& name : closing) {
        if (sweepCutShort(startedStopping)) break;
        browser_->closeSpace(name);
        closed.push_back(std::move(name));
    }
    if (!closed.empty()) {
        log_->info("closed " + std::to_string(closed.size()) + " leftover task space(s): " +
                   outsideText(join(closed, ", "), kNamesLimit));
    }
    return closed;
}

std::vector<std::string> Driver::reapIdle() {
    const double now = unixSeconds();
    const std::set<std::string> owned = ownedSpaces();
    std::set<std::string> touched;
    {
        std::lock_guard<std::mutex> guard(guardLock_);
        touched = jobSpaces_;
    }
    std::vector<std::string> closed;
    // Only spaces this run's jobs touched are reaped: before the first, a pass has nothing to
    // look for, and an idle engine starts no executor just to list the spaces.
    if (touched.empty()) return closed;
    for (auto& name : browser_->listSpaceNames()) {
        if (sweepCutShort(false)) break;
        if (owned.count(name) || !touched.count(name) || !spaceMatches(name)) continue;
        double seen = now;
        {
            std::lock_guard<std::mutex> guard(guardLock_);
            auto [it, inserted] = spaceSeen_.emplace(name, now);
            if (!inserted) seen = it->second;
        }
        if (!(idleClose_ < now - seen)) continue;
        browser_->closeSpace(name);
        {
            std::lock_guard<std::mutex> guard(guardLock_);
            spaceSeen_.erase(name);
        }
        closed.push_back(std::move(name));
    }
    if (!closed.empty()) {
        log_->info("idle reaper closed " + std::to_string(closed.size()) + " space(s): " +
                   outsideText(join(closed, ", "), kNamesLimit));
    }
    return closed;
}

void Driver::reaper() {
    ::pthread_setname_np(::pthread_self(), "reaper");
    while (!stopping().isSet()) {
        if (stopping().wait(reapInterval_)) return;
        reapIdle();
    }
}

void Driver::workerDone(const std::shared_ptr<Worker>& worker) {
    std::vector<std::string> lanes;
    {
        std::lock_guard<std::mutex> guard(guardLock_);
        auto it = workers_.find(worker->lane());
        if (it != workers_.end() && it->second == worker) {
            workers_.erase(it);
            busy_.remove(worker->lane());
            if (worker->type() == JobKind::llm) --llmWorkers_;
        }
        ++served_;
        lanes = lanesToReport();
        if (serving_) ended_.push_back(worker);
    }
    slotFree_.set();
    if (auto watcher = observer()) {
        watcher->driverJobFinished(worker->jobId(), worker->lane(), worker->exitCode().value_or(0), worker->err());
        watcher->driverBusyLanesChanged(lanes);
    }
}

void Driver::revokeToken() {
    tokenRevoked_.set();
    api_->cancelPoll();
}

void Driver::drain() {
    // The flag first: a poll about to go out either sees it or is cancelled as it registers.
    draining_.set();
    slotFree_.set();
    api_->cancelPoll();
}

void Driver::joinEnded() {
    std::vector<std::shared_ptr<Worker>> ended;
    {
        std::lock_guard<std::mutex> guard(guardLock_);
        ended.swap(ended_);
    }
    for (const auto& worker : ended) worker->join();
}

ExitReason Driver::serve(std::optional<std::int64_t> serveJobs, std::optional<double> idleExit) {
    // Zero (or less) is no idle limit; see the header.
    const double idleLimit = idleExit && *idleExit > 0 ? *idleExit : 0.0;

    {
        std::lock_guard<std::mutex> guard(guardLock_);
        serving_ = true;
    }
    reaperThread_ = std::thread([this] { reaper(); });
    double lastStart = monotonicSeconds();
    if (stopping().isSet()) return finish(shutdown());

    double backoff = timings_.pollBackoffMin;
    for (;;) {
        joinEnded();
        if (tokenRevoked_.isSet()) return finish(shutdown());

        const Load now = load();
        if (draining_.isSet()) {
            if (now.running == 0) return finish(drained());
            if (!waitForSlot()) return finish(shutdown());
            continue;
        }
        if (now.running == 0) {
            if (serveJobs && now.served >= *serveJobs) return finish(ExitReason::clean());
            if (idleLimit > 0 && monotonicSeconds() - lastStart > idleLimit) return finish(ExitReason::clean());
        }

        // LLM jobs never take a browser slot, but are bounded on their own. While every slot is
        // busy, or the LLM jobs are at their bound, nothing is polled, since the server could hand
        // out a job that would have to wait. Nor once the jobs that ran and run make up the
        // budget: serving ends as the last of them does, not after another poll's wait, and takes
        // no job it would not serve.
        const bool budgetTaken = serveJobs && now.served + now.running >= *serveJobs;
        // Nor while the busy lanes make a poll as long as one the server refused.
        const bool tooLong = busyCeiling_ && now.busy.size() >= *busyCeiling_;
        if (maxJobs_ - now.browserJobs < 1 || now.llmJobs >= maxLLMJobs_ || budgetTaken || tooLong) {
            if (!waitForSlot()) return finish(shutdown());
            continue;
        }

        double wait = pollWait_;
        if (idleLimit > 0) wait = std::min(pollWait_, idleLimit);
        if (!now.busy.empty()) wait = std::min(wait, timings_.busyPollWait);
        if (!pollOnce(wait, now.busy, backoff, lastStart)) return finish(shutdown());
    }
}

Driver::Load Driver::load() const {
    Load now;
    std::lock_guard<std::mutex> guard(guardLock_);
    now.running = static_cast<std::int64_t>(workers_.size());
    now.llmJobs = llmWorkers_;
    now.browserJobs = now.running - llmWorkers_;
    now.busy = busy_.query();
    now.served = served_;
    return now;
}

std::vector<std::string> Driver::lanesToReport() const {
    std::vector<std::string> lanes;
    if (observer_.expired()) return lanes;
    lanes.reserve(workers_.size());
    for (const auto& [lane, running] : workers_) lanes.push_back(lane);
    return lanes;
}

bool Driver::waitForSlot() {
    slotFree_.wait(timings_.slotWait);
    slotFree_.clear();
    return !stopping().isSet();
}

bool Driver::pollOnce(double wait, const std::string& busy, double& backoff, double& lastStart) {
    // Read before looking at the stopping flag: a stop sets the flag and then cancels every
    // request, so either the flag is seen here or the poll is cancelled as it registers, and a
    // stop never waits out a poll sent just after it.
    const std::uint64_t epoch = api_->cancelEpoch();
    if (stopping().isSet()) return false;
    if (draining_.isSet()) return true;
    PollReply reply;
    const double polledAt = monotonicSeconds();
    const double asked = pollCuts_.wait(wait);
    try {
        reply = PollReply::from(api_->poll(asked, busy, epoch));
    } catch (const ServerError& e) {
        if (e.kind() == ServerError::Kind::auth) {
            log_->error(e.message());
            tokenRevoked_.set();
            return false;
        }
        if (e.kind() == ServerError::Kind::outOfDate) {
            log_->error(e.message());
            outOfDate_.set();
            return false;
        }
        if (e.status() == 414 && !busy.empty()) return refusedAsTooLong(busy, describe(e));
        // A proxy that gave up on a poll the server was holding: the server is there, and the
        // next poll goes out at once.
        const PollCuts::Verdict cut = pollCuts_.failed(e.status(), monotonicSeconds() - polledAt, asked);
        if (cut.cut && !stopping().isSet()) {
            if (cut.learned) log_->info(*cut.learned);
            pollsRecovered(backoff);
            return true;
        }
        return retryPoll(describe(e), backoff);
    } catch (const std::exception& e) {
        return retryPoll(describe(e), backoff);
    }
    pollsRecovered(backoff);

    // Only an answer that came at once can make a loop of polls spin; one the server held for a
    // while is a long-poll doing its work, and the next goes out at once.
    const bool instant = monotonicSeconds() - polledAt < kInstantAnswer;
    const bool noJob = !reply.job;
    bool started = false;
    if (reply.job) {
        started = startWorker(std::move(*reply.job));
        if (started) lastStart = monotonicSeconds();
    } else if (reply.unusable) {
        log_->warn("poll returned a job without a usable job_id — ignoring it");
    }
    if (!started && instant) spaceOutIdlePoll(polledAt, noJob);
    return !stopping().isSet();
}

ExitReason Driver::finish(ExitReason reason) {
    stopping().set();
    if (reaperThread_.joinable()) reaperThread_.join();
    std::vector<std::shared_ptr<Worker>> stragglers;
    {
        std::lock_guard<std::mutex> guard(guardLock_);
        serving_ = false;
        for (const auto& [lane, worker] : workers_) stragglers.push_back(worker);
    }
    // A worker that outlived the tear-down wait keeps itself and this driver alive until it ends.
    for (const auto& worker : stragglers) worker->detach();
    joinEnded();
    return reason;
}

bool Driver::retryPoll(const std::string& error, double& backoff) {
    // A poll cut short by a stop, a revoked token or a drain is no failure to retry.
    if (stopping().isSet() || tokenRevoked_.isSet()) return false;
    if (draining_.isSet()) return true;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.0f", backoff);
    log_->warn("poll failed (" + error + "); retrying in " + seconds + "s");
    if (auto watcher = observer()) watcher->driverRetrying("poll failed (" + error + ")", backoff);
    if (rest(backoff)) return !stopping().isSet();
    backoff = std::min(2 * backoff, timings_.pollBackoffMax);
    return true;
}

void Driver::pollsRecovered(double& backoff) {
    // A backoff above its floor means the polls before this one failed.
    if (backoff != timings_.pollBackoffMin) {
        if (auto watcher = observer()) watcher->driverPollRecovered();
    }
    backoff = timings_.pollBackoffMin;
}

bool Driver::refusedAsTooLong(const std::string& busy, const std::string& error) {
    // The request line carries every running job's lane, and front ends cap its length (8 KB is
    // common). Retrying after a pause would be refused again while as many jobs run; waiting for
    // one to end shortens the line, and the jobs that run go on meanwhile.
    if (!busyCeiling_) {
        log_->warn("poll refused as too long (" + error + ") — taking no more jobs while " +
                   std::to_string(load().running) + " run, until some end");
    }
    busyCeiling_ = std::min(busyCeiling_.value_or(busy.size()), busy.size());
    return !stopping().isSet();
}

void Driver::spaceOutIdlePoll(double polledAt, bool noJob) {
    // A server that answers a long-poll at once with nothing (or with a job that cannot start)
    // would otherwise be asked again at once, thousands of times a second, token and all. Only an
    // answer without a job is the server's doing worth a warning: a job refused for a busy lane is
    // spaced out all the same, without a word.
    const double early = timings_.idlePollPeriod - (monotonicSeconds() - polledAt);
    if (early <= 0) return;
    if (noJob && !idlePollsSpaced_) {
        idlePollsSpaced_ = true;
        log_->warn("the server answers polls at once without a job — polling at most once every " +
                   pyFloatStr(timings_.idlePollPeriod) + "s");
    }
    rest(early);
}

bool Driver::rest(double seconds) {
    const double until = monotonicSeconds() + seconds;
    for (;;) {
        if (stopping().isSet() || draining_.isSet()) return true;
        const double left = until - monotonicSeconds();
        if (left <= 0) return false;
        // A worker's end wakes this too; the loop reads the load afresh after the rest, so the
        // signal is not lost by clearing it here.
        slotFree_.wait(left);
        slotFree_.clear();
    }
}

bool Driver::startWorker(Job job) {
    std::shared_ptr<Worker> worker;
    std::vector<std::string> lanes;
    {
        std::lock_guard<std::mutex> guard(guardLock_);
        if (!workers_.count(job.lane)) {
            worker = std::make_shared<Worker>(shared_from_this(), std::move(job));
            workers_.emplace(worker->lane(), worker);
            busy_.add(worker->lane());
            if (worker->type() == JobKind::llm) ++llmWorkers_;
            lanes = lanesToReport();
        }
    }
    if (!worker) {
        log_->warn("job " + std::to_string(job.id) + ": lane " + outsideText(PyJSON::pyRepr(job.lane)) +
                   " already busy here — refusing");
        return false;
    }
    if (auto watcher = observer()) {
        watcher->driverJobStarted(worker->jobId(), worker->lane(), worker->kind());
        watcher->driverBusyLanesChanged(lanes);
    }
    try {
        worker->start();
    } catch (const std::exception& e) {
        // The job cannot have a thread of its own: it fails here, alone, and serving goes on.
        worker->failUnstarted(e);
    }
    return true;
}

ExitReason Driver::shutdown() {
    stopping().set();
    stopWorkers();
    sweepSpaces(false);
    ExitReason reason = ExitReason::stopped();
    if (tokenRevoked_.isSet()) {
        reason = ExitReason::tokenRevoked("driver token revoked — issue a new one in the UI (Browser driver card)");
    } else if (outOfDate_.isSet()) {
        reason = ExitReason::outOfDate(DriverConstants::outOfDateHint);
    }
    if (!reason.message().empty()) log_->error(reason.message());
    return reason;
}

ExitReason Driver::drained() {
    sweepSpaces(false);
    log_->success("drained — the running jobs finished and no new ones were taken");
    return ExitReason::clean();
}

void Driver::stopWorkers() {
    std::vector<std::shared_ptr<Worker>> running;
    {
        std::lock_guard<std::mutex> guard(guardLock_);
        for (const auto& [lane, worker] : workers_) running.push_back(worker);
    }
    // Every job hears SIGTERM before any grace is waited out, so four stubborn jobs cost one grace.
    std::vector<PendingKill> signalled;
    for (const auto& worker : running) signalled.push_back(worker->requestKill());
    for (std::size_t i = 0; i < running.size(); ++i) running[i]->finishKill(signalled[i]);
    for (const auto& worker : running) {
        if (!worker->tornDown().wait(timings_.tearDownWait)) {
            log_->warn("job " + std::to_string(worker->jobId()) + ": still tearing down after " +
                       PyJSON::pyFloat(timings_.tearDownWait) + "s — leaving it behind");
        }
    }
}

std::shared_ptr<HttpSession> Driver::providerSession() {
    {
        std::lock_guard<std::mutex> guard(guardLock_);
        if (providerSession_) return providerSession_;
    }
    // Made outside the lock, as it starts a thread; the first of two jobs that raced here wins.
    std::shared_ptr<HttpSession> made = ChatClient::makeSession(true);
    std::lock_guard<std::mutex> guard(guardLock_);
    if (!providerSession_) providerSession_ = std::move(made);
    return providerSession_;
}

}  // namespace qbr
