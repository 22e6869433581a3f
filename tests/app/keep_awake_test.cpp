/*
 * Drives KeepAwakeController with a recording PowerAssertion and a hand-moved clock, so the 10 s
 * release delay is tested without waiting. update() is told whether the driver runs and whether a
 * job runs, and the controller turns that and its mode into hold() and release() calls on the
 * shared assertion. Expectations then look at the recorded reasons, the release count, the log and
 * the timers still pending in the clock.
 */
#include "keep_awake_controller.h"
#include "manual_clock.h"
#include "power_assertion.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace qbr {
namespace {

// Records what the controller asks of the system; `refuse` makes holds fail like a refusing system.
class RecordingAssertion final : public PowerAssertion {
public:
    bool isHeld() const override { return held; }
    // Attempts are recorded even when refused, so holds counts requests made while nothing was
    // held, not successes; a hold while held leaves no trace.
    void hold(const QString& reason) override {
        if (held) return;
        holds.push_back(reason);
        if (!refuse) held = true;
    }
    // Counts only real transitions, so a repeated release does not raise the count.
    void release() override {
        if (!held) return;
        ++releases;
        held = false;
    }

    bool held = false;
    bool refuse = false;
    std::vector<QString> holds;
    int releases = 0;
};

// Assertion and clock are shared with the controller, so a test can still inspect and advance them
// after the controller is destroyed.
struct KeepAwakeFixture : testing::Test {
    std::shared_ptr<RecordingAssertion> assertion = std::make_shared<RecordingAssertion>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<KeepAwakeController> make(KeepAwakeMode mode) {
        return std::make_unique<KeepAwakeController>(mode, assertion, clock, 10.0);
    }
};

TEST_F(KeepAwakeFixture, AlwaysHoldsWhileTheDriverRunsAndReleasesAtOnce) {
    auto controller = make(KeepAwakeMode::always);
    controller->update(true, false);
    EXPECT_EQ(assertion->holds, std::vector<QString>{"QBR Driver is running"});
    // Jobs starting and ending make no difference in this mode: the one hold stands, and stopping
    // the driver releases it without a timer.
    controller->update(true, true);
    controller->update(true, false);
    EXPECT_EQ(assertion->holds.size(), 1u);
    controller->update(false, false);
    EXPECT_FALSE(assertion->held);
    EXPECT_EQ(assertion->releases, 1);
    EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST_F(KeepAwakeFixture, WhileJobRunsKeepsOneAssertionThroughABurstAndReleasesAfterTheDelay) {
    auto controller = make(KeepAwakeMode::whileJobRuns);
    controller->update(true, false);
    EXPECT_TRUE(assertion->holds.empty());

    controller->update(true, true);
    EXPECT_EQ(assertion->holds, std::vector<QString>{"QBR Driver is running a job"});
    controller->update(true, false);  // the job ended
    clock->advance(4);
    controller->update(true, true);   // the next one 4 s later
    EXPECT_EQ(assertion->holds.size(), 1u);
    EXPECT_EQ(clock->pendingCount(), 0u);

    controller->update(true, false);
    // Counted from the second job's end, 9.9 s is still inside the 10 s delay and 10.1 s is past
    // it. The first job's timer, had it survived, would have fired after 6 s.
    clock->advance(9.9);
    EXPECT_TRUE(assertion->held);  // the delay starts afresh after the second job
    clock->advance(0.2);
    EXPECT_FALSE(assertion->held);
    EXPECT_EQ(assertion->releases, 1);
}

TEST_F(KeepAwakeFixture, TheDriverStoppingReleasesAtOnceAndTheTimerNeverReleasesAgain) {
    auto controller = make(KeepAwakeMode::whileJobRuns);
    controller->update(true, true);
    controller->update(true, false);
    clock->advance(3);
    controller->update(false, false);
    EXPECT_FALSE(assertion->held);
    EXPECT_EQ(assertion->releases, 1);
    // The driver comes back and works again before the old timer's time: nothing stale fires.
    controller->update(true, true);
    // The old timer was due 10 s after the job's end; this moves the clock to 23 s, well past it,
    // while a job is running.
    clock->advance(20);
    EXPECT_TRUE(assertion->held);
    EXPECT_EQ(assertion->releases, 1);
}

TEST_F(KeepAwakeFixture, ModeChangesLogOnlyRealChangesAndKeepAWantedAssertion) {
    test::LogCapture log;
    auto controller = make(KeepAwakeMode::always);
    controller->setMode(KeepAwakeMode::always);
    EXPECT_TRUE(log.messages("keepAwake").empty());

    controller->update(true, true);
    controller->setMode(KeepAwakeMode::whileJobRuns);
    EXPECT_EQ(log.messages("keepAwake"), std::vector<QString>{"[KeepAwake] mode → whileJobRuns"});
    EXPECT_EQ(assertion->holds, std::vector<QString>{"QBR Driver is running"});  // kept, with its first reason
    EXPECT_TRUE(assertion->held);

    // In whileJobRuns mode the job's end starts a delayed release, which the switch back has to
    // cancel.
    controller->update(true, false);
    controller->setMode(KeepAwakeMode::always);  // wanted again: the pending release goes away
    EXPECT_EQ(clock->pendingCount(), 0u);
    EXPECT_TRUE(assertion->held);
}

TEST_F(KeepAwakeFixture, ARefusedAssertionIsReportedAndTriedAgainAtTheNextWantingUpdate) {
    auto controller = make(KeepAwakeMode::always);
    int notices = 0;
    QObject::connect(controller.get(), &KeepAwakeController::refusedChanged, [&notices] { ++notices; });
    assertion->refuse = true;
    controller->update(true, false);
    EXPECT_FALSE(assertion->held);
    EXPECT_TRUE(controller->refused());
    controller->update(true, true);
    EXPECT_EQ(notices, 1) << "a refusal that lasts is reported once";
    assertion->refuse = false;
    controller->update(true, false);
    EXPECT_TRUE(assertion->held);
    EXPECT_FALSE(controller->refused());
    // Two refused attempts and the one that succeeded.
    EXPECT_EQ(assertion->holds.size(), 3u);

    // A refusal stops mattering once the assertion is no longer wanted.
    controller->update(false, false);
    assertion->refuse = true;
    controller->update(true, false);
    EXPECT_TRUE(controller->refused());
    controller->update(false, false);
    EXPECT_FALSE(controller->refused());
}

TEST_F(KeepAwakeFixture, TerminateReleasesWithoutEvaluatingAndCancelsTheTimer) {
    auto controller = make(KeepAwakeMode::whileJobRuns);
    controller->update(true, true);
    controller->update(true, false);
    EXPECT_EQ(clock->pendingCount(), 1u);
    controller->terminate();
    EXPECT_FALSE(assertion->held);
    EXPECT_EQ(clock->pendingCount(), 0u);
    // The second call finds nothing held and no timer, so the release count stays at 1.
    controller->terminate();
    EXPECT_EQ(assertion->releases, 1);
}

TEST_F(KeepAwakeFixture, ATimerOutlivingItsControllerDoesNothing) {
    auto controller = make(KeepAwakeMode::whileJobRuns);
    controller->update(true, true);
    controller->update(true, false);
    controller.reset();
    // The release set up by the last update was due at 10 s, when the controller is already gone.
    // Zero releases shows that neither its destruction nor the clock's advance released the
    // assertion.
    clock->advance(30);
    EXPECT_EQ(assertion->releases, 0);
}

}  // namespace
}  // namespace qbr
