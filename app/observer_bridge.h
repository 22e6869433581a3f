#pragma once

#include "runtime/contract.h"

#include <QPointer>

#include <cstdint>
#include <functional>

namespace qbr {

class DriverSupervisor;

// The engine's observer for one run of the supervisor. Each report arrives on an engine thread
// and is posted to the main thread tagged with the run's generation; there it takes effect only
// while the supervisor still exists and that run is still its current one.
//
// Made on the main thread (the QPointer must be); called from any engine thread.
class ObserverBridge final : public DriverObserver {
public:
    ObserverBridge(DriverSupervisor* supervisor, std::int64_t generation);

    void driverConnected(const std::string& username, std::int64_t userId, const std::string& serverVersion) override;
    void driverBusyLanesChanged(const std::vector<std::string>& lanes) override;
    void driverJobStarted(std::int64_t id, const std::string& lane, const std::string& kind) override;
    void driverJobFinished(std::int64_t id, const std::string& lane, std::int32_t exitCode,
                           const std::optional<std::string>& error) override;
    void driverRetrying(const std::string& message, double retryInSeconds) override;
    void driverPollRecovered() override;

    std::int64_t generation() const { return generation_; }

private:
    void post(std::function<void(DriverSupervisor&)> report) const;

    // Fixed after construction.
    const QPointer<DriverSupervisor> supervisor_;
    const std::int64_t generation_;
};

}  // namespace qbr
