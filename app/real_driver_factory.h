#pragma once

#include "base/timings.h"
#include "driver_factory.h"

namespace qbr {

// Makes a real DriverRunner for every run.
// No state: any thread (the supervisor and the connect flow call it on the main thread).
class RealDriverFactory final : public DriverFactory {
public:
    // The engine's waits; tests shorten them, the application keeps the defaults.
    explicit RealDriverFactory(Timings timings = {}) : timings_(timings) {}

    std::shared_ptr<DriverHandle> make(const DriverConfig& config, std::shared_ptr<LogSink> log,
                                       std::weak_ptr<DriverObserver> observer) override;

private:
    const Timings timings_;
};

}  // namespace qbr
