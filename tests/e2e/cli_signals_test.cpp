/*
 * Runs StopSignals and ChildGroups against real signals and real forked children, inside the test
 * process itself. The signal tests call block() first, then construct a StopSignals with two
 * callbacks, send a signal to their own pid and wait on an Event that a callback sets. The group
 * test forks one child that leads a process group and one that stays in the test's group, then
 * uses waitpid to tell which of them died.
 */
#include "child_groups.h"
#include "stop_signals.h"

#include "base/event.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace qbr {
namespace {

TEST(StopSignals, FirstSignalStopsAndLaterOnesForce) {
    // Comes before the kill() calls below: a SIGTERM left unblocked with its default action would
    // end the whole test binary.
    StopSignals::block();
    Event stopped, forced;
    std::atomic<int> stopSignal{0}, forceCount{0};
    std::atomic<std::thread::id> stopThread;
    {
        StopSignals signals(
            [&](int signal) {
                stopSignal = signal;
                stopThread = std::this_thread::get_id();
                stopped.set();
            },
            [&](int) {
                ++forceCount;
                forced.set();
            });
        EXPECT_FALSE(signals.received());
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        ASSERT_TRUE(stopped.wait(10.0));
        EXPECT_EQ(stopSignal, SIGTERM);
        EXPECT_NE(stopThread.load(), std::this_thread::get_id());
        EXPECT_TRUE(signals.received());
        // The first signal must reach only the first callback; the SIGINT below is what triggers
        // the second.
        EXPECT_FALSE(forced.isSet());

        ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
        ASSERT_TRUE(forced.wait(10.0));
    }
    EXPECT_EQ(forceCount, 1);
}

TEST(StopSignals, AHangupStopsLikeAnInterrupt) {
    StopSignals::block();
    Event stopped;
    std::atomic<int> stopSignal{0};
    StopSignals signals(
        [&](int signal) {
            stopSignal = signal;
            stopped.set();
        },
        [](int) {});
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    ASSERT_TRUE(stopped.wait(10.0));
    EXPECT_EQ(stopSignal, SIGHUP);
}

TEST(StopSignals, EndsItsThreadWhenNoSignalCame) {
    StopSignals::block();
    bool called = false;
    {
        StopSignals signals([&](int) { called = true; }, [&](int) { called = true; });
    }
    EXPECT_FALSE(called);
}

// A child that leads its own process group and would outlive the test unless it is killed.
pid_t startGroupLeader() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // either side may win the race; both ask for the same
    return pid;
}

TEST(ChildGroups, FindsAndKillsTheGroupsOurChildrenLead) {
    const pid_t leader = startGroupLeader();
    ASSERT_GT(leader, 0);
    const pid_t member = ::fork();  // a child in our own group: not a leader of its own
    if (member == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto found = ChildGroups::leaders();
    EXPECT_NE(std::find(found.begin(), found.end(), leader), found.end());
    // The member is our child as well, so being a child is not enough to be listed.
    EXPECT_EQ(std::find(found.begin(), found.end(), member), found.end());

    ChildGroups::signalAll(SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(leader, &status, 0), leader);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // With WNOHANG, waitpid returns 0 for a child that is still running, and its pid if it had
    // died.
    EXPECT_EQ(::waitpid(member, &status, WNOHANG), 0) << "a child in our own group was killed";
    ::kill(member, SIGKILL);
    ::waitpid(member, &status, 0);
}

}  // namespace
}  // namespace qbr
