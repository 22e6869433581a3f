#pragma once

#include <memory>

namespace qbr {

class ChildProcess;

// What cancelling a run signalled: the executor that was sent SIGTERM; nothing when no process was
// signalled (an LLM call is cancelled at once). The worker notes when, waits out what is left of
// the grace and then sends SIGKILL.
struct PendingKill {
    std::shared_ptr<ChildProcess> proc;  // absent: nothing was signalled
    double signalledAt = 0;              // steady-clock seconds; set by the worker
};

// One kind of job, run for its worker once the job is acknowledged as ours. A worker makes one run
// object for its job's kind and keeps it for its life; what every job does around it (acknowledge,
// retry, kill, the end) stays with the worker.
//
// run() is called once, on the worker's thread. cancel() may come from any thread, at any moment
// (before run(), during it, after it) and any number of times; once it has been called, run()
// starts nothing new. An implementation guards only its own bookkeeping with its lock and never
// holds it while it signals a process or cancels a call.
class JobRun {
public:
    virtual ~JobRun() = default;

    // Runs the job to its end: sets the worker's exit code and error, and reports the end to the
    // server. Throws what the worker ends the job for (a refused token, an error of the engine);
    // nothing the run started outlives its return, however it returns.
    virtual void run() = 0;
    // Stops what run() has started: SIGTERM to a running executor's process group (returned, for
    // the grace), or the provider call cancelled.
    virtual PendingKill cancel() = 0;
};

}  // namespace qbr
