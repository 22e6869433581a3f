/*
 * Checks the pure function that turns the end of a run into the next step: stay idle, stop, start
 * again at once or wait first. Each case gives the reason, whether a stop was requested and how
 * many seconds the run lasted, and expects a step and whether an update should be announced. A
 * second test varies only the threshold, which the caller passes in.
 */
#include "run_end_decision.h"

#include <gtest/gtest.h>

#include <string>

namespace qbr {
namespace {

using Next = RunEndDecision::Next;

// Turns the step into text so that a failed comparison prints a name instead of a raw value. The
// switch has no default, which lets the compiler warn when a new step is not handled here; the
// last return covers values outside the enum.
std::string nextName(Next next) {
    switch (next) {
    case Next::idle: return "idle";
    case Next::stopped: return "stopped";
    case Next::relaunch: return "relaunch";
    case Next::backoff: return "backoff";
    }
    return "?";
}

TEST(RunEndDecision, FollowsFromTheReasonTheStopRequestAndTheRunsLength) {
    // Only an unreachable server is judged by the run's length: 59.9 seconds leads to backoff,
    // exactly 60 to relaunch. A revoked token after 500 seconds still means stopped.
    constexpr double restartImmediateAfter = 60;
    struct Case {
        const char* name;
        RunEnd end;
        Next next;
        bool updateAvailable;
    } cases[] = {
        {"clean", {ExitReason::clean(), false, 5}, Next::idle, false},
        {"the engine stopped", {ExitReason::stopped(), false, 5}, Next::idle, false},
        {"bad configuration", {ExitReason::badConfig("no token"), false, 5}, Next::stopped, false},
        {"token revoked", {ExitReason::tokenRevoked("HTTP 401"), false, 500}, Next::stopped, false},
        {"key rejected", {ExitReason::llmKeyRejected("401"), false, 5}, Next::stopped, false},
        {"no executor", {ExitReason::noExecutor("ego-browser"), false, 5}, Next::stopped, false},
        {"out of date", {ExitReason::outOfDate("protocol 3 required"), false, 5}, Next::stopped, true},
        {"unreachable at once", {ExitReason::serverUnreachable("refused"), false, 0}, Next::backoff, false},
        {"unreachable after 59.9 s", {ExitReason::serverUnreachable("refused"), false, 59.9}, Next::backoff, false},
        {"unreachable after exactly 60 s", {ExitReason::serverUnreachable("refused"), false, 60}, Next::relaunch, false},
        {"unreachable after an hour", {ExitReason::serverUnreachable("refused"), false, 3600}, Next::relaunch, false},
        // A requested stop wins over every reason, and an out-of-date end then tells nobody.
        {"stop requested, clean", {ExitReason::clean(), true, 5}, Next::idle, false},
        {"stop requested, stopped", {ExitReason::stopped(), true, 5}, Next::idle, false},
        {"stop requested, token revoked", {ExitReason::tokenRevoked("HTTP 401"), true, 5}, Next::idle, false},
        {"stop requested, out of date", {ExitReason::outOfDate("protocol 3"), true, 5}, Next::idle, false},
        {"stop requested, unreachable soon", {ExitReason::serverUnreachable("refused"), true, 1}, Next::idle, false},
        {"stop requested, unreachable late", {ExitReason::serverUnreachable("refused"), true, 600}, Next::idle, false},
    };
    for (const Case& c : cases) {
        const RunEndDecision decision = RunEndDecision::decide(c.end, restartImmediateAfter);
        EXPECT_EQ(nextName(decision.next), nextName(c.next)) << c.name;
        EXPECT_EQ(decision.updateAvailable, c.updateAvailable) << c.name;
    }
}

TEST(RunEndDecision, TheRestartThresholdIsTheSupervisors) {
    // One run of 10 seconds against three limits: 10 relaunches because the limit itself counts as
    // long enough, 10.5 backs off, and with 0 even the shortest run relaunches.
    const RunEnd end{ExitReason::serverUnreachable("refused"), false, 10};
    EXPECT_EQ(RunEndDecision::decide(end, 10).next, Next::relaunch);
    EXPECT_EQ(RunEndDecision::decide(end, 10.5).next, Next::backoff);
    EXPECT_EQ(RunEndDecision::decide(end, 0).next, Next::relaunch);
}

}  // namespace
}  // namespace qbr
