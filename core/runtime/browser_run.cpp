#include "runtime/browser_run.h"

#include "base/errors.h"
#include "base/log.h"
#include "base/outside_text.h"
#include "base/text.h"
#include "browser/line_reader.h"
#include "browser/spawn.h"
#include "browser/stdin_writer.h"
#include "protocol/api.h"
#include "protocol/lines_reply.h"
#include "protocol/server_error.h"
#include "runtime/driver.h"
#include "runtime/file_stager.h"
#include "runtime/job_folder.h"
#include "runtime/lines_upload.h"
#include "runtime/worker.h"

#include <algorithm>
#include <chrono>
#include <csignal>

namespace qbr {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::duration<double> seconds(double value) { return std::chrono::duration<double>(value); }

// Waits up to timeout for event (an Event or a ResettableEvent), but no longer than it takes the
// engine to start stopping (seen within a twentieth of a second: a stop must not wait out a beat or
// a grace). True when event was set.
template <class Flag>
bool waitUnlessStopping(Flag& event, Event& stopping, double timeout) {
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

BrowserRun::BrowserRun(Worker& worker) : worker_(worker), driver_(worker.driver()) {}

void BrowserRun::run() {
    // However the run ends, nothing of the executor outlives it: the worker reports a failure
    // only once the group is gone.
    try {
        runSteps();
    } catch (...) {
        ensureGroupGone();
        throw;
    }
    ensureGroupGone();
}

PendingKill BrowserRun::cancel() {
    std::shared_ptr<ChildProcess> proc;
    {
        std::lock_guard<std::mutex> guard(lock_);
        cancelled_ = true;
        proc = proc_;
    }
    if (proc && !proc->poll() && proc->signalGroup(SIGTERM)) return {proc};
    return {};
}

void BrowserRun::runSteps() {
    if (killedBeforeStart()) return endUnstarted();
    std::optional<std::string> script = stageFiles();
    if (!script) return;

    worker_.log().info("job " + std::to_string(worker_.jobId()) + " [" + outsideText(worker_.kind(), 100) +
               (worker_.taskSpace() ? " " + outsideText(*worker_.taskSpace(), 100) : "") +
               "]: starting `" + qbr::join(driver_.execArgv(), " ") + "` (" + std::to_string(script->size()) +
               " bytes of JS)");

    if (killedBeforeStart()) return endUnstarted();
    const std::shared_ptr<ChildProcess> proc = launchExecutor();
    if (!proc) return;
    if (const JobFolder* folder = worker_.files()) folder->recordGroup(proc->pid());
    if (!adoptProcess(proc)) {
        worker_.setExitCode(proc->wait());
        return worker_.completeJob();
    }
    if (worker_.taskSpace()) driver_.touchSpace(*worker_.taskSpace());

    streamOutput(*proc, std::move(*script));
    worker_.setExitCode(proc->wait());
    ensureGroupGone();
    worker_.completeJob();
}

std::optional<std::string> BrowserRun::stageFiles() {
    Api& api = driver_.api();
    const double timeout = driver_.timings().downloadTimeout;
    try {
        return FileStager::stage(
            worker_.job(), worker_.job().payload,
            [&](const std::string& url, int dirFD, const std::string& name) {
                return api.download(url, dirFD, name, timeout);
            },
            worker_.log(), [this](JobFolder folder) { worker_.keepFiles(std::move(folder)); });
    } catch (const std::exception& e) {
        worker_.failJob("file staging failed: " + pyTypeName(e), "file staging failed");
        return std::nullopt;
    }
}

std::shared_ptr<ChildProcess> BrowserRun::launchExecutor() {
    try {
        return Spawn::launch(driver_.execPath(), driver_.execArgv(), driver_.childEnv(), true,
                             driver_.childDescriptorLimit());
    } catch (const std::exception& e) {
        worker_.failJob("cannot start executor: " + describe(e), "executor failed to start: " + describe(e));
        return nullptr;
    }
}

void BrowserRun::streamOutput(ChildProcess& proc, std::string script) {
    Driver& driver = driver_;
    // Output counts as use of the job's space. The reader holds at most the bound; the executor
    // waits on its own writes until the lines are taken, at once once the bound is reached.
    std::function<void(std::string_view)> onLine;
    if (worker_.taskSpace()) onLine = [&driver, space = *worker_.taskSpace()](std::string_view) { driver.touchSpace(space); };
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
            worker_.kill();
            proc.wait();
            worker_.setErr("driver token revoked mid-job");
            throw;
        }
        worker_.log().error(worker_.logPrefix() + "lost the server, killing the job: " + e.message());
        worker_.kill();
        worker_.setExitCode(proc.wait());
        worker_.setErr("driver lost the server mid-job");
    }
}

