/*
 * Sends real signals to the test process with kill and checks which callback of StopSignals
 * answers. The signals are blocked first and the object is built after that. Its callbacks run on
 * another thread and report through Events, which a test waits on before it reads the values they
 * stored. The first stop goes to one callback, a later one to a second, and SIGQUIT to an optional
 * third that does not count as a stop.
 */
#include "stop_signals.h"

#include "base/event.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace qbr {
namespace {

TEST(StopSignals, FirstSignalStopsAndLaterOnesForce) {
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
        // By default SIGTERM ends the process, so a signal that StopSignals did not take would end
        // the whole test run.
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        ASSERT_TRUE(stopped.wait(10.0));
        EXPECT_EQ(stopSignal, SIGTERM);
        EXPECT_NE(stopThread.load(), std::this_thread::get_id());
        EXPECT_TRUE(signals.received());
        EXPECT_FALSE(forced.isSet());

        ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
        ASSERT_TRUE(forced.wait(10.0));
    }
    // Read after the scope has destroyed signals, so a further call made up to that point would be
    // counted.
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

TEST(StopSignals, AQuitDrainsOnceAndAStopAfterItIsTheFirstStop) {
    StopSignals::block();
    Event drained, stopped;
    std::atomic<int> drains{0}, forces{0};
    {
        StopSignals signals([&](int) { stopped.set(); }, [&](int) { ++forces; },
                            [&] {
                                ++drains;
                                drained.set();
                            });
        ASSERT_EQ(::kill(::getpid(), SIGQUIT), 0);
        ASSERT_TRUE(drained.wait(10.0));
        EXPECT_FALSE(signals.received());
        // Sent after the first quit was handled, so the two cannot merge into one pending signal.
        ASSERT_EQ(::kill(::getpid(), SIGQUIT), 0);
        // The stop that follows is the first stop, not a forced one, whatever the second quit did.
        ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
        ASSERT_TRUE(stopped.wait(10.0));
        EXPECT_TRUE(signals.received());
    }
    EXPECT_EQ(drains, 1);
    EXPECT_EQ(forces, 0);
}

TEST(StopSignals, EndsItsThreadWhenNoSignalCame) {
    StopSignals::block();
    bool called = false;
    {
        // Nothing is sent, so a destructor that waited for a signal would hang here.
        StopSignals signals([&](int) { called = true; }, [&](int) { called = true; });
    }
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace qbr
