#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace qbr {

// Turns SIGINT, SIGTERM, SIGHUP and SIGQUIT into calls on an ordinary thread, so that stopping the
// engine never runs inside a signal handler. The signals stay blocked in every thread; one thread
// waits for them with sigwait. The first SIGINT, SIGTERM or SIGHUP calls onStop, every later one
// onForce. The first SIGQUIT calls onDrain and later ones nothing: a drain asked twice is still
// one drain, and only a stop signal ends it sooner.
// Not copyable: it owns the waiting thread, which the destructor ends and joins.
class StopSignals {
public:
    // Blocks the signals in the calling thread. Call it first thing in main, before any other
    // thread exists, so that every thread inherits the mask and none of them takes a signal.
    static void block();

    StopSignals(std::function<void(int signal)> onStop, std::function<void(int signal)> onForce,
                std::function<void()> onDrain = {});
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Whether a stop signal has arrived.
    bool received() const { return count_.load() > 0; }

private:
    void waitLoop();

    // Fixed after construction.
    const std::function<void(int)> onStop_;
    const std::function<void(int)> onForce_;
    const std::function<void()> onDrain_;

    std::atomic<int> count_{0};       // stop signals received
    bool drained_ = false;            // the waiting thread's own: a SIGQUIT has arrived
    std::atomic<bool> finished_{false};  // the destructor asks the thread to end
    std::thread thread_;
};

}  // namespace qbr
