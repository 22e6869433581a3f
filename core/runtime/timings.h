#pragma once

namespace qbr {

// Every fixed wait of the engine, in seconds. The defaults are the production figures; only tests
// shorten them so that the suite stays fast.
struct Timings {
    double heartbeat = 3.0;            // a running job uploads its output (or an empty beat) this often
    double slotWait = 5.0;             // the serve loop waits this long for a free slot before looking again
    int killGraceSteps = 25;           // after SIGTERM, look this many times ...
    double killGraceStep = 0.2;        // ... this far apart before sending SIGKILL
    double retryPauseMin = 1.0;        // pauses between retries of an upload grow from here ...
    double retryPauseMax = 15.0;       // ... up to here
    double retryWindow = 90.0;         // a worker keeps retrying an upload this long ...
    double retryWindowStopping = 10.0; // ... or this long once the engine is stopping
    double tearDownWait = 60.0;        // shutdown waits this long for each worker
    double maintenancePoll = 0.05;     // how often a maintenance script's end is looked for
    double pollBackoffMax = 30.0;      // the serve loop's poll retries back off up to this
    double stoppingTimeoutCap = 10.0;  // every request's timeout is capped at this once stopping
    double llmRetryPauseMax = 2.0;     // an LLM call pauses at most this long before its second attempt
};

}  // namespace qbr
