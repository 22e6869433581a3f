/*
 * Makes driver runs that finish at once with a preset result, and keeps what tests want to check
 * afterwards. A run writes its thread's name into the factory's own list through raw pointers to
 * that list and its mutex, so the factory has to outlive every run it made. The getters return
 * copies taken under the same mutex, which lets a test read them while runs are going on other
 * threads.
 */
#pragma once

#include "driver_factory.h"
#include "driver_handle.h"

#include <pthread.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qbr::test {

// Every run it makes records its configuration and, when run, reports `username` as connected
// (when set) and ends with `reason`.
class ScriptedDriverFactory final : public DriverFactory {
public:
    explicit ScriptedDriverFactory(ExitReason reason = ExitReason::clean(), std::optional<std::string> username = "alice")
        : reason_(std::move(reason)), username_(std::move(username)) {}

    std::shared_ptr<DriverHandle> make(const DriverConfig& config, std::shared_ptr<LogSink>,
                                       std::weak_ptr<DriverObserver> observer) override {
        std::lock_guard<std::mutex> guard(lock_);
        configs_.push_back(config);
        return std::make_shared<Handle>(reason_, username_, std::move(observer), &runThreads_, &lock_);
    }

    std::vector<DriverConfig> configs() const {
        std::lock_guard<std::mutex> guard(lock_);
        return configs_;
    }
    // Goes through configs(), which takes lock_, so calling this with lock_ already held would
    // deadlock.
    std::size_t makes() const { return configs().size(); }
    // Names of the threads the runs ran on.
    std::vector<std::string> runThreads() const {
        std::lock_guard<std::mutex> guard(lock_);
        return runThreads_;
    }

private:
    class Handle final : public DriverHandle {
    public:
        Handle(ExitReason reason, std::optional<std::string> username, std::weak_ptr<DriverObserver> observer,
               std::vector<std::string>* threads, std::mutex* lock)
            : reason_(std::move(reason)), username_(std::move(username)), observer_(std::move(observer)),
              threads_(threads), lock_(lock) {}
        ExitReason run() override {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            {
                std::lock_guard<std::mutex> guard(*lock_);
                threads_->push_back(name);
            }
            // Comes after the mutex is released, so the observer may call the factory's getters.
            // lock() keeps the observer alive during the call, and an expired one is skipped.
            if (auto observer = observer_.lock(); observer && username_) observer->driverConnected(*username_, 7, "v");
            return reason_;
        }
        // Has nothing to interrupt, since run() does not wait for a stop.
        void stop() override {}
        void drain() override {}

    private:
        ExitReason reason_;
        std::optional<std::string> username_;
        std::weak_ptr<DriverObserver> observer_;
        std::vector<std::string>* threads_;
        std::mutex* lock_;
    };

    const ExitReason reason_;
    const std::optional<std::string> username_;
    mutable std::mutex lock_;
    std::vector<DriverConfig> configs_;     // guarded by lock_
    std::vector<std::string> runThreads_;  // guarded by lock_
};

}  // namespace qbr::test
