#include "runtime/worker.h"

#include "base/clock_span.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/outside_text.h"
#include "base/sleep.h"
#include "browser/browser.h"
#include "browser/spawn.h"
#include "protocol/api.h"
#include "protocol/lines_reply.h"
#include "protocol/server_error.h"
#include "runtime/browser_run.h"
#include "runtime/driver.h"
#include "runtime/llm_run.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <stdexcept>

namespace qbr {

namespace {

// An error's own text is quoted up to this many characters; a server's error message alone may
// hold a few hundred.
constexpr std::size_t kMessageLimit = 1000;

}  // namespace

Worker::Worker(std::shared_ptr<Driver> driver, Job job)
    : driver_(std::move(driver)), job_(std::move(job)), run_(makeRun()) {}

Worker::~Worker() { join(); }

std::unique_ptr<JobRun> Worker::makeRun() {
    if (job_.type == JobKind::llm) return std::make_unique<LLMRun>(*this);
    return std::make_unique<BrowserRun>(*this);
}

void Worker::start() {
    std::lock_guard<std::mutex> guard(threadLock_);
    thread_ = driver_->startThread([self = shared_from_this()] {
        const std::string name = "job-" + std::to_string(self->jobId());
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        self->run();
    });
}

void Worker::failUnstarted(const std::exception& error) {
    try {
        throw PyError(pyTypeName(error), describe(error));
    } catch (...) {
        end(std::current_exception());
    }
}

void Worker::join() {
    // The last reference may go on the job's own thread, which cannot join itself.
    std::lock_guard<std::mutex> guard(threadLock_);
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void Worker::detach() {
    std::lock_guard<std::mutex> guard(threadLock_);
    if (thread_.joinable()) thread_.detach();
}

bool Worker::cancelled() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return cancelled_;
}

void Worker::run() {
    std::exception_ptr failure;
    try {
        runInner();
    } catch (...) {
        failure = std::current_exception();
    }
    end(failure);
}

void Worker::end(const std::exception_ptr& failure) {
    // The run has left nothing of itself behind by now (an executor's group included), so a
    // failure is reported only once nothing of the job still runs.
    if (failure) fail(failure);

    if (filesDir_) filesDir_->remove();
    filesDir_.reset();
    closeSpaceOnBadEnd();
    if (taskSpace()) driver_->touchSpace(*taskSpace());
    tornDown_.set();
    driver_->workerDone(shared_from_this());
}

void Worker::fail(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ServerError& e) {
        if (e.kind() != ServerError::Kind::auth) return failInEngine(e);
        log().error(logPrefix() + e.message());
        driver_->revokeToken();
    } catch (const std::exception& e) {
        failInEngine(e);
    } catch (...) {
        failInEngine(std::runtime_error("unknown error"));
    }
}

void Worker::failInEngine(const std::exception& e) {
    const std::string type = pyTypeName(e);
    // The server learns of the failure, so it never waits for a job that died in here; the
    // exit code tells the host the same.
    try {
        // What the error says may quote the server or the job.
        failJob(type + ": " + outsideText(describe(e), kMessageLimit),
                err_ && !err_->empty() ? *err_ : "driver error: " + type);
    } catch (const std::exception& lost) {
        log().error(logPrefix() + "could not report the failure: " + pyTypeName(lost) + ": " + describe(lost));
    } catch (...) {
        log().error(logPrefix() + "could not report the failure: unknown error");
    }
}

void Worker::failJob(const std::string& logText, std::string err) {
    log().error(logPrefix() + logText);
    err_ = std::move(err);
    // Set before the report: the host sees the failure whether or not the server hears of it.
    exitCode_ = 127;
    closeSpaceIfStopping();
    post([&] { driver_->api().complete(jobId(), 127, err_); });
}

void Worker::runInner() {
    if (!acknowledge()) return;
    run_->run();
}

bool Worker::acknowledge() {
    LinesReply reply;
    try {
        retry([&] { reply = LinesReply::from(driver_->api().lines(jobId(), {})); }, driver_->timings().ackRetryWindow);
    } catch (const ServerError& e) {
        if (e.kind() == ServerError::Kind::auth) throw;
        log().warn(logPrefix() + "could not acknowledge delivery, dropping it unrun: " + e.message());
        return false;
    }
    if (!reply.ok || reply.cancel) {
        log().warn(logPrefix() + "no longer ours (state=" + outsideText(reply.state.value_or("None")) +
                   "); dropping it unrun");
        return false;
    }
    return true;
}

void Worker::retry(const std::function<void()>& attempt, std::optional<double> window) {
    const Timings& timings = driver_->timings();
    const double start = monotonicSeconds();
    double backoff = timings.retryPauseMin;
    for (;;) {
        try {
            attempt();
            return;
        } catch (const ServerError& e) {
            if (e.kind() != ServerError::Kind::server) throw;
            const double elapsed = monotonicSeconds() - start;
            const double limit =
                window ? *window : driver_->stopping().isSet() ? timings.retryWindowStopping : timings.retryWindow;
            if (elapsed >= limit) throw;
            log().warn("server unreachable, retrying: " + e.message());
            pause(backoff);
            backoff = std::min(2 * backoff, timings.retryPauseMax);
        }
    }
}

void Worker::pause(double seconds) {
    Event& stopping = driver_->stopping();
    if (!stopping.isSet() && stopping.wait(seconds)) return;
    // Once stopping, retries keep their pace: a wait on the set event would not wait at all.
    if (stopping.isSet()) sleepFor(seconds);
}

void Worker::setErrIfEmpty(const std::string& text) {
    if (!err_ || err_->empty()) err_ = text;
}

PendingKill Worker::requestKill() {
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        cancelled_ = true;
    }
    PendingKill pending = run_->cancel();
    if (pending.proc) pending.signalledAt = monotonicSeconds();
    return pending;
}

void Worker::finishKill(const PendingKill& pending) {
    if (!pending.proc) return;
    const Timings& timings = driver_->timings();
    const double graceEnd = pending.signalledAt + timings.killGraceSteps * timings.killGraceStep;
    if (!pending.proc->waitExit(graceEnd - monotonicSeconds(), timings.killGraceStep)) {
        pending.proc->signalGroup(SIGKILL);
    }
}

void Worker::kill() { finishKill(requestKill()); }

bool Worker::endedBadly() const {
    if (cancelled()) return true;
    if (exitCode_ && *exitCode_ != 0) return true;
    if (err_ && !err_->empty()) return true;
    return driver_->stopping().isSet();
}

void Worker::closeSpaceOnBadEnd() {
    if (!taskSpace() || spaceClosed_) return;
    if (type() != JobKind::browser) return;
    if (!endedBadly()) return;
    spaceClosed_ = true;
    driver_->browser().closeSpace(*taskSpace());
}

void Worker::closeSpaceIfStopping() {
    // Closing the space may take a while; during a shutdown it goes before the report, so that the
    // space is gone by the time the server hears of the end.
    if (driver_->stopping().isSet()) closeSpaceOnBadEnd();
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

LogSink& Worker::log() const { return driver_->log(); }

std::string Worker::logPrefix() const { return "job " + std::to_string(jobId()) + ": "; }

void Worker::reportFinished() {
    std::string line = "job " + std::to_string(jobId()) + ": finished with exit " +
                       (exitCode_ ? std::to_string(*exitCode_) : std::string("None"));
    if (cancelled()) line += " (cancelled)";
    if (exitCode_ && *exitCode_ == 0 && (!err_ || err_->empty())) {
        driver_->log().success(line);
    } else {
        driver_->log().warn(line);
    }
}

}  // namespace qbr
