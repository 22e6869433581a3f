/*
 * Checks that stopping a group of worker threads calls the stop function of work still running and
 * then waits for it to end. The blocked bodies wait on an event that their own stop function sets.
 */
#include "worker_threads.h"

#include "thread_name.h"

#include "base/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace qbr {
namespace {

TEST(WorkerThreads, StopAndJoinStopsOnlyUnfinishedWorkAndWaitsForIt) {
    Event release;
    Event firstDone;
    std::atomic<int> stops = 0;
    std::mutex lock;
    std::vector<std::string> names;
    WorkerThreads threads;
    threads.start(
        "quick-one-with-a-long-name",
        [&] {
            std::lock_guard<std::mutex> guard(lock);
            names.push_back(currentThreadName());
            firstDone.set();
        },
        [&] { ++stops; });
    ASSERT_TRUE(firstDone.wait(10));
    std::atomic<bool> slowEnded = false;
    threads.start(
        "slow",
        [&] {
            release.wait(30);
            slowEnded = true;
        },
        [&] {
            ++stops;
            release.set();
        });

    threads.stopAndJoin();
    EXPECT_TRUE(slowEnded);
    // The quick body signals before it has returned, so it may still count as unfinished and be
    // stopped too, making 2.
    EXPECT_LE(stops.load(), 2);
    EXPECT_GE(stops.load(), 1) << "the unfinished work was asked to stop";
    ASSERT_EQ(names.size(), 1u);
    // Linux keeps 15 characters of a thread name.
    EXPECT_EQ(names[0], "quick-one-with-");
}

TEST(WorkerThreads, TheDestructorStopsAndJoins) {
    Event release;
    std::atomic<bool> ended = false;
    {
        // Declared after the event and the flag it uses, inside a block whose end runs the
        // destructor.
        WorkerThreads threads;
        threads.start("held", [&] { ended = release.wait(30); }, [&] { release.set(); });
    }
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace qbr
