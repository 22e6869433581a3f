#pragma once

#include "base/timings.h"

namespace qbr::testkit {

// Every wait of the engine shortened so that a test runs in well under a second. The one preset of
// the tests: a test that needs a wait longer or shorter than this sets that field alone, and says why.
inline Timings fastTimings() {
    Timings t;
    t.heartbeat = 0.1;
    t.slotWait = 0.2;
    t.killGraceSteps = 10;
    t.killGraceStep = 0.03;
    t.retryPauseMin = 0.02;
    t.retryPauseMax = 0.1;
    t.retryWindow = 2.0;
    t.retryWindowStopping = 0.5;
    t.tearDownWait = 20.0;
    t.maintenancePoll = 0.01;
    t.busyPollWait = 1.0;
    t.pollBackoffMin = 0.02;
    t.pollBackoffMax = 0.1;
    t.ackRetryWindow = 0.3;
    t.downloadTimeout = 10.0;
    t.stoppingTimeoutCap = 2.0;
    t.exitPoll = 0.005;
    t.llmRetryPauseMax = 0.01;
    t.idlePollPeriod = 0.02;
    t.shortestReapInterval = 0.01;
    return t;
}

}  // namespace qbr::testkit
