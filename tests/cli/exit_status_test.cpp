/*
 * Pins the process exit status for each exit reason, with and without a signal.
 */
#include "exit_status.h"

#include <gtest/gtest.h>

namespace qbr {
namespace {

TEST(CliExitStatus, IsTheReasonsCodeUnlessASignalCutTheGreetingShort) {
    // In these rows a signal moves an unreachable server from 1 to 130, which is 128 plus SIGINT's
    // number 2. It leaves clean at 0 and badConfig at 2, so a reason with its own cause keeps its
    // code.
    struct Case {
        ExitReason reason;
        bool signalled;
        int status;
    } cases[] = {
        {ExitReason::clean(), false, 0},
        {ExitReason::clean(), true, 0},
        {ExitReason::serverUnreachable("GET /api/driver/hello -> URLError: refused"), false, 1},
        {ExitReason::serverUnreachable("GET /api/driver/hello -> Cancelled: cancelled"), true, 130},
        {ExitReason::badConfig("no driver token"), false, 2},
        {ExitReason::badConfig("no driver token"), true, 2},
        {ExitReason::tokenRevoked("x"), true, 3},
        {ExitReason::outOfDate("x"), false, 6},
        {ExitReason::llmKeyRejected("x"), false, 7},
        {ExitReason::noExecutor("executor not found: x"), false, 127},
        {ExitReason::stopped(), true, 130},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exitStatus(c.reason, c.signalled), c.status) << c.reason.message() << " " << c.signalled;
    }
}

}  // namespace
}  // namespace qbr
