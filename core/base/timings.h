#pragma once

#include <cstddef>

namespace qbr {

// Every fixed wait of the engine, in seconds. The defaults are the production figures; only tests
// shorten them so that the suite stays fast.
struct Timings {
    double heartbeat = 3.0;            // a running job uploads its output (or an empty beat) this often
    double slotWait = 5.0;             // the serve loop waits this long for a free slot before looking again
    int killGraceSteps = 25;           // after SIGTERM, give the group this many steps ...
    double killGraceStep = 0.2;        // ... this long each before sending SIGKILL (the wait ends with the child)
    double retryPauseMin = 1.0;        // pauses between retries of an upload grow from here ...
    double retryPauseMax = 15.0;       // ... up to here
    double retryWindow = 90.0;         // a worker keeps retrying an upload this long ...
    double retryWindowStopping = 10.0; // ... or this long once the engine is stopping
    double tearDownWait = 60.0;        // shutdown waits this long for each worker
    // The waits for a child's end sleep on its pidfd and end with it; without pidfds they look this often:
    double maintenancePoll = 0.05;     // for a maintenance script's end
    double exitPoll = 0.01;            // for a job's executor, once its output has ended
    double outputDrainGrace = 1.0;     // once a job's executor has exited, how long its output pipe may stay open
                                       // (held by a process that left the job's group) before the engine reads
                                       // what it holds and stops reading
    double busyPollWait = 3.0;         // the longest long-poll while a job runs, so freed slots refill quickly
    double pollBackoffMin = 1.0;       // the serve loop's first pause after a failed poll ...
    double pollBackoffMax = 30.0;      // ... doubling up to this
    double ackRetryWindow = 5.0;       // a worker tries this long to acknowledge delivery of a job
    double downloadTimeout = 120.0;    // the longest a job file download may go without progress
    double stoppingTimeoutCap = 10.0;  // every request's timeout is capped at this once stopping
    double llmRetryPauseMax = 2.0;     // an LLM call pauses at most this long before its second attempt
    double idlePollPeriod = 1.0;       // polls that start no job are sent at least this far apart
    double shortestReapInterval = 10.0;  // a server's reap_interval_seconds below this is raised to it

    // Not a wait, but tuned the same way: once a job's output waiting for the next upload reaches
    // this many bytes as read, its pipe is no longer read until that upload takes them, so a
    // flooding executor blocks on its own writes instead of growing the engine's memory. A batch
    // that reaches it goes at once rather than at the next beat, so a flood moves as fast as the
    // server takes it. The batch in flight is held beside the next one, with the body on its way (a
    // quarter more than this at most: escape-heavy lines go in several bodies), so a flood costs
    // about three and a quarter times this.
    std::size_t pendingOutputLimit = std::size_t{8} << 20;
};

}  // namespace qbr
