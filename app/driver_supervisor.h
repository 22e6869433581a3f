#pragma once

#include "clock.h"
#include "driver_factory.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qbr {

class FileLog;
class ObserverBridge;
struct RunEnd;
struct RunEndDecision;

// Runs the driver engine inside the application: at most one run at a time, each on a thread of
// its own ("qbr-driver-<n>"), the engine's reports turned into observable state, and the
// decision what follows when a run ends — idle after a clean end or a requested stop; `stopped`,
// showing why, after bad configuration, a revoked token, a rejected key, a missing executor or an
// out-of-date app; for an unreachable server a relaunch at once when the run had lasted at least
// `restartImmediateAfter`, else a retry after `backoffDelay` (which kick() cuts short).
//
// stop() asks the engine to stop and gives it `timeout`; a run still going then is drained: the
// supervisor forgets it (and goes idle) but starts no new run until it has returned.
//
// Runs are numbered (generations) from 1. Results and reports of any run but the current one are
// dropped, so a slow or drained run never overwrites the state of a newer one.
//
// Lines of the file log written here start with "» "; diagnostics go to the app log's
// `supervisor` category with the tag "[Supervisor]".
//
// Main thread only: every operation checks and ends the process when called elsewhere. Engine
// reports and run ends reach it as queued calls; timers run on the clock, on the main thread.
class DriverSupervisor : public QObject {
    Q_OBJECT
public:
    // The supervisor's condition; compared by value (backoff by date and reason, stopped by
    // exit reason).
    class State {
    public:
        enum class Kind { idle, starting, running, backoff, stopped };

        static State idle() { return State(Kind::idle); }
        // A run was launched and has not connected yet, or a launch waits for a drained run.
        static State starting() { return State(Kind::starting); }
        // The current run has greeted the server.
        static State running() { return State(Kind::running); }
        // The last run could not reach the server; the next launch is due at `until`.
        static State backoff(Date until, QString reason);
        // The last run ended with a reason that needs the user; nothing is scheduled.
        static State stopped(ExitReason reason);

        Kind kind() const { return kind_; }
        // For backoff: when the next launch is due, and why.
        Date until() const { return until_; }
        const QString& reason() const { return reason_; }
        // For stopped.
        const std::optional<ExitReason>& exitReason() const { return exit_; }

        // "idle", "starting", "running", "backoff(until 2026-09-04 10:00:30, <reason>)",
        // "stopped(tokenRevoked: <message>)".
        QString description() const;
        bool operator==(const State&) const = default;

    private:
        explicit State(Kind kind) : kind_(kind) {}
        Kind kind_;
        Date until_{};
        QString reason_;
        std::optional<ExitReason> exit_;
    };

    // Asked at every launch; none means the app is not configured.
    using ConfigProvider = std::function<std::optional<DriverConfig>()>;
    using Completion = std::function<void()>;

    // `log` is the application's file log, handed to each run as its log sink; the clock gives
    // the time and the timers. The application passes 60 and 30 seconds.
    DriverSupervisor(std::shared_ptr<DriverFactory> factory, std::shared_ptr<FileLog> log,
                     std::shared_ptr<Clock> clock, double restartImmediateAfter = 60, double backoffDelay = 30,
                     QObject* parent = nullptr);
    ~DriverSupervisor() override;
    DriverSupervisor(const DriverSupervisor&) = delete;
    DriverSupervisor& operator=(const DriverSupervisor&) = delete;

    // Stores the provider (replacing any earlier one), cancels a pending backoff, and launches a
    // run unless one is active (a running run keeps its configuration).
    void start(ConfigProvider configProvider);
    // Asks the current run to stop. `completion` runs once the run has ended or has been handed
    // over to draining — at once when there is no run. A second stop of the same run only adds
    // its completion: the engine is asked once and the first time limit stays.
    void stop(double timeout, Completion completion = {});
    // Stops (75 seconds) and starts again with the stored provider; nothing without a provider.
    void restart();
    // During a backoff with no run, launches now instead of waiting.
    void kick();
    // Holds the driver (a pause): the current run is asked to drain — its running jobs finish, no
    // new one is leased — and then ends clean; while held nothing is launched (start() keeps its
    // provider, restart() and kick() do nothing) and a run that ends goes idle rather than into a
    // relaunch or a backoff. A second hold changes nothing.
    void hold();
    // Ends the hold and launches with the stored provider as restart() would; a run still
    // draining is let finish, and the launch follows its end. Nothing without a provider.
    void resume();
    bool held() const { return held_; }

    // Called after every end of the current run (not of a drained or older one).
    void setOnExit(std::function<void(const ExitReason&)> onExit) { onExit_ = std::move(onExit); }

