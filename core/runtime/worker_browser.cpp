// The browser half of Worker: stages the job's files, runs the executor with the job's script on
// its standard input, streams its output to the server once per heartbeat, and reports its end.

#include "base/errors.h"
#include "base/log.h"
#include "base/text.h"
#include "browser/line_reader.h"
#include "browser/spawn.h"
#include "protocol/api.h"
#include "runtime/driver.h"
#include "runtime/file_stager.h"
#include "runtime/worker.h"

#include <algorithm>
#include <chrono>
#include <csignal>

namespace qbr {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::duration<double> seconds(double value) { return std::chrono::duration<double>(value); }

}  // namespace

void Worker::runBrowser() {
    Driver& driver = *driver_;
    Api& api = driver.api();
    LogSink& log = driver.log();
    const Timings& timings = driver.timings();
    const std::string prefix = "job " + std::to_string(jobId()) + ": ";

    if (killedBeforeStart()) return endUnstarted();

    std::string script;
    try {
        script = FileStager::stage(
            job_, job_.payload,
            [&](const std::string& url, const std::string& dest) {
                return api.download(url, dest, timings.downloadTimeout);
            },
            log, [this](const std::string& dir) { filesDir_ = dir; });
    } catch (const std::exception& e) {
        err_ = "file staging failed";
        log.error(prefix + "file staging failed: " + pyTypeName(e));
        closeSpaceIfStopping();
        post([&] { api.complete(jobId(), 127, err_); });
        exitCode_ = 127;
        return;
    }

    log.info("job " + std::to_string(jobId()) + " [" + kind() + (taskSpace() ? " " + *taskSpace() : "") +
             "]: starting `" + qbr::join(driver.execArgv(), " ") + "` (" + std::to_string(script.size()) +
             " bytes of JS)");

    if (killedBeforeStart()) return endUnstarted();
    std::shared_ptr<ChildProcess> proc;
    try {
        proc = Spawn::launch(driver.execPath(), driver.execArgv(), driver.childEnv(), true);
    } catch (const std::exception& e) {
        log.error(prefix + "cannot start executor: " + describe(e));
        err_ = "executor failed to start: " + describe(e);
        closeSpaceIfStopping();
        post([&] { api.complete(jobId(), 127, err_); });
        exitCode_ = 127;
        return;
    }
    if (!adoptProcess(proc)) {
        exitCode_ = proc->wait();
        return completeJob();
    }
    if (taskSpace()) driver.touchSpace(*taskSpace());

    // Output counts as use of the job's space. The reader holds at most the bound; the executor
    // waits on its own writes until the next beat takes the lines.
    std::function<void(std::string_view)> onLine;
    if (taskSpace()) onLine = [&driver, space = *taskSpace()](std::string_view) { driver.touchSpace(space); };
    LineReader reader(proc->takeStdout(), std::move(onLine), timings.pendingOutputLimit);
    reader.start();
    proc->writeStdin(script);

    try {
        bool leftoversKilled = false;
        for (;;) {
            waitBeat(*proc, reader.done());
            const std::vector<std::string> batch = reader.take();
            const bool finished = proc->poll().has_value() && reader.done().isSet();
            const LinesReply reply = LinesReply::from(post([&] { return api.lines(jobId(), batch); }));
            if (reply.cancel && !cancelled()) {
                log.warn(prefix + "cancel requested — killing the browser process");
                kill();
            }
            if (driver.stopping().isSet() && !cancelled()) kill();
            if (finished) break;
            // The executor is gone but something it started still holds the output pipe open.
            if (!leftoversKilled && proc->poll() && !reader.done().isSet()) {
                proc->killLeftovers();
                leftoversKilled = true;
            }
        }
        const std::vector<std::string> rest = reader.take();
        if (!rest.empty()) post([&] { api.lines(jobId(), rest); });
    } catch (const ServerError& e) {
        if (e.kind() == ServerError::Kind::auth) {
            kill();
            proc->wait();
            err_ = "driver token revoked mid-job";
            throw;
        }
        log.error(prefix + "lost the server, killing the job: " + e.message());
        kill();
        exitCode_ = proc->wait();
        err_ = "driver lost the server mid-job";
    }

    exitCode_ = proc->wait();
    ensureGroupGone();
    completeJob();
}

void Worker::closeSpaceIfStopping() {
    // Closing the space may take a while; during a shutdown it goes before the report, so that the
    // space is gone by the time the server hears of the end.
    if (driver_->stopping().isSet()) closeSpaceOnBadEnd();
}

void Worker::waitBeat(ChildProcess& proc, Event& outputEnded) {
    const Timings& timings = driver_->timings();
    const auto beatEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(seconds(timings.heartbeat));
    if (!outputEnded.isSet() && !outputEnded.wait(timings.heartbeat)) return;
    // The output has ended, so the executor is about to exit (or has): the beat ends with it, and
    // its last lines go out now rather than a whole beat later.
    Event never;
    while (!proc.poll()) {
        const auto left = beatEnd - Clock::now();
        if (left <= Clock::duration::zero()) return;
        never.wait(std::min(timings.exitPoll, std::chrono::duration<double>(left).count()));
    }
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
