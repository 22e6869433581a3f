#pragma once

#include "runtime/contract.h"

namespace qbr {

// The status qbr-driver exits with: the reason's code. A stop asked for by a signal exits 130 even
// when it cut the greeting short, which the engine reports as a failed greeting (code 1): the run
// ended because the user asked it to, not because the server could not be reached.
int exitStatus(const ExitReason& reason, bool stopSignalled);

}  // namespace qbr
