#pragma once

#include "runtime/job_run.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qbr {

class ChildProcess;
class Driver;
class Event;
class LineReader;
class Worker;

// A job for the browser executor (every kind but "llm"): stages the job's files, runs the
// executor with the job's script on its standard input, streams its output to the server once per
// heartbeat, acting on the server's cancel and on a stop, and reports its end.
//
// Owned by its worker, whose thread calls run(); cancel() may come from any thread. lock_ guards
// the executor and the cancelled flag only: signals are sent with it released.
class BrowserRun final : public JobRun {
public:
    explicit BrowserRun(Worker& worker);
    BrowserRun(const BrowserRun&) = delete;
    BrowserRun& operator=(const BrowserRun&) = delete;

    void run() override;
    PendingKill cancel() override;

private:
    void runSteps();
    // The job's script with its files staged, or absent when staging failed (and the job with it).
    std::optional<std::string> stageFiles();
    // The started executor, or nothing when it could not start (and the job has failed).
    std::shared_ptr<ChildProcess> launchExecutor();
    // Stores the executor unless the job was cancelled first; false when it was (and then the
    // process group has been torn down).
    bool adoptProcess(const std::shared_ptr<ChildProcess>& proc);
    // Feeds the script to the executor and uploads its output until it has ended; a lost server
    // kills the job, a refused token is thrown once the executor is gone.
    void streamOutput(ChildProcess& proc, std::string script);
    // One upload per beat (or per batch that reached the bound), acting on the server's cancel and
    // on a stop, until the executor has exited and its output ended; then the last lines. Throws
    // what the uploads throw.
    void uploadUntilDone(ChildProcess& proc, LineReader& reader);
    // One heartbeat's wait: a whole beat, or less once a batch reached the bound, or once the
    // output has ended and the executor exited.
    void waitBeat(ChildProcess& proc, LineReader& reader);
    // The executor has exited but its output has not ended: ends it after a short grace.
    void endOutputAfterExit(ChildProcess& proc, LineReader& reader, bool& leftoversKilled);
    // True when the job was killed (or the engine began stopping) before its executor started.
    bool killedBeforeStart();
    // Ends a job whose executor never started because it was killed first.
    void endUnstarted();
    // Whatever path the job took, nothing of its executor's process group outlives it.
    void ensureGroupGone();

    // Fixed after construction.
    Worker& worker_;
    Driver& driver_;

    std::mutex lock_;
    bool cancelled_ = false;              // guarded by lock_; never cleared
    std::shared_ptr<ChildProcess> proc_;  // guarded by lock_
};

}  // namespace qbr