void BrowserRun::uploadUntilDone(ChildProcess& proc, LineReader& reader) {
    Api& api = driver_.api();
    // A body holds a batch of plain text whole; escape-heavy text goes in several, so that no body
    // grows to six times the bound.
    const std::size_t bound = driver_.timings().pendingOutputLimit;
    LinesUpload upload(api.bodyLimit(), bound + bound / 4, worker_.log(), worker_.logPrefix(),
                       [&](LinesSlice lines, std::size_t maxBody, std::size_t& carried) {
                           return worker_.post([&] {
                               return LinesReply::from(api.upload(worker_.jobId(), lines, maxBody, carried));
                           });
                       });
    bool leftoversKilled = false;
    for (;;) {
        waitBeat(proc, reader);
        const LinesText batch = reader.take();
        const bool finished = proc.poll().has_value() && reader.done().isSet();
        const LinesReply reply = upload.send(batch);
        if (reply.cancel && !worker_.cancelled()) {
            worker_.log().warn(worker_.logPrefix() + "cancel requested — killing the browser process");
            worker_.kill();
        }
        if (driver_.stopping().isSet() && !worker_.cancelled()) worker_.kill();
        if (finished) break;
        if (proc.poll() && !reader.done().isSet()) endOutputAfterExit(proc, reader, leftoversKilled);
    }
    const LinesText rest = reader.take();
    if (!rest.empty()) upload.send(rest);
}

void BrowserRun::waitBeat(ChildProcess& proc, LineReader& reader) {
    const Timings& timings = driver_.timings();
    const auto beatEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(seconds(timings.heartbeat));
    // The first beat after a stop ends with it, so the job is killed at once; later ones wait for
    // the output's end as usual (it comes soon: a stopping job's pipe is drained without a grace).
    // A batch that reached the bound ends the beat too: it goes at once, and the flood goes on as
    // fast as the server takes it.
    Event& stopping = driver_.stopping();
    if (!reader.done().isSet()) {
        const bool ready = stopping.isSet() ? reader.ready().wait(timings.heartbeat)
                                            : waitUnlessStopping(reader.ready(), stopping, timings.heartbeat);
        if (!ready || !reader.done().isSet()) return;
    }
    // The output has ended, so the executor is about to exit (or has): the beat ends with it, and
    // its last lines go out now rather than a whole beat later.
    proc.waitExit(std::chrono::duration<double>(beatEnd - Clock::now()).count(), timings.exitPoll);
}

void BrowserRun::endOutputAfterExit(ChildProcess& proc, LineReader& reader, bool& leftoversKilled) {
    // The executor is gone but something it started still holds the output pipe open. What is left
    // of its group goes at once; a process that left the group (a session of its own) is out of
    // reach, so it gets a short grace to let go of the pipe, after which what the pipe holds is read
    // and nothing more is waited for: the job ends with its executor, a stop included.
    if (!leftoversKilled) {
        proc.killLeftovers();
        leftoversKilled = true;
    }
    if (!waitUnlessStopping(reader.done(), driver_.stopping(), driver_.timings().outputDrainGrace)) reader.drain();
}

bool BrowserRun::adoptProcess(const std::shared_ptr<ChildProcess>& proc) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!cancelled_) {
            proc_ = proc;
            return true;
        }
    }
    // A kill that came while the executor was being started found nothing to stop: stop it here.
    proc->terminateGroup(driver_.timings());
    proc->killLeftovers();
    return false;
}

void BrowserRun::ensureGroupGone() {
    std::shared_ptr<ChildProcess> proc;
    {
        std::lock_guard<std::mutex> guard(lock_);
        proc = proc_;
    }
    if (!proc) return;
    if (!proc->poll()) proc->terminateGroup(driver_.timings());
    // Whatever the executor started and left behind goes with it.
    proc->killLeftovers();
}

bool BrowserRun::killedBeforeStart() {
    if (worker_.cancelled()) return true;
    // A shutdown kills every job; one that has not started its executor yet need not start it.
    if (!driver_.stopping().isSet()) return false;
    worker_.kill();
    return true;
}

void BrowserRun::endUnstarted() {
    // As if the executor had been started and terminated at once, without running anything.
    worker_.setExitCode(-SIGTERM);
    worker_.setErrIfEmpty("cancelled before the executor started");
    worker_.completeJob();
}

}  // namespace qbr
