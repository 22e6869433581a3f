#pragma once

#include "base/constants.h"
#include "base/event.h"
#include "base/timings.h"
#include "browser/executor_command.h"
#include "llm/llm_account.h"
#include "protocol/busy_lanes.h"
#include "protocol/job.h"
#include "protocol/server_settings.h"
#include "runtime/contract.h"
#include "runtime/poll_cuts.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qbr {

class Api;
class Browser;
class DriverObserver;
class HttpSession;
class LogSink;
class Worker;

// The engine while it serves: long-polls the server for one job at a time, runs each on a Worker
// thread of its own (at most maxJobs browser jobs and maxLLMJobs LLM jobs, never two in one lane),
// and closes the browser's task spaces that jobs left behind: once before serving (the sweep),
// periodically on the "reaper" thread (idle spaces), and once at shutdown.
//
// Owned by the runner through a shared_ptr; every Worker holds a strong reference too, so the
// driver outlives a worker that is still tearing down when serve() has returned.
//
// Threads: serve() and sweepSpaces() run on the runner's thread; reapIdle() on the reaper;
// touchSpace(), ownedSpaces() and workerDone() on worker threads; the events may be set from any
// thread (the runner's stop() sets stopping and slotFree). guardLock_ guards only bookkeeping and
// is never held across a call to the server, the executor or the observer.
class Driver : public std::enable_shared_from_this<Driver> {
public:
    // The settings are the greeting's with the host's overrides: their maxJobs (3 when absent) is
    // clamped to 1..DriverConstants::maxJobsCeiling, a reap interval or cleanup time-out out of
    // range is bounded with a warning, and a space pattern that is absent or does not compile is
    // replaced by the default. An account without a base URL means the default provider.
    Driver(std::shared_ptr<Api> api, ExecutorCommand executor, const ServerSettings& settings, LLMAccount llm,
           double pollWait, std::shared_ptr<LogSink> log, Timings timings = {});
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Held weakly; reports of a gone observer are dropped. Set before serve().
    void setObserver(std::weak_ptr<DriverObserver> observer);
    // Starts the thread of each job. Throws PyError("RuntimeError", …) when the system has no thread
    // to give; that job then fails alone and serving goes on. Tests replace it; set before serve().
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;
    void setThreadStarter(ThreadStarter starter);
    // The most LLM jobs that run at once (at least 1; DriverConstants::maxLLMJobsDefault unless
    // set). At the bound nothing is polled, as when every browser slot is busy: each LLM job holds
    // a thread and descriptors, and a server must not be able to spend all of the machine's. Set
    // before serve().
    void setMaxLLMJobs(std::int64_t count) { maxLLMJobs_ = std::max<std::int64_t>(count, 1); }
    std::int64_t maxLLMJobs() const { return maxLLMJobs_; }
    // The host's own interval between reaper passes, which replaces the server's: a value the user
    // chose is taken from 1 s to a day (kept there without a word), where a server's keeps the
    // floor of Timings::shortestReapInterval. Set before serve().
    void setReapInterval(double seconds);
    std::thread startThread(std::function<void()> body) const;

    // Serves until stopped, the token is revoked, the driver is declared out of date, or serveJobs
    // workers have ended with none running (no job is taken beyond the serveJobs-th), or no job
    // has started for idleExit seconds with none running (clean); returns which, having logged it.
    // An idleExit of zero or less means no idle limit, as it does for the poll's wait: a limit of
    // zero would end serving before the first poll, which no caller wants. Called once.
    ExitReason serve(std::optional<std::int64_t> serveJobs, std::optional<double> idleExit);

    // Closes every listed task space that no running job owns and whose name the space pattern
    // matches (every name when everything); returns the names closed.
    std::vector<std::string> sweepSpaces(bool everything);
    // One reaper pass: closes the spaces this run's jobs touched that nobody used for idleClose
    // seconds, that no running job owns and that the pattern matches.
    std::vector<std::string> reapIdle();

