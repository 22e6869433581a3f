#pragma once

#include "driver_handle.h"

#include <memory>

namespace qbr {

class LogSink;

// Makes the engine for one run. The application uses RealDriverFactory; tests pass a fake whose
// runs end when the test says. Called on the main thread.
class DriverFactory {
public:
    virtual ~DriverFactory() = default;
    // `observer` is held weakly by the engine: once the supervisor drops it, reports stop.
    virtual std::shared_ptr<DriverHandle> make(const DriverConfig& config, std::shared_ptr<LogSink> log,
                                               std::weak_ptr<DriverObserver> observer) = 0;
};

}  // namespace qbr
