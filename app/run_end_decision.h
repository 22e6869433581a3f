#pragma once

#include "runtime/contract.h"

namespace qbr {

// How the supervisor's current run ended, as far as what follows depends on it.
struct RunEnd {
    ExitReason reason = ExitReason::clean();
    // The supervisor had asked the run to stop.
    bool stopRequested = false;
    // How long the run lasted, from its launch to its end, in seconds.
    double seconds = 0;
};

// What the supervisor does after its current run ended. decide() is a pure function of the end,
// so every case of it is tested without a thread, a timer or a clock; DriverSupervisor carries
// the decision out (log lines, timers, the new state).
struct RunEndDecision {
    enum class Next {
        // A clean end, an engine that stopped, or a stop the supervisor had asked for.
        idle,
        // A reason that needs the user (bad configuration, a revoked token, a rejected key, no
        // executor, an out-of-date app): shown, and nothing is scheduled.
        stopped,
        // The server could not be reached after a run that had lasted long enough: launch again
        // at once.
        relaunch,
        // The server could not be reached soon after the launch: retry after the backoff delay.
        backoff,
    };

    Next next = Next::idle;
    // The run ended because the app is out of date.
    bool updateAvailable = false;

    bool operator==(const RunEndDecision&) const = default;

    // `restartImmediateAfter`: the shortest run, in seconds, after which an unreachable server
    // is tried again at once instead of after the backoff.
    static RunEndDecision decide(const RunEnd& end, double restartImmediateAfter);
};

}  // namespace qbr
