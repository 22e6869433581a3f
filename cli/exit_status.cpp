/*
 * Reports the stopped code when a signalled run ends as unreachable, otherwise the reason's own.
 */
#include "exit_status.h"

namespace qbr {

int exitStatus(const ExitReason& reason, bool stopSignalled) {
    if (stopSignalled && reason.kind() == ExitReason::Kind::serverUnreachable) {
        return ExitReason::stopped().code();
    }
    return reason.code();
}

}  // namespace qbr
