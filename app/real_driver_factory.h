#pragma once

#include "base/timings.h"
#include "driver_factory.h"

#include <cstdint>
#include <optional>

namespace qbr {

// Makes a real DriverRunner for every run.
// No state: any thread (the supervisor and the connect flow call it on the main thread).
class RealDriverFactory final : public DriverFactory {
public:
    // The engine's waits; tests shorten them, the application keeps the defaults. Every run's
    // executor starts with childDescriptorLimit as its soft descriptor limit, when given.
    explicit RealDriverFactory(Timings timings = {}, std::optional<std::uint64_t> childDescriptorLimit = std::nullopt)
        : timings_(timings), childDescriptorLimit_(childDescriptorLimit) {}

    std::shared_ptr<DriverHandle> make(const DriverConfig& config, std::shared_ptr<LogSink> log,
                                       std::weak_ptr<DriverObserver> observer) override;

private:
    const Timings timings_;
    const std::optional<std::uint64_t> childDescriptorLimit_;
};

}  // namespace qbr
