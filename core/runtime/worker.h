#pragma once

#include "base/errors.h"
#include "base/event.h"
#include "protocol/job.h"
#include "runtime/job_folder.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <thread>
#include <type_traits>
#include <utility>

namespace qbr {

class ChatClient;
class ChildProcess;
class Driver;
class LineReader;
class LLMPayload;
class LogSink;

// The "__LLMCHUNK__" lines that carry an LLM reply: the standard Base64 of its UTF-8 bytes, cut
// into pieces of 8000 characters, in order. None for an empty reply.
std::vector<std::string> llmChunkLines(std::string_view text);

// Runs one leased job on a thread of its own ("job-" + id): acknowledges delivery, checks that the
// job is still ours, runs it in the browser executor or against the LLM provider, and always ends
// the same way: staged files removed, the task space closed after a bad end, the space's last use
// recorded, tornDown set, and the lane handed back to the driver.
//
// Made by the driver (make_shared) and entered in its workers before start(). kill() may arrive
// from the serve loop's thread at any moment; everything else runs on the worker's own thread.
// exitCode and err are the worker thread's alone; other threads read them only after tornDown.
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
    // several stubborn jobs cost one grace, not one each: requestKill() marks the job cancelled,
    // sends SIGTERM to a running executor's group and cancels the provider call; finishKill()
    // waits out what is left of the grace since that SIGTERM and sends SIGKILL to the group when
    // the executor still runs.
    struct PendingKill {
        std::shared_ptr<ChildProcess> proc;  // absent: nothing was signalled
        double signalledAt = 0;              // steady-clock seconds
    };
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

    Event& tornDown() { return tornDown_; }
    // Waits for the job's thread to end (the driver joins workers that reported their end), or
    // lets it go when it has not ended by the time its owner gives up on it.
    void join();
    void detach();

private:
    class ProviderCall;

    // Acknowledge, check, dispatch.
    void runInner();
    // Tells the server the job arrived (retried for ackRetryWindow) and checks that it is still
    // ours; false when the job is dropped unrun. A refused token is thrown.
    bool acknowledge();
    // What every job's end does once its runner is done, failed or not.
    void end(const std::exception_ptr& failure);
    // An error escaped the job's runner: a refused token stops the engine; anything else is logged
    // and the job completed with 127.
    void fail(const std::exception_ptr& failure);
    void failInEngine(const std::exception& e);
    // Ends a job that failed in here before it could run: logs "job <id>: <logText>" as an error,
    // keeps err, and reports exit 127 (the space closed first during a shutdown). What the report
    // throws is thrown.
    void failJob(const std::string& logText, std::string err);

    // A job whose kind is not "llm"; worker_browser.cpp.
    void runBrowser();
    // The job's script with its files staged, or absent when staging failed (and the job with it).
    std::optional<std::string> stageFiles();
    // The started executor, or nothing when it could not start (and the job has failed).
    std::shared_ptr<ChildProcess> launchExecutor();
    // Feeds the script to the executor and uploads its output until it has ended; a lost server
    // kills the job, a refused token is thrown once the executor is gone.
    void streamOutput(ChildProcess& proc, std::string script);
    // One upload per beat, acting on the server's cancel and on a stop, until the executor has
    // exited and its output ended; then the last lines. Throws what the uploads throw.
    void uploadUntilDone(ChildProcess& proc, LineReader& reader);
    // One heartbeat's wait: a whole beat, or less once the output has ended and the executor exited.
    void waitBeat(ChildProcess& proc, Event& outputEnded);
    // The executor has exited but its output has not ended: ends it after a short grace.
    void endOutputAfterExit(ChildProcess& proc, LineReader& reader, bool& leftoversKilled);
    // True when the job was killed (or the engine began stopping) before its executor started.
    bool killedBeforeStart();
    // Ends a job whose executor never started because it was killed first.
    void endUnstarted();
    // During a shutdown, closes the job's space before its end is reported.
    void closeSpaceIfStopping();
    // Reports the end to the server (the space closed first during a shutdown), then logs the
    // final line; a server that stays unreachable is
    // logged instead (a refused token is thrown).
    void completeJob();

    // A job whose kind is "llm"; worker_llm.cpp.
    void runLLM();
    // The job's payload, or absent when it is not one (and the job has failed with 127).
    std::optional<LLMPayload> readLLMPayload();
    // Ends a job on a driver without a key; a server that cannot be told is logged.
    void endForMissingKey(const std::string& role);
    // Tells the server of a job that cannot reach the provider: an end line it can show, then
    // exit 1. What the uploads throw is thrown.
    void endWithoutProvider(const std::string& message);
    // The provider's client for this job, stored for kill(); absent when the base URL is unusable
    // (and the job has ended).
    std::shared_ptr<ChatClient> makeLLMClient();
    // Keeps the job alive on the server while the provider call runs, acting on the server's
    // cancel and on a stop; the server error that ended it early, if one did.
    std::optional<ServerError> beatUntilAnswered(ProviderCall& call);
    // Sends the provider's answer (chunk lines and the end line) and sets the exit code; the
    // server error that stopped it, if one did.
    std::optional<ServerError> deliver(const ProviderCall& call, const std::string& model);
    // The server was lost while the call ran: the call is dropped; a refused token is thrown.
    void loseServer(const ServerError& lost, ChatClient& client);
    // Marks the job cancelled and ends the provider call.
    void cancelCall(ChatClient& client);
    // Ends the provider call of an LLM job at once; worker_llm.cpp. Called without stateLock_.
    static void cancelProviderCall(const std::shared_ptr<ChatClient>& client);

    // Stores the executor unless the job was killed first; false when it was (and then the
    // process group has been torn down).
    bool adoptProcess(const std::shared_ptr<ChildProcess>& proc);
    // Whatever path the job took, nothing of its executor's process group outlives it.
    void ensureGroupGone();
    // Runs attempt until it does not throw a server error, with growing pauses, for the window
    // (the job's retry window, shorter once the engine is stopping, when none is given); the last
    // server error and every other error are thrown.
    void retry(const std::function<void()>& attempt, std::optional<double> window = std::nullopt);
    // Waits seconds, or less when the engine starts stopping (never less afterwards, so retries
    // during shutdown keep their pace).
    void pause(double seconds);
    // Sets err unless the runner already gave one.
    void setErrIfEmpty(const std::string& text);
    bool endedBadly() const;
    LogSink& log() const;
    // "job <id>: ", the start of the job's log lines.
    std::string logPrefix() const;

    // Fixed after construction.
    const std::shared_ptr<Driver> driver_;
    const Job job_;

    // The worker thread's alone.
    std::optional<std::int32_t> exitCode_;
    std::optional<std::string> err_;
    std::optional<JobFolder> filesDir_;  // held (and so locked) until the job has ended
    bool spaceClosed_ = false;

    mutable std::mutex stateLock_;
    bool cancelled_ = false;                   // guarded by stateLock_; never cleared
    std::shared_ptr<ChildProcess> proc_;       // guarded by stateLock_
    std::shared_ptr<ChatClient> llmClient_;    // guarded by stateLock_

    Event tornDown_;

    std::mutex threadLock_;
    std::thread thread_;  // guarded by threadLock_
};

}  // namespace qbr
