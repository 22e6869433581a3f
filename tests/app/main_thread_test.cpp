/*
 * Checks that tasks posted from another thread wait for the main event loop and run there in
 * order, that a main-thread check ends the process elsewhere, and that thread names are cut to
 * length.
 */
#include "main_thread.h"
#include "thread_name.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qbr {
namespace {

TEST(MainThread, PostedTasksRunOnTheMainThreadInOrder) {
    EXPECT_TRUE(isMainThread());
    std::vector<int> ran;
    std::atomic<bool> offMain{true};
    // Joining before the loop turns guarantees that both tasks are queued but not yet run.
    std::thread([&] {
        offMain = !isMainThread();
        postToMainThread([&] { ran.push_back(isMainThread() ? 1 : -1); });
        postToMainThread([&] { ran.push_back(isMainThread() ? 2 : -2); });
    }).join();
    EXPECT_TRUE(offMain);
    EXPECT_TRUE(ran.empty()) << "nothing runs before the event loop turns";
    EXPECT_TRUE(test::waitUntil([&] { return ran.size() == 2; }));
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(MainThreadDeathTest, AMainThreadOperationCalledElsewhereEndsTheProcess) {
    EXPECT_DEATH(std::thread([] { requireMainThread("DriverSupervisor::kick"); }).join(),
                 "DriverSupervisor::kick must be called on the main thread");
}

TEST(ThreadName, IsCutToFifteenBytes) {
    std::string shortName, longName;
    std::thread([&] {
        setCurrentThreadName("qbr-driver-7");
        shortName = currentThreadName();
        // This name has 17 bytes; the first 15 are qbr-driver-dryr. A separate thread keeps the
        // test runner's own name unchanged.
        setCurrentThreadName("qbr-driver-dryrun");
        longName = currentThreadName();
    }).join();
    EXPECT_EQ(shortName, "qbr-driver-7");
    EXPECT_EQ(longName, "qbr-driver-dryr");
}

}  // namespace
}  // namespace qbr
