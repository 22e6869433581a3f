#pragma once

#include "runtime/contract.h"

namespace qbr {

// One engine run as the supervisor sees it. run() blocks its thread until the engine ends and
// never throws; stop() is called from another thread (the main thread) while run() is going on,
// possibly before it has started, and makes run() return soon after. drain(), called the same
// way, makes the engine lease no new job and return clean once its running jobs have finished;
// a stop() after it still ends the run soon.
class DriverHandle {
public:
    virtual ~DriverHandle() = default;
    virtual ExitReason run() = 0;
    virtual void stop() = 0;
    virtual void drain() = 0;
};

}  // namespace qbr
