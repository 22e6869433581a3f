/*
 * Checks the timer contract of two clocks: after() schedules a block and returns a token whose
 * cancel() stops it. The manual clock moves only when a test calls advance(), so order and due
 * times are compared exactly, without waiting. The system clock needs the main loop to turn, so
 * its tests poll with test::waitUntil until a block has changed a captured variable.
 */
#include "clock_token.h"
#include "manual_clock.h"
#include "system_clock.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qbr {
namespace {

const Date start = std::chrono::system_clock::from_time_t(1'800'000'000);

TEST(ClockToken, CancellingTwiceRunsTheCancelActionOnce) {
    int calls = 0;
    ClockToken token([&calls] { ++calls; });
    EXPECT_FALSE(token.isCancelled());
    token.cancel();
    token.cancel();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_EQ(calls, 1);
}

TEST(ManualClock, RunsDueBlocksInTimeOrderAndMovesTimeToEachDueDate) {
    ManualClock clock(start);
    std::vector<std::string> ran;
    clock.after(5, [&] { ran.push_back("5s at " + std::to_string(secondsBetween(start, clock.now()))); });
    clock.after(1, [&] { ran.push_back("1s"); });
    clock.after(5, [&] { ran.push_back("5s again"); });
    clock.after(9, [&] { ran.push_back("9s"); });

    // Stops just short of the first due time, then lands on 5 (0.999 + 4.001), so blocks due
    // exactly at the end of a step must run. Equal due times keep scheduling order.
    clock.advance(0.999);
    EXPECT_TRUE(ran.empty());
    clock.advance(4.001);
    EXPECT_EQ(ran, (std::vector<std::string>{"1s", "5s at 5.000000", "5s again"}));
    EXPECT_DOUBLE_EQ(secondsBetween(start, clock.now()), 5.0);
    EXPECT_EQ(clock.pendingCount(), 1u);
}

TEST(ManualClock, BlocksScheduledWhileAdvancingRunWhenTheyFallDueInTheStep) {
    ManualClock clock(start);
    std::vector<double> ran;
    clock.after(10, [&] {
        ran.push_back(secondsBetween(start, clock.now()));
        clock.after(5, [&] { ran.push_back(secondsBetween(start, clock.now())); });   // due at 15
        clock.after(50, [&] { ran.push_back(secondsBetween(start, clock.now())); });  // beyond the step
    });
    // Inner delays count from the outer block's due time, not from the end of the step: 10 + 5 =
    // 15 runs, while 10 + 50 = 60 stays pending.
    clock.advance(20);
    EXPECT_EQ(ran, (std::vector<double>{10, 15}));
    EXPECT_DOUBLE_EQ(secondsBetween(start, clock.now()), 20.0);
    EXPECT_EQ(clock.pendingCount(), 1u);
}

TEST(ManualClock, CancellingOneTimerLeavesTheOthersInOrder) {
    ManualClock clock(start);
    std::vector<int> ran;
    auto first = clock.after(3, [&] { ran.push_back(1); });
    auto second = clock.after(3, [&] { ran.push_back(2); });
    auto third = clock.after(3, [&] { ran.push_back(3); });
    // All three share one due time, so cancelling must pick out its own timer, and the repeat must
    // not remove a neighbour.
    second->cancel();
    second->cancel();
    EXPECT_EQ(clock.pendingCount(), 2u);
    clock.advance(3);
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST(ManualClock, ATokenOutlivingItsClockCancelsNothing) {
    std::shared_ptr<ClockToken> token;
    {
        ManualClock clock(start);
        token = clock.after(1, [] {});
    }
    // The clock is already destroyed here, yet the token must still record the cancellation.
    token->cancel();
    EXPECT_TRUE(token->isCancelled());
}

TEST(ManualClock, ATokenDroppedWithoutCancelKeepsItsTimer) {
    ManualClock clock(start);
    bool ran = false;
    // The returned token is discarded at once, so the pending block cannot depend on its lifetime.
    clock.after(1, [&] { ran = true; });
    clock.advance(1);
    EXPECT_TRUE(ran);
}

TEST(SystemClock, AfterZeroRunsOnALaterTurnOfTheMainLoop) {
    SystemClock clock;
    bool ran = false;
    clock.after(0, [&] { ran = true; });
    EXPECT_FALSE(ran) << "never inside after() itself";
    EXPECT_TRUE(test::waitUntil([&] { return ran; }));
}

TEST(SystemClock, ACancelledTimerNeverRuns) {
    SystemClock clock;
    bool cancelledRan = false;
    bool laterRan = false;
    auto token = clock.after(0.01, [&] { cancelledRan = true; });
    clock.after(0.05, [&] { laterRan = true; });
    token->cancel();
    // The cancelled timer was due first, so once the later one has run, it has had its chance to
    // fire.
    EXPECT_TRUE(test::waitUntil([&] { return laterRan; }));
    EXPECT_FALSE(cancelledRan);
}

TEST(SystemClock, CancellingAfterTheBlockRanIsHarmless) {
    SystemClock clock;
    int runs = 0;
    auto token = clock.after(0, [&] { ++runs; });
    ASSERT_TRUE(test::waitUntil([&] { return runs == 1; }));
    token->cancel();
    // Gives a stray second run a chance to show up before counting.
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);
    const double skew = secondsBetween(std::chrono::system_clock::now(), clock.now());
    EXPECT_LT(std::abs(skew), 1.0);
}

}  // namespace
}  // namespace qbr
