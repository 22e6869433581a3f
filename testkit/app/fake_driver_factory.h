#pragma once

// A DriverFactory whose runs block until the test ends them, recording what the supervisor asked.

#include "driver_factory.h"
#include "thread_name.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qbr::test {

class FakeRun final : public DriverHandle {
public:
    FakeRun(DriverConfig runConfig, std::shared_ptr<LogSink> runLog, std::weak_ptr<DriverObserver> observer)
        : config(std::move(runConfig)), log(std::move(runLog)), observer_(std::move(observer)) {}

    ExitReason run() override {
        std::unique_lock<std::mutex> lock(mutex_);
        threadName_ = currentThreadName();
        started_ = true;
        cond_.wait(lock, [this] { return result_.has_value(); });
        returned_ = true;
        return *result_;
    }
    void stop() override {
        std::lock_guard<std::mutex> guard(mutex_);
        ++stopCalls_;
        if (endsOnStop_ && !result_) result_ = ExitReason::stopped();
        cond_.notify_all();
    }

    void drain() override {
        std::lock_guard<std::mutex> guard(mutex_);
        ++drainCalls_;
    }

    // Makes run() return `reason` (the first call wins).
    void finish(ExitReason reason) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!result_) result_ = std::move(reason);
        cond_.notify_all();
    }
    // Whether stop() ends the run at once (by default it is ignored, as by a stuck engine).
    void setEndsOnStop(bool value) {
        std::lock_guard<std::mutex> guard(mutex_);
        endsOnStop_ = value;
    }
    int stopCalls() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return stopCalls_;
    }
    int drainCalls() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return drainCalls_;
    }
    bool started() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return started_;
    }
    bool returned() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return returned_;
    }
    std::string threadName() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return threadName_;
    }
    // The observer while the supervisor keeps it alive.
    std::shared_ptr<DriverObserver> observer() const { return observer_.lock(); }

    const DriverConfig config;
    const std::shared_ptr<LogSink> log;

private:
    const std::weak_ptr<DriverObserver> observer_;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::optional<ExitReason> result_;
    bool endsOnStop_ = false;
    int stopCalls_ = 0;
    int drainCalls_ = 0;
    bool started_ = false;
    bool returned_ = false;
    std::string threadName_;
};

class FakeDriverFactory final : public DriverFactory {
public:
    std::shared_ptr<DriverHandle> make(const DriverConfig& config, std::shared_ptr<LogSink> log,
                                       std::weak_ptr<DriverObserver> observer) override {
        auto run = std::make_shared<FakeRun>(config, std::move(log), std::move(observer));
        runs.push_back(run);
        return run;
    }
    // Lets every run still blocked return, so no thread outlives the test.
    void finishAll() {
        for (auto& run : runs) run->finish(ExitReason::stopped());
    }

    std::vector<std::shared_ptr<FakeRun>> runs;
};

}  // namespace qbr::test