    // A job showed life in this space.
    void touchSpace(const std::string& name);
    // The task spaces of the running jobs.
    std::set<std::string> ownedSpaces() const;
    // A worker's last act, on its own thread: frees its lane and slot, then reports the end.
    void workerDone(const std::shared_ptr<Worker>& worker);
    // The server refused the token during a job: sets tokenRevoked and cuts the long-poll in
    // flight short, so that the loop shuts down now rather than after the poll's wait.
    void revokeToken();
    // Stops leasing for good: no poll goes out any more and the one in flight is cut short, while
    // the running jobs go on under their own budgets, heartbeats and uploads included. Once none
    // runs, serve() closes the run's task spaces and returns clean, having logged "drained". A stop
    // during a drain kills the jobs as ever. Thread-safe; any number of times, before or during
    // serve().
    void drain();
    bool draining() const { return draining_.isSet(); }

    // Fixed after construction; read by workers on their threads.
    Api& api() const { return *api_; }
    LogSink& log() const { return *log_; }
    Browser& browser() const { return *browser_; }
    const Timings& timings() const { return timings_; }
    const std::string& execPath() const { return executor_.path; }
    const std::vector<std::string>& execArgv() const { return executor_.argv; }
    const std::map<std::string, std::string>& childEnv() const { return executor_.env; }
    std::optional<std::uint64_t> childDescriptorLimit() const { return executor_.softDescriptorLimit; }
    std::int64_t maxJobs() const { return maxJobs_; }
    double pollWait() const { return pollWait_; }
    const std::string& llmKey() const { return llm_.key; }
    const std::string& llmBase() const { return llm_.base; }
    // The session that every LLM job's provider calls share: one transfer thread drives them all,
    // so a burst of jobs costs a transfer each and no multi handle of its own. Made with the first
    // LLM job. Thread-safe; throws when its thread cannot be started.
    std::shared_ptr<HttpSession> providerSession();
    double idleClose() const { return idleClose_; }
    double reapInterval() const { return reapInterval_; }
    // The space pattern in force: the server's, or the default when it sent none or one that
    // does not compile.
    const std::string& spacePattern() const;

    // Set when a worker ends, on stop and on drain; the loop waits on it while every slot is busy
    // and between polls, and clears it each time it looks again. Whoever stops the driver from
    // outside sets it after stopping, so that no wait of the loop outlasts the stop.
    ResettableEvent& slotFree() { return slotFree_; }
    // Set once the engine is stopping; never cleared.
    Event& stopping() { return *stopping_; }
    Event& tokenRevoked() { return tokenRevoked_; }
    Event& outOfDate() { return outOfDate_; }

    // Number of workers that have ended.
    std::int64_t served() const;

private:
    class SpacePattern;

