#include "stop_signals.h"

#include <pthread.h>
#include <signal.h>

namespace qbr {

namespace {

// SIGUSR1 only wakes the waiting thread when it is time to end; on its own it does nothing.
constexpr int wakeSignal = SIGUSR1;

sigset_t waitedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A closed terminal stops the driver like ctrl-c: dying at once would leave the executors,
    // which lead process groups of their own, running without anyone to report their end.
    sigaddset(&set, SIGHUP);
    // Ctrl-\ and `systemctl --user kill -s QUIT` ask for a drain instead of a core dump.
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, wakeSignal);
    return set;
}

}  // namespace

void StopSignals::block() {
    const sigset_t set = waitedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(std::function<void(int)> onStop, std::function<void(int)> onForce,
                         std::function<void()> onDrain)
    : onStop_(std::move(onStop)), onForce_(std::move(onForce)), onDrain_(std::move(onDrain)) {
    block();
    thread_ = std::thread([this] { waitLoop(); });
}

StopSignals::~StopSignals() {
    finished_.store(true);
    pthread_kill(thread_.native_handle(), wakeSignal);
    thread_.join();
}

void StopSignals::waitLoop() {
    pthread_setname_np(pthread_self(), "stop-signals");
    const sigset_t set = waitedSignals();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        if (signal == wakeSignal) {
            if (finished_.load()) return;
            continue;
        }
        if (signal == SIGQUIT) {
            if (!drained_ && onDrain_) onDrain_();
            drained_ = true;
            continue;
        }
        if (count_.fetch_add(1) == 0) {
            onStop_(signal);
        } else {
            onForce_(signal);
        }
    }
}

}  // namespace qbr
