/*
 * Carries the engine's reports to the supervisor on the main thread. Each override copies its
 * arguments into a closure and gives it to post(), which queues it with the supervisor pointer and
 * the run's generation. Both are checked when the task runs, not when it is queued, so a report
 * that waited while its run ended is dropped.
 */
#include "observer_bridge.h"

#include "driver_supervisor.h"
#include "main_thread.h"

namespace qbr {

ObserverBridge::ObserverBridge(DriverSupervisor* supervisor, std::int64_t generation)
    : supervisor_(supervisor), generation_(generation) {}

void ObserverBridge::post(std::function<void(DriverSupervisor&)> report) const {
    // The members are copied instead of reached through this, so a queued task does not need the
    // bridge to be alive.
    postToMainThread([supervisor = supervisor_, generation = generation_, report = std::move(report)] {
        if (supervisor.isNull() || !supervisor->isCurrent(generation)) return;
        report(*supervisor);
    });
}

void ObserverBridge::driverConnected(const std::string& username, std::int64_t, const std::string& serverVersion) {
    // Converted before posting: the references are only good for the duration of the call, while
    // the closure runs later.
    post([u = QString::fromStdString(username), v = QString::fromStdString(serverVersion)](DriverSupervisor& s) {
        s.connected(u, v);
    });
}

void ObserverBridge::driverBusyLanesChanged(const std::vector<std::string>& lanes) {
    QStringList list;
    for (const std::string& lane : lanes) list.append(QString::fromStdString(lane));
    post([list](DriverSupervisor& s) { s.busyLanesReported(list); });
}

void ObserverBridge::driverJobStarted(std::int64_t id, const std::string& lane, const std::string& kind) {
    post([id, l = QString::fromStdString(lane), k = QString::fromStdString(kind)](DriverSupervisor& s) {
        s.jobStarted(id, l, k);
    });
}

void ObserverBridge::driverJobFinished(std::int64_t id, const std::string& lane, std::int32_t exitCode,
                                       const std::optional<std::string>& error) {
    // An absent error stays absent, distinct from an error with empty text.
    std::optional<QString> e;
    if (error) e = QString::fromStdString(*error);
    post([id, l = QString::fromStdString(lane), exitCode, e](DriverSupervisor& s) { s.jobFinished(id, l, exitCode, e); });
}

void ObserverBridge::driverPollRecovered() {
    post([](DriverSupervisor& s) { s.pollRecovered(); });
}

void ObserverBridge::driverRetrying(const std::string& message, double retryInSeconds) {
    post([m = QString::fromStdString(message), retryInSeconds](DriverSupervisor& s) { s.retrying(m, retryInSeconds); });
}

}  // namespace qbr
