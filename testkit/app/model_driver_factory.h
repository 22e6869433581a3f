#pragma once

#include "fake_driver_factory.h"
#include "scripted_driver_factory.h"

#include <memory>
#include <vector>

namespace qbr::test {

// Connection checks (dry runs) go to `checks`, whose verdict the test may replace before it asks
// for a check; every other run is a FakeRun that ends when stopped.
class ModelDriverFactory final : public DriverFactory {
public:
    std::shared_ptr<DriverHandle> make(const DriverConfig& config, std::shared_ptr<LogSink> log,
                                       std::weak_ptr<DriverObserver> observer) override {
        if (config.dryRun) return checks->make(config, std::move(log), std::move(observer));
        auto run = std::make_shared<FakeRun>(config, std::move(log), std::move(observer));
        run->setEndsOnStop(true);
        served.runs.push_back(run);
        return run;
    }

    // The served runs made so far.
    const std::vector<std::shared_ptr<FakeRun>>& runs() const { return served.runs; }

    std::shared_ptr<ScriptedDriverFactory> checks = std::make_shared<ScriptedDriverFactory>();
    FakeDriverFactory served;
};

}  // namespace qbr::test
