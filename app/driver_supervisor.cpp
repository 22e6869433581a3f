/*
 * Keeps one engine run going and decides what follows its end. launch() asks the config provider
 * for the configuration, numbers the run and starts it on a detached thread. The end is posted to
 * the main thread, where runEnded() has follow() go idle, stop, relaunch or wait out a backoff.
 * The run number tells the current run's end or timeout from that of one already given up. A run
 * that overstays its stop timeout is drained: it is forgotten, and no new run starts until it
 * returns. hold() lets running jobs finish and blocks launches until resume().
 */
#include "driver_supervisor.h"

#include "app_log.h"
#include "file_log.h"
#include "main_thread.h"
#include "observer_bridge.h"
#include "run_end_decision.h"
#include "secret_store.h"
#include "thread_name.h"

#include <QDateTime>
#include <QPointer>

#include <cmath>
#include <exception>
#include <thread>

namespace qbr {

namespace {

// Seconds restart() gives the old run to end. After that the run is drained and the new one waits
// for its return.
constexpr double restartStopTimeout = 75.0;

// The switch has no default, so a compiler can warn when a new kind is not handled; such a kind
// would read "unknown" here.
const char* kindName(ExitReason::Kind kind) {
    switch (kind) {
    case ExitReason::Kind::serverUnreachable: return "serverUnreachable";
    case ExitReason::Kind::badConfig: return "badConfig";
    case ExitReason::Kind::tokenRevoked: return "tokenRevoked";
    case ExitReason::Kind::outOfDate: return "outOfDate";
    case ExitReason::Kind::llmKeyRejected: return "llmKeyRejected";
    case ExitReason::Kind::noExecutor: return "noExecutor";
    case ExitReason::Kind::clean: return "clean";
    case ExitReason::Kind::stopped: return "stopped";
    }
    return "unknown";
}

// Shown in the machine's local time, with fractions of a second dropped.
QString localStamp(Date date) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Whole seconds, cut toward zero.
long wholeSeconds(double seconds) { return static_cast<long>(seconds); }

// Keeps whole secrets out of the log; the caller chooses the word for a missing one.
std::string maskedOr(const std::string& secret, const char* none) {
    return secret.empty() ? std::string(none) : SecretStore::mask(secret);
}

}  // namespace

// The run the supervisor currently owns. The bridge lives exactly as long as this record, so an
// engine that outlives it (a drained run) finds its observer gone.
struct DriverSupervisor::Run {
    const std::int64_t generation;
    const std::shared_ptr<DriverHandle> handle;
    const std::shared_ptr<ObserverBridge> bridge;
    const Date startedAt;
    // Set once by stop(). It makes further stops join the same wait, and it goes into RunEnd so
    // that the decision can tell a wanted end from an unexpected one.
    bool stopRequested = false;
    // Set by hold(). Such an engine leases no more jobs, so resume() has to let it end and launch
    // another.
    bool drainRequested = false;
};

DriverSupervisor::State DriverSupervisor::State::backoff(Date until, QString reason) {
    State state(Kind::backoff);
    state.until_ = until;
    state.reason_ = std::move(reason);
    return state;
}

DriverSupervisor::State DriverSupervisor::State::stopped(ExitReason reason) {
    State state(Kind::stopped);
    state.exit_ = std::move(reason);
    return state;
}

QString DriverSupervisor::State::description() const {
    switch (kind_) {
    case Kind::idle: return QStringLiteral("idle");
    case Kind::starting: return QStringLiteral("starting");
    case Kind::running: return QStringLiteral("running");
    // Both values go in through one arg() call, so a "%1" or "%2" inside the reason is not taken
    // for a placeholder.
    case Kind::backoff: return QStringLiteral("backoff(until %1, %2)").arg(localStamp(until_), reason_);
    case Kind::stopped: {
        QString text = QStringLiteral("stopped(") + QString::fromLatin1(kindName(exit_->kind()));
        if (!exit_->message().empty()) text += QStringLiteral(": ") + QString::fromStdString(exit_->message());
        return text + QStringLiteral(")");
    }
    }
    return {};
}

DriverSupervisor::DriverSupervisor(std::shared_ptr<DriverFactory> factory, std::shared_ptr<FileLog> log,
                                   std::shared_ptr<Clock> clock, double restartImmediateAfter, double backoffDelay,
                                   QObject* parent)
    : QObject(parent),
      factory_(std::move(factory)),
      log_(std::move(log)),
      clock_(std::move(clock)),
      restartImmediateAfter_(restartImmediateAfter),
      backoffDelay_(backoffDelay) {
    requireMainThread("DriverSupervisor");
}

// Pending timers hold the supervisor weakly and do nothing once it is gone; a run still going
// keeps its thread, and its end is dropped.
DriverSupervisor::~DriverSupervisor() {
    cancelBackoff();
    if (stopTimeout_) stopTimeout_->cancel();
}

void DriverSupervisor::start(ConfigProvider configProvider) {
    requireMainThread("DriverSupervisor::start");
    // Kept even when the start is ignored below, so the next launch, after a pause or after the
    // active run, uses the newest provider.
    configProvider_ = std::move(configProvider);
    cancelBackoff();
    if (held_) {
        AppLog::debug(AppLog::supervisor(), QStringLiteral("[Supervisor] start ignored — paused"));
        return;
    }
    if (current_) {
        AppLog::debug(AppLog::supervisor(), QStringLiteral("[Supervisor] start ignored — a run is active"));
        return;
    }
    launch();
}

void DriverSupervisor::launch() {
    // A forgotten engine may still be finishing its work, so a second one must not start beside
    // it. The state already shows starting, and drainedRunReturned() launches once the old run is
    // back.
    if (draining_) {
        launchPending_ = true;
        transition(State::starting());
        AppLog::notice(AppLog::supervisor(),
                       QStringLiteral("[Supervisor] launch deferred — run #%1 still draining").arg(drainingGeneration_));
        return;
    }
    launchPending_ = false;

    // The provider is asked anew for each launch, so a relaunch or a retry after a backoff gets
    // what it returns at that moment. No provider and no configuration both end in stopped,
    // without using up a run number.
    std::optional<DriverConfig> config = configProvider_ ? configProvider_() : std::nullopt;
    if (!config) {
        transition(State::stopped(ExitReason::badConfig("not connected — press Connect to website in Setup")));
        return;
    }

    const std::int64_t n = ++generation_;
    auto bridge = std::make_shared<ObserverBridge>(this, n);
    std::shared_ptr<DriverHandle> handle = factory_->make(*config, log_, bridge);
    // The record is in place before the thread starts, and the end arrives as a post to the main
    // thread, so even a run that fails at once is recognised as current.
    current_ = std::make_unique<Run>(Run{n, handle, bridge, clock_->now()});

    // The retry message belonged to the previous run. The last error stays visible until
    // connected() clears it.
    setRetryMessage(std::nullopt);
    transition(State::starting());
    log_->write("» driver run #" + std::to_string(n) + " starting (server " + config->server + ", token " +
                maskedOr(config->token, "(none)") + ", key " + maskedOr(config->llmKey, "none") + ")");

    // The thread holds the engine; the supervisor may forget it (drain) while it still runs.
    std::thread([handle, n, supervisor = QPointer<DriverSupervisor>(this)] {
        setCurrentThreadName("qbr-driver-" + std::to_string(n));
        std::optional<ExitReason> reason;
        // run() is meant not to throw, but an exception leaving a thread's function would
        // terminate the whole application. Reported as serverUnreachable, it goes through
        // runEnded() like any other end.
        try {
            reason = handle->run();
        } catch (const std::exception& e) {
            reason = ExitReason::serverUnreachable(std::string("driver failed: ") + e.what());
        } catch (...) {
            reason = ExitReason::serverUnreachable("driver failed");
        }
        // The QPointer is tested inside the posted call, because the supervisor may be destroyed
        // while the detached run is still going.
        postToMainThread([supervisor, n, reason = *reason] {
            if (!supervisor.isNull()) supervisor->runEnded(n, reason);
        });
    }).detach();
}

void DriverSupervisor::runEnded(std::int64_t g, const ExitReason& reason) {
    // Tested before isCurrent(), because drain() has already cleared current_ and the return would
    // otherwise be dropped as stale, leaving draining_ set and launches blocked.
    if (draining_ && g == drainingGeneration_) {
        drainedRunReturned(g, reason);
        return;
    }
    if (!isCurrent(g)) {
        AppLog::debug(AppLog::supervisor(),
                      QStringLiteral("[Supervisor] stale run #%1 ended (%2) — ignored").arg(g).arg(reason.code()));
        return;
    }

    // Moved out first, so that follow() and the waiters find no active run and may launch the next
    // one. The local keeps the old handle and bridge alive until this function returns.
    const std::unique_ptr<Run> run = std::move(current_);
    if (stopTimeout_) stopTimeout_->cancel();
    stopTimeout_.reset();
    setBusyLanes({});

    // The time counts from launch, not from the greeting, so a run that spent 50 s failing to
    // connect counts as 50 s.
    const RunEnd end{reason, run->stopRequested, secondsBetween(run->startedAt, clock_->now())};
    std::string line = "» driver run #" + std::to_string(g) + " ended: exit " + std::to_string(reason.code());
    if (!reason.message().empty()) line += " — " + reason.message();
    line += " after " + std::to_string(wholeSeconds(end.seconds)) + "s";
    log_->write(line);
    if (!reason.message().empty()) setLastError(QString::fromStdString(reason.message()));

    // The decision is carried out before the waiters are called. A restart's waiter calls start();
    // if it ran first, the decision for the old run would be applied on top of the new one.
    follow(RunEndDecision::decide(end, restartImmediateAfter_), end);
    callStopWaiters();
    if (onExit_) onExit_(reason);
}

// A forgotten run came back: a launch that waited for it goes ahead now. No onExit: the run's
// end was already handed over when it was drained.
void DriverSupervisor::drainedRunReturned(std::int64_t g, const ExitReason& reason) {
    // Cleared before launch(), which would otherwise defer the pending run again.
    draining_ = false;
    log_->write("» drained run #" + std::to_string(g) + " returned (exit " + std::to_string(reason.code()) + ")");
    AppLog::info(AppLog::supervisor(),
                 QStringLiteral("[Supervisor] drained run #%1 returned — %2")
                     .arg(g)
                     .arg(launchPending_ ? QStringLiteral("launching the deferred run") : QStringLiteral("idle")));
    if (launchPending_) {
        launch();
    } else if (state_.kind() == State::Kind::starting) {
        transition(State::idle());
    }
}

void DriverSupervisor::follow(const RunEndDecision& decision, const RunEnd& end) {
    using Next = RunEndDecision::Next;
    // Set only to true: an end that says nothing about an update does not take back an earlier
    // notice.
    if (decision.updateAvailable) setUpdateAvailable(true);
    // A run that resume() has asked for wins over the decision, so it starts without a backoff,
    // even where the end alone would have shown as stopped.
    if (launchAfterRun_) {
        launchAfterRun_ = false;
        launch();
        return;
    }
    // A paused driver is not brought back by its own end; only a reason the user must see stays.
    if (held_ && decision.next != Next::stopped) {
        transition(State::idle());
        return;
    }
    switch (decision.next) {
    case Next::idle: transition(State::idle()); break;
    case Next::stopped: transition(State::stopped(end.reason)); break;
    case Next::relaunch:
        AppLog::notice(AppLog::supervisor(), QStringLiteral("[Supervisor] exit 1 after %1s — restarting immediately")
                                                 .arg(wholeSeconds(end.seconds)));
        launch();
        break;
    case Next::backoff: backOff(end); break;
    }
}

void DriverSupervisor::backOff(const RunEnd& end) {
    const Date until = addSeconds(clock_->now(), backoffDelay_);
    AppLog::notice(AppLog::supervisor(), QStringLiteral("[Supervisor] exit 1 after %1s — retry in %2s")
                                             .arg(wholeSeconds(end.seconds))
                                             .arg(wholeSeconds(backoffDelay_)));
    transition(State::backoff(until, QString::fromStdString(end.reason.message())));
    // The token is kept so that cancelBackoff() can call the retry off. The timer still tests the
    // state and current_ when it fires, so it cannot launch beside a run or after the wait was
    // ended in another way.
    backoffToken_ = clock_->after(backoffDelay_, [self = QPointer<DriverSupervisor>(this)] {
        if (self.isNull()) return;
        if (self->state_.kind() == State::Kind::backoff && !self->current_) self->launch();
    });
}

void DriverSupervisor::stop(double timeout, Completion completion) {
    requireMainThread("DriverSupervisor::stop");
    cancelBackoff();
    if (current_) {
        // Queued before the early return, so each caller is answered when the run ends. A second
        // stop does not change the timeout: after stop(75), a stop(5) still waits for the first
        // timer.
        if (completion) stopWaiters_.push_back(std::move(completion));
        if (current_->stopRequested) return;
        current_->stopRequested = true;
        const std::int64_t n = current_->generation;
        log_->write("» stop requested (run #" + std::to_string(n) + ")");
        current_->handle->stop();
        if (stopTimeout_) stopTimeout_->cancel();
        // The timer carries the run number, so if it fires after that run has ended and another
        // has begun, drain() ignores it.
        stopTimeout_ = clock_->after(timeout, [self = QPointer<DriverSupervisor>(this), n, timeout] {
            if (!self.isNull()) self->drain(n, timeout);
        });
        return;
    }
    // With no current run there is nothing to wait for: a launch deferred behind a draining run is
    // called off, and the completion runs before stop() returns.
    launchPending_ = false;
    if (state_.kind() == State::Kind::starting || state_.kind() == State::Kind::backoff) transition(State::idle());
    if (completion) completion();
}

void DriverSupervisor::drain(std::int64_t n, double timeout) {
    if (!isCurrent(n)) return;
    AppLog::error(AppLog::supervisor(),
                  QString::asprintf("[Supervisor] run #%lld did not stop within %fs — draining it",
                                    static_cast<long long>(n), timeout));
    log_->write("» driver did not stop in " + std::to_string(wholeSeconds(timeout)) +
                "s — draining (no new run until it returns)");
    // This drops the bridge too, so the engine's later reports go nowhere. The engine itself lives
    // on, because its thread holds the handle.
    current_.reset();
    stopTimeout_.reset();
    draining_ = true;
    drainingGeneration_ = n;
    // A resume that waited for this run's end waits for its return instead.
    if (launchAfterRun_) {
        launchAfterRun_ = false;
        launchPending_ = true;
    }
    setBusyLanes({});
    // With the run forgotten the state is idle, although the engine may still be going. The
    // waiters come last, so a restart's start() finds draining_ set and is deferred.
    transition(State::idle());
    callStopWaiters();
}

void DriverSupervisor::hold() {
    requireMainThread("DriverSupervisor::hold");
    if (held_) return;
    held_ = true;
    cancelBackoff();
    // A new pause overrides a resume that was still waiting for the old run to end.
    launchAfterRun_ = false;
    if (launchPending_) {
        // A launch waiting for a forgotten run is called off.
        launchPending_ = false;
        if (state_.kind() == State::Kind::starting && !current_) transition(State::idle());
    }
    if (state_.kind() == State::Kind::backoff) transition(State::idle());
    // Asked at most once for each run, and not when a stop is under way, since that ends the run
    // sooner.
    if (current_ && !current_->stopRequested && !current_->drainRequested) {
        current_->drainRequested = true;
        log_->write("» pause requested (run #" + std::to_string(current_->generation) +
                    ") — the running jobs finish, no new ones");
        current_->handle->drain();
    }
    emit heldChanged();
    emit changed();
}

void DriverSupervisor::resume() {
    requireMainThread("DriverSupervisor::resume");
    if (!held_) return;
    held_ = false;
    emit heldChanged();
    emit changed();
    // Without a provider start() was never called, so lifting the pause must not launch anything.
    if (!configProvider_) return;
    if (current_) {
        // A draining engine cannot take work again: the next run follows its end.
        if (current_->drainRequested || current_->stopRequested) launchAfterRun_ = true;
        return;
    }
    launch();
}

void DriverSupervisor::restart() {
    requireMainThread("DriverSupervisor::restart");
    // During a pause a restart does nothing; the launch after resume() asks the provider again
    // anyway.
    if (!configProvider_ || held_) return;
    if (!current_) {
        start(configProvider_);
        return;
    }
    // The waiter runs when the run ends or, after the timeout, when it is drained. In the second
    // case start() only marks the launch as pending.
    stop(restartStopTimeout, [self = QPointer<DriverSupervisor>(this), provider = configProvider_] {
        if (!self.isNull()) self->start(provider);
    });
}

void DriverSupervisor::kick() {
    requireMainThread("DriverSupervisor::kick");
    // Shortens a backoff and nothing else, so it can be called in any state without disturbing a
    // run, a pause or a stopped state.
    if (state_.kind() != State::Kind::backoff || current_ || held_) return;
    AppLog::info(AppLog::supervisor(), QStringLiteral("[Supervisor] kick — restarting now instead of waiting out the backoff"));
    cancelBackoff();
    launch();
}

void DriverSupervisor::cancelBackoff() {
    if (backoffToken_) backoffToken_->cancel();
    backoffToken_.reset();
}

void DriverSupervisor::transition(const State& to) {
    // An equal state is neither logged nor announced, so listeners hear only of real changes.
    if (to == state_) return;
    AppLog::info(AppLog::supervisor(),
                 QStringLiteral("[Supervisor] %1 → %2").arg(state_.description(), to.description()));
    // Assigned after the log line, which needs the old state, and before the signals, so that
    // slots read the new one.
    state_ = to;
    emit stateChanged();
    emit changed();
}

void DriverSupervisor::callStopWaiters() {
    // A waiter may stop or start again; it must not see (or extend) the list being called.
    std::vector<Completion> waiters;
    waiters.swap(stopWaiters_);
    for (Completion& waiter : waiters) waiter();
}

// False when no run is active, so late ends and timeouts of earlier runs fall away.
bool DriverSupervisor::isCurrent(std::int64_t generation) const {
    return current_ && current_->generation == generation;
}

void DriverSupervisor::connected(const QString& username, const QString& serverVersion) {
    publish(username_, std::optional<QString>(username));
    publish(serverVersion_, std::optional<QString>(serverVersion));
    setRetryMessage(std::nullopt);
    // The greeting proves the connection works again, so errors left by earlier attempts are
    // cleared.
    setLastError(std::nullopt);
    transition(State::running());
    log_->write("» connected as " + username.toStdString() + " (server driver v" + serverVersion.toStdString() + ")");
}

void DriverSupervisor::busyLanesReported(const QStringList& lanes) { setBusyLanes(lanes); }

void DriverSupervisor::jobStarted(std::int64_t id, const QString& lane, const QString& kind) {
    // Job 7 of kind K on lane L reads "job 7 · L · K…"; when it finishes, the same field turns
    // into "job 7 · L · exit 0".
    setLastJob(QStringLiteral("job %1 · %2 · %3…").arg(QString::number(id), lane, kind));
    emit jobStartReported(id, lane, kind);
}

void DriverSupervisor::jobFinished(std::int64_t id, const QString& lane, std::int32_t exitCode,
                                   const std::optional<QString>& error) {
    // Counts each finished job, whatever its exit code.
    ++servedCount_;
    emit changed();
    setLastJob(QStringLiteral("job %1 · %2 · exit %3").arg(QString::number(id), lane, QString::number(exitCode)));
    // A job that ends without an error text leaves the last error as it is, so one success does
    // not hide an earlier failure.
    if (error && !error->isEmpty()) setLastError(*error);
    emit jobEndReported(id, lane, exitCode, error);
}

void DriverSupervisor::retrying(const QString& message, double retryInSeconds) {
    // std::llround rounds halves away from zero.
    const long long n = std::isfinite(retryInSeconds) ? std::llround(retryInSeconds) : 0;
    setRetryMessage(message + QStringLiteral(" — retrying in %1 s").arg(n));
}

void DriverSupervisor::pollRecovered() { setRetryMessage(std::nullopt); }

void DriverSupervisor::setUpdateAvailable(bool value) {
    requireMainThread("DriverSupervisor::setUpdateAvailable");
    publish(updateAvailable_, value, &DriverSupervisor::updateAvailableChanged);
}

// Sets a field and announces it only when the value differs. The field is assigned before the
// signals go out, so slots read the new value. Fields without a signal of their own pass none and
// raise only changed().
template <typename T>
void DriverSupervisor::publish(T& field, const T& value, void (DriverSupervisor::*notify)()) {
    if (field == value) return;
    field = value;
    if (notify) emit (this->*notify)();
    emit changed();
}

void DriverSupervisor::setBusyLanes(const QStringList& lanes) { publish(busyLanes_, lanes, &DriverSupervisor::busyLanesChanged); }

void DriverSupervisor::setLastError(const std::optional<QString>& value) {
    publish(lastError_, value);
}

void DriverSupervisor::setRetryMessage(const std::optional<QString>& value) {
    publish(retryMessage_, value);
}

void DriverSupervisor::setLastJob(const QString& value) {
    publish(lastJob_, std::optional<QString>(value));
}

}  // namespace qbr
