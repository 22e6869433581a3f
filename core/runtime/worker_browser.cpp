// The browser half of Worker: stages the job's files, runs the executor with the job's script on
// its standard input, streams its output to the server once per heartbeat, and reports its end.

#include "base/errors.h"
#include "base/log.h"
#include "base/outside_text.h"
#include "base/sleep.h"
#include "base/text.h"
#include "browser/line_reader.h"
#include "browser/spawn.h"
#include "browser/stdin_writer.h"
#include "protocol/api.h"
#include "protocol/lines_reply.h"
#include "runtime/driver.h"
#include "runtime/file_stager.h"
#include "runtime/job_folder.h"
#include "runtime/worker.h"

#include <algorithm>
#include <chrono>
#include <csignal>

namespace qbr {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::duration<double> seconds(double value) { return std::chrono::duration<double>(value); }

// Waits up to timeout for event, but no longer than it takes the engine to start stopping (seen
// within a twentieth of a second: a stop must not wait out a beat or a grace). True when event
// was set.
bool waitUnlessStopping(Event& event, Event& stopping, double timeout) {
    static constexpr double stopCheck = 0.05;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(seconds(std::max(timeout, 0.0)));
    while (!stopping.isSet()) {
        const double left = std::chrono::duration<double>(end - Clock::now()).count();
        if (event.wait(std::min(stopCheck, left))) return true;
        if (left <= stopCheck) return false;
    }
    return event.isSet();
}

}  // namespace

void Worker::runBrowser() {
    if (killedBeforeStart()) return endUnstarted();
    std::optional<std::string> script = stageFiles();
    if (!script) return;

    log().info("job " + std::to_string(jobId()) + " [" + outsideText(kind(), 100) +
               (taskSpace() ? " " + outsideText(*taskSpace(), 100) : "") +
               "]: starting `" + qbr::join(driver_->execArgv(), " ") + "` (" + std::to_string(script->size()) +
               " bytes of JS)");

    if (killedBeforeStart()) return endUnstarted();
    const std::shared_ptr<ChildProcess> proc = launchExecutor();
    if (!proc) return;
    if (!adoptProcess(proc)) {
        exitCode_ = proc->wait();
        return completeJob();
    }
    if (taskSpace()) driver_->touchSpace(*taskSpace());

    streamOutput(*proc, std::move(*script));
    exitCode_ = proc->wait();
    ensureGroupGone();
    completeJob();
}

std::optional<std::string> Worker::stageFiles() {
    Api& api = driver_->api();
    const double timeout = driver_->timings().downloadTimeout;
    try {
        return FileStager::stage(
            job_, job_.payload,
            [&](const std::string& url, int dirFD, const std::string& name) {
                return api.download(url, dirFD, name, timeout);
            },
            log(), [this](JobFolder folder) { filesDir_.emplace(std::move(folder)); });
    } catch (const std::exception& e) {
        failJob("file staging failed: " + pyTypeName(e), "file staging failed");
        return std::nullopt;
    }
}

std::shared_ptr<ChildProcess> Worker::launchExecutor() {
    try {
        return Spawn::launch(driver_->execPath(), driver_->execArgv(), driver_->childEnv(), true);
    } catch (const std::exception& e) {
        failJob("cannot start executor: " + describe(e), "executor failed to start: " + describe(e));
        return nullptr;
    }
}

void Worker::streamOutput(ChildProcess& proc, std::string script) {
    Driver& driver = *driver_;
    // Output counts as use of the job's space. The reader holds at most the bound; the executor
    // waits on its own writes until the next beat takes the lines.
    std::function<void(std::string_view)> onLine;
    if (taskSpace()) onLine = [&driver, space = *taskSpace()](std::string_view) { driver.touchSpace(space); };
    LineReader reader(proc.takeStdout(), std::move(onLine), driver.timings().pendingOutputLimit);
    reader.start();
    // The program goes in beside the beats: an executor that reads it slowly, or not at all, must
    // not hold up the heartbeats, nor the cancel and the stop that come with their replies.
    StdinWriter input(*proc.takeStdin(), std::move(script));
    input.start();

    try {
        uploadUntilDone(proc, reader);
    } catch (const ServerError& e) {
        if (e.kind() == ServerError::Kind::auth) {
            kill();
            proc.wait();
            err_ = "driver token revoked mid-job";
            throw;
        }
        log().error(logPrefix() + "lost the server, killing the job: " + e.message());
        kill();
        exitCode_ = proc.wait();
        err_ = "driver lost the server mid-job";
    }
}

