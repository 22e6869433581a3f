#include "base/event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <limits>
#include <thread>

namespace qbr {
namespace {

TEST(Event, ZeroAndNegativeTimeoutsAnswerAtOnce) {
    Event event;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.wait(0.0));
    EXPECT_FALSE(event.wait(-5.0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    event.set();
    EXPECT_TRUE(event.wait(0.0));
    EXPECT_TRUE(event.wait(-1.0));
}

TEST(Event, SetBeforeWaitAndClear) {
    ResettableEvent event;
    event.set();
    event.set();
    EXPECT_TRUE(event.isSet());
    EXPECT_TRUE(event.wait());
    event.clear();
    EXPECT_FALSE(event.isSet());
    EXPECT_FALSE(event.wait(0.05));
}

TEST(Event, SetFromAnotherThreadWakesEveryWaiter) {
    Event event;
    bool woke[3] = {};
    std::thread waiters[3];
    for (int i = 0; i < 3; ++i) waiters[i] = std::thread([&, i] { woke[i] = event.wait(30.0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = std::chrono::steady_clock::now();
    event.set();
    for (auto& t : waiters) t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    for (bool w : woke) EXPECT_TRUE(w);
}

TEST(Event, AWaiterMayDestroyTheEventAsSoonAsItWakes) {
    // The setter must be done with the event by the time a waiter can see it set; a sanitizer
    // build reports the use after free otherwise.
    for (int i = 0; i < 500; ++i) {
        auto event = std::make_unique<Event>();
        std::thread setter([raw = event.get()] { raw->set(); });
        EXPECT_TRUE(event->wait(30.0));
        event.reset();
        setter.join();
    }
}

// A timeout past the clock's range (a server's 1e20 seconds) waits, where a wrapped deadline
// would lie in the past and return at once.
TEST(Event, TimeoutsPastTheClocksRangeWaitForTheFlag) {
    for (double huge : {9.3e9, 1e20, std::numeric_limits<double>::infinity()}) {
        Event event;
        std::thread setter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            event.set();
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(event.wait(huge)) << huge;
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90)) << huge;
        setter.join();
    }
    Event never;
    EXPECT_FALSE(never.wait(std::numeric_limits<double>::quiet_NaN()));
}

}  // namespace
}  // namespace qbr