    const State& state() const { return state_; }
    // Account name and server driver version of the last connected run; kept after it ends.
    const std::optional<QString>& username() const { return username_; }
    const std::optional<QString>& serverVersion() const { return serverVersion_; }
    // Lanes running a job.
    const QStringList& busyLanes() const { return busyLanes_; }
    // Jobs finished since the application started, all runs together.
    std::int64_t servedCount() const { return servedCount_; }
    // "job <id> · <lane> · <kind>…" or "job <id> · <lane> · exit <code>".
    const std::optional<QString>& lastJob() const { return lastJob_; }
    // Latest error of a run's end or of a failed job.
    const std::optional<QString>& lastError() const { return lastError_; }
    // "<message> — retrying in <n> s" while the engine retries its polling; cleared once a poll
    // succeeds again, and when a run connects or ends.
    const std::optional<QString>& retryMessage() const { return retryMessage_; }
    // Set when a run ended because the app is out of date; the app model clears it after a
    // successful new connection.
    bool updateAvailable() const { return updateAvailable_; }
    void setUpdateAvailable(bool value);

    // A run is current (launched, not ended, not drained).
    bool hasRun() const { return current_ != nullptr; }
    // A forgotten run has not returned yet.
    bool isDraining() const { return draining_; }
    // Number of the latest launched run (0 before the first).
    std::int64_t generation() const { return generation_; }

signals:
    void stateChanged();
    void busyLanesChanged();
    // After held() changed.
    void heldChanged();
    void updateAvailableChanged();
    // After any change of a published property, the three above included.
    void changed();
    // The current run's job reports, as the engine gave them, after the state above took them in.
    void jobStartReported(std::int64_t id, const QString& lane, const QString& kind);
    void jobEndReported(std::int64_t id, const QString& lane, std::int32_t exitCode, const std::optional<QString>& error);

private:
    friend class ObserverBridge;
    struct Run;

    void launch();
    void runEnded(std::int64_t generation, const ExitReason& reason);
    void drainedRunReturned(std::int64_t generation, const ExitReason& reason);
    // Carries out what follows the current run's end: the new state, a relaunch or a backoff.
    void follow(const RunEndDecision& decision, const RunEnd& end);
    void backOff(const RunEnd& end);
    void drain(std::int64_t generation, double timeout);
    void cancelBackoff();
    void transition(const State& to);
    void callStopWaiters();
    bool isCurrent(std::int64_t generation) const;

    // Engine reports, already on the main thread and for the current run only.
    void connected(const QString& username, const QString& serverVersion);
    void busyLanesReported(const QStringList& lanes);
    void jobStarted(std::int64_t id, const QString& lane, const QString& kind);
    void jobFinished(std::int64_t id, const QString& lane, std::int32_t exitCode, const std::optional<QString>& error);
    void retrying(const QString& message, double retryInSeconds);
    // The engine polls again after retrying: its retry notice no longer holds.
    void pollRecovered();

    // Sets a published property and notifies (its own signal when it has one, then changed()),
    // unless the value is unchanged.
    template <typename T>
    void publish(T& field, const T& value, void (DriverSupervisor::*notify)() = nullptr);
    void setBusyLanes(const QStringList& lanes);
    void setLastError(const std::optional<QString>& value);
    void setRetryMessage(const std::optional<QString>& value);
    void setLastJob(const QString& value);

    // Fixed after construction.
    const std::shared_ptr<DriverFactory> factory_;
    const std::shared_ptr<FileLog> log_;
    const std::shared_ptr<Clock> clock_;
    const double restartImmediateAfter_;
    const double backoffDelay_;

    // Published.
    State state_ = State::idle();
    std::optional<QString> username_;
    std::optional<QString> serverVersion_;
    QStringList busyLanes_;
    std::int64_t servedCount_ = 0;
    std::optional<QString> lastJob_;
    std::optional<QString> lastError_;
    std::optional<QString> retryMessage_;
    bool updateAvailable_ = false;

    std::function<void(const ExitReason&)> onExit_;
    std::unique_ptr<Run> current_;
    bool draining_ = false;
    std::int64_t drainingGeneration_ = 0;
    bool launchPending_ = false;
    bool held_ = false;
    bool launchAfterRun_ = false;  // resumed while the held run was still draining
    std::int64_t generation_ = 0;
    ConfigProvider configProvider_;
    std::shared_ptr<ClockToken> backoffToken_;
    std::vector<Completion> stopWaiters_;
    std::shared_ptr<ClockToken> stopTimeout_;
};

}  // namespace qbr