void Worker::uploadUntilDone(ChildProcess& proc, LineReader& reader) {
    Api& api = driver_->api();
    bool leftoversKilled = false;
    for (;;) {
        waitBeat(proc, reader.done());
        const LinesText batch = reader.take();
        const bool finished = proc.poll().has_value() && reader.done().isSet();
        const LinesReply reply = post([&] { return LinesReply::from(api.upload(jobId(), batch)); });
        if (reply.cancel && !cancelled()) {
            log().warn(logPrefix() + "cancel requested — killing the browser process");
            kill();
        }
        if (driver_->stopping().isSet() && !cancelled()) kill();
        if (finished) break;
        if (proc.poll() && !reader.done().isSet()) endOutputAfterExit(proc, reader, leftoversKilled);
    }
    const LinesText rest = reader.take();
    if (!rest.empty()) post([&] { api.upload(jobId(), rest); });
}

void Worker::closeSpaceIfStopping() {
    // Closing the space may take a while; during a shutdown it goes before the report, so that the
    // space is gone by the time the server hears of the end.
    if (driver_->stopping().isSet()) closeSpaceOnBadEnd();
}

void Worker::waitBeat(ChildProcess& proc, Event& outputEnded) {
    const Timings& timings = driver_->timings();
    const auto beatEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(seconds(timings.heartbeat));
    // The first beat after a stop ends with it, so the job is killed at once; later ones wait for
    // the output's end as usual (it comes soon: a stopping job's pipe is drained without a grace).
    Event& stopping = driver_->stopping();
    if (!outputEnded.isSet()) {
        const bool ended = stopping.isSet() ? outputEnded.wait(timings.heartbeat)
                                            : waitUnlessStopping(outputEnded, stopping, timings.heartbeat);
        if (!ended) return;
    }
    // The output has ended, so the executor is about to exit (or has): the beat ends with it, and
    // its last lines go out now rather than a whole beat later.
    proc.waitExit(std::chrono::duration<double>(beatEnd - Clock::now()).count(), timings.exitPoll);
}

void Worker::endOutputAfterExit(ChildProcess& proc, LineReader& reader, bool& leftoversKilled) {
    // The executor is gone but something it started still holds the output pipe open. What is left
    // of its group goes at once; a process that left the group (a session of its own) is out of
    // reach, so it gets a short grace to let go of the pipe, after which what the pipe holds is read
    // and nothing more is waited for: the job ends with its executor, a stop included.
    if (!leftoversKilled) {
        proc.killLeftovers();
        leftoversKilled = true;
    }
    if (!waitUnlessStopping(reader.done(), driver_->stopping(), driver_->timings().outputDrainGrace)) reader.drain();
}

bool Worker::killedBeforeStart() {
    if (cancelled()) return true;
    // A shutdown kills every job; one that has not started its executor yet need not start it.
    if (!driver_->stopping().isSet()) return false;
    kill();
    return true;
}

void Worker::endUnstarted() {
    // As if the executor had been started and terminated at once, without running anything.
    exitCode_ = -SIGTERM;
    setErrIfEmpty("cancelled before the executor started");
    completeJob();
}

void Worker::completeJob() {
    closeSpaceIfStopping();
    try {
        post([&] { driver_->api().complete(jobId(), exitCode_.value_or(0), err_); });
    } catch (const ServerError& e) {
        if (e.kind() == ServerError::Kind::auth) throw;
        driver_->log().error("job " + std::to_string(jobId()) + ": could not report completion: " + e.message());
        return;
    }
    reportFinished();
}

}  // namespace qbr
