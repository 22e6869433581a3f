/*
 * Wraps the engine's runner in the interface the application expects. Each call to make() builds a
 * new handle that owns its own runner, and the handle forwards run, stop and drain to it
 * unchanged.
 */
#include "real_driver_factory.h"

#include "runtime/runner.h"

namespace qbr {

namespace {

// DriverRunner lives in the engine, which knows nothing of the app's handle interface.
class RunnerHandle final : public DriverHandle {
public:
    RunnerHandle(const DriverConfig& config, std::shared_ptr<LogSink> log, std::weak_ptr<DriverObserver> observer,
                 Timings timings)
        : runner_(config, std::move(log), std::move(observer), timings) {}
    ExitReason run() override { return runner_.run(); }
    void stop() override { runner_.stop(); }
    void drain() override { runner_.drain(); }

private:
    DriverRunner runner_;
};

}  // namespace

std::shared_ptr<DriverHandle> RealDriverFactory::make(const DriverConfig& config, std::shared_ptr<LogSink> log,
                                                      std::weak_ptr<DriverObserver> observer) {
    // The caller's configuration is const, so the limit goes into a copy; without a limit from the
    // factory, the configuration's own value stays.
    DriverConfig withLimit = config;
    if (childDescriptorLimit_) withLimit.childDescriptorLimit = childDescriptorLimit_;
    return std::make_shared<RunnerHandle>(withLimit, std::move(log), std::move(observer), timings_);
}

}  // namespace qbr
