#include "run_end_decision.h"

namespace qbr {

RunEndDecision RunEndDecision::decide(const RunEnd& end, double restartImmediateAfter) {
    // A stop the supervisor asked for ends in idle whatever the engine answered: the user (or a
    // restart) wanted the run gone, so its reason is not theirs to act on.
    if (end.stopRequested) return {Next::idle};
    using Kind = ExitReason::Kind;
    switch (end.reason.kind()) {
    case Kind::clean:
    case Kind::stopped: return {Next::idle};
    case Kind::badConfig:
    case Kind::tokenRevoked:
    case Kind::llmKeyRejected:
    case Kind::noExecutor: return {Next::stopped};
    case Kind::outOfDate: return {Next::stopped, true};
    case Kind::serverUnreachable: return {end.seconds >= restartImmediateAfter ? Next::relaunch : Next::backoff};
    }
    return {Next::idle};
}

}  // namespace qbr
