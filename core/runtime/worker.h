#pragma once

#include "base/errors.h"
#include "base/event.h"
#include "protocol/job.h"
#include "protocol/server_error.h"
#include "runtime/job_folder.h"
#include "runtime/job_run.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace qbr {

class Driver;
class LogSink;

// Runs one leased job on a thread of its own ("job-" + id): acknowledges delivery, checks that the
// job is still ours, hands it to the run object of its kind (BrowserRun, LLMRun), and always ends
// the same way: staged files removed, the task space closed after a bad end, the space's last use
// recorded, tornDown set, and the lane handed back to the driver.
//
// Made by the driver (make_shared) and entered in its workers before start(). kill() may arrive
// from the serve loop's thread at any moment; everything else runs on the worker's own thread,
// the run object's calls back into the worker included. exitCode and err are the worker thread's
// alone; other threads read them only after tornDown. stateLock_ guards only the cancelled flag.
class Worker : public std::enable_shared_from_this<Worker> {
public:
    Worker(std::shared_ptr<Driver> driver, Job job);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts the job's thread. Once. Throws when no thread can be had (see Driver::startThread).
    void start();
    // The whole life of the job. Never throws.
    void run();
    // The end of a job whose thread could not be started, on the caller's thread: completed with
    // 127 and the error, cleaned up and handed back like any other. Never throws.
    void failUnstarted(const std::exception& error);
    // Stops whatever the job runs: the executor's process group (SIGTERM, then SIGKILL after the
    // grace) or the provider call. Any thread, any number of times, in any state; a job killed
    // before its executor started never starts it.
    void kill();
    // kill() in two halves, so that a shutdown signals every job before it waits for any, and
    // several stubborn jobs cost one grace, not one each: requestKill() marks the job cancelled
    // and cancels its run (SIGTERM to a running executor's group, or the provider call ended);
    // finishKill() waits out what is left of the grace since that SIGTERM and sends SIGKILL to the
    // group when the executor still runs.
    PendingKill requestKill();
    void finishKill(const PendingKill& pending);
    // Closes the job's task space when the job ended badly (cancelled, failed, or the engine stops).
    void closeSpaceOnBadEnd();
    // Logs "job <id>: finished with exit <code>[ (cancelled)]".
    void reportFinished();

    // Runs one server call made for the running job under the job's retry rule: server errors are
    // retried with growing pauses for the retry window (shorter once the engine is stopping);
    // everything else, and the last server error, is thrown.
    template <class Call>
    auto post(Call&& call) -> std::invoke_result_t<Call&> {
        using Result = std::invoke_result_t<Call&>;
        if constexpr (std::is_void_v<Result>) {
            retry([&] { call(); });
        } else {
            std::optional<Result> result;
            retry([&] { result.emplace(call()); });
            return std::move(*result);
        }
    }

    // The end of a job, for its run object on the worker's thread.
    //
    // Ends a job that failed before it could run: logs "job <id>: <logText>" as an error, keeps
    // err, and reports exit 127 (the space closed first during a shutdown). What the report
    // throws is thrown.
    void failJob(const std::string& logText, std::string err);
    // Reports the end to the server (the space closed first during a shutdown), then logs the
    // final line; a server that stays unreachable is logged instead (a refused token is thrown).
    void completeJob();
    void setExitCode(std::int32_t code) { exitCode_ = code; }
    void setErr(std::string text) { err_ = std::move(text); }
    // Sets err unless the run already gave one.
    void setErrIfEmpty(const std::string& text);
    // The folder of the job's staged files, held (and so locked) until the job has ended.
    void keepFiles(JobFolder folder) { filesDir_.emplace(std::move(folder)); }
    // That folder, when the job has one.
    const JobFolder* files() const { return filesDir_ ? &*filesDir_ : nullptr; }

    Driver& driver() const { return *driver_; }
    const Job& job() const { return job_; }
    std::int64_t jobId() const { return job_.id; }
    const std::string& label() const { return job_.label; }
    const std::string& lane() const { return job_.lane; }
    const std::string& kind() const { return job_.kind; }
    JobKind type() const { return job_.type; }
    const std::optional<std::string>& taskSpace() const { return job_.taskSpace; }
    bool cancelled() const;
    // Read after tornDown, or on the worker's thread.
    const std::optional<std::int32_t>& exitCode() const { return exitCode_; }
    const std::optional<std::string>& err() const { return err_; }
    LogSink& log() const;
    // "job <id>: ", the start of the job's log lines.
    std::string logPrefix() const;

    Event& tornDown() { return tornDown_; }
    // Waits for the job's thread to end (the driver joins workers that reported their end), or
    // lets it go when it has not ended by the time its owner gives up on it.
    void join();
    void detach();

private:
    // The run object of the job's kind.
    std::unique_ptr<JobRun> makeRun();
    // Acknowledge, check, run.
    void runInner();
    // Tells the server the job arrived (retried for ackRetryWindow) and checks that it is still
    // ours; false when the job is dropped unrun. A refused token is thrown.
    bool acknowledge();
    // What every job's end does once its run is done, failed or not.
    void end(const std::exception_ptr& failure);
    // An error escaped the job's run: a refused token stops the engine; anything else is logged
    // and the job completed with 127.
    void fail(const std::exception_ptr& failure);
    void failInEngine(const std::exception& e);
    // During a shutdown, closes the job's space before its end is reported.
    void closeSpaceIfStopping();
    // Runs attempt until it does not throw a server error, with growing pauses, for the window
    // (the job's retry window, shorter once the engine is stopping, when none is given); the last
    // server error and every other error are thrown.
    void retry(const std::function<void()>& attempt, std::optional<double> window = std::nullopt);
    // Waits seconds, or less when the engine starts stopping (never less afterwards, so retries
    // during shutdown keep their pace).
    void pause(double seconds);
    bool endedBadly() const;

    // Fixed after construction.
    const std::shared_ptr<Driver> driver_;
    const Job job_;
    const std::unique_ptr<JobRun> run_;  // its cancel() is safe from any thread

    // The worker thread's alone.
    std::optional<std::int32_t> exitCode_;
    std::optional<std::string> err_;
    std::optional<JobFolder> filesDir_;  // held (and so locked) until the job has ended
    bool spaceClosed_ = false;

    mutable std::mutex stateLock_;
    bool cancelled_ = false;  // guarded by stateLock_; never cleared

    Event tornDown_;

    std::mutex threadLock_;
    std::thread thread_;  // guarded by threadLock_
};

}  // namespace qbr