    // What the loop looks at before each poll, read in one go.
    struct Load {
        std::int64_t running = 0;      // workers entered and not yet done
        std::int64_t browserJobs = 0;  // of those, the ones that take a slot
        std::int64_t llmJobs = 0;      // and the LLM jobs
        std::string busy;              // their lanes, as BusyLanes::query() encodes them
        std::int64_t served = 0;       // workers that have ended
    };
    Load load() const;
    // Waits for a worker to end (or slotWait); false when the engine is stopping.
    bool waitForSlot();
    // One long-poll and what it brings: a job is started (lastStart moves), a failed poll is
    // retried after its backoff. False when serving must end: stopping, token refused, out of date.
    bool pollOnce(double wait, const std::string& busy, double& backoff, double& lastStart);
    // Stops every job, sweeps, and says why serving ends (stopped, revoked or out of date), logged.
    ExitReason shutdown();
    // A drain's end, once no job runs: sweeps and returns clean, logged.
    ExitReason drained();
    // Waits out seconds between polls; true when a stop or a drain cut the wait short.
    bool rest(double seconds);
    // Every running job killed, and each waited for up to tearDownWait.
    void stopWorkers();
    // After a failed poll: logs, tells the observer, waits out the backoff and grows it. False when
    // the engine is stopping (or starts to while it waits).
    bool retryPoll(const std::string& error, double& backoff);
    // After a poll that reached the server: a backoff above its floor goes back to it, and the
    // observer hears that polling works again.
    void pollsRecovered(double& backoff);
    // After a poll refused as too long (414) for its busy lanes: no poll is sent again until the
    // lanes' text is shorter, said once. False when the engine is stopping.
    bool refusedAsTooLong(const std::string& busy, const std::string& error);
    // After a poll answered at once that started no job: waits out what is left of
    // Timings::idlePollPeriod since the poll was sent (saying so once per run when the answer had
    // no job), cut short by a stop.
    void spaceOutIdlePoll(double polledAt, bool noJob);
    // Starts the job unless its lane is busy; false when refused.
    bool startWorker(Job job);
    // The lanes of workers_ for an observer's report; nothing without an observer. Under guardLock_.
    std::vector<std::string> lanesToReport() const;
    // serve()'s way out: stopping set, the reaper joined, ended workers joined, stragglers let go.
    ExitReason finish(ExitReason reason);
    void reaper();
    // Joins the threads of workers that have reported their end.
    void joinEnded();
    // Whether the space pattern matches name; a search that hits the pattern's limits is no match,
    // said once per run.
    bool spaceMatches(const std::string& name);
    // Whether a sweep (or reaper pass) must end before its next name: the engine began stopping
    // after it started.
    bool sweepCutShort(bool startedStopping) const;
    std::shared_ptr<DriverObserver> observer() const;

    // Fixed after construction.
    const std::shared_ptr<Api> api_;
    const std::shared_ptr<LogSink> log_;
    const Timings timings_;
    const ExecutorCommand executor_;
    const std::int64_t maxJobs_;
    const double pollWait_;
    const LLMAccount llm_;
    const double idleClose_;
    double reapInterval_;  // fixed once serve() runs
    std::unique_ptr<const SpacePattern> spaceRx_;
    std::atomic<bool> patternLimitLogged_{false};
    std::unique_ptr<Browser> browser_;

    ResettableEvent slotFree_;
    const std::shared_ptr<Event> stopping_;  // shared with the client's timeout cap
    Event tokenRevoked_;
    Event outOfDate_;
    Event draining_;

    mutable std::mutex guardLock_;
    std::weak_ptr<DriverObserver> observer_;               // guarded by guardLock_
    std::map<std::string, std::shared_ptr<Worker>> workers_;  // guarded by guardLock_; lane -> worker
    // Guarded by guardLock_ and changed with workers_: their lanes for the next poll, and how many
    // of them are LLM jobs, so that a poll costs the same however many jobs run.
    BusyLanes busy_;
    std::int64_t llmWorkers_ = 0;
    std::map<std::string, double> spaceSeen_;              // guarded by guardLock_; name -> seconds since 1970
    std::set<std::string> jobSpaces_;                       // guarded by guardLock_
    std::int64_t served_ = 0;                               // guarded by guardLock_
    std::vector<std::shared_ptr<Worker>> ended_;            // guarded by guardLock_; not yet joined
    bool serving_ = false;                                  // guarded by guardLock_; true while serve() runs
    std::shared_ptr<HttpSession> providerSession_;          // guarded by guardLock_

    ThreadStarter threadStarter_;   // set before serve(), then fixed
    std::int64_t maxLLMJobs_ = DriverConstants::maxLLMJobsDefault;  // set before serve(), then fixed
    std::thread reaperThread_;      // serve()'s thread only
    bool idlePollsSpaced_ = false;  // serve()'s thread only: the spacing of idle polls was logged
    PollCuts pollCuts_;             // serve()'s thread only
    // serve()'s thread only: the shortest busy text of a poll the server refused as too long.
    std::optional<std::size_t> busyCeiling_;
};

}  // namespace qbr
