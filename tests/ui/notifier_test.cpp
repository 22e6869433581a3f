// When the desktop is told of a state that needs the user: once as it begins, not while it lasts,
// never with the setting off; and a click on a notification opens the panel.
#include "model_on_fakes.h"
#include "notifier.h"
#include "pause_controller.h"
#include "recording_notifications.h"
#include "status_text.h"

#include <gtest/gtest.h>

namespace qbr {
namespace {

using test::ModelOnFakes;
using test::RecordingNotifications;

class NotifierTest : public testing::Test {
protected:
    Notifier& notifier() {
        if (!notifier_) notifier_ = std::make_unique<Notifier>(fakes_.model(), sent_, [this] { ++panelsOpened_; });
        return *notifier_;
    }
    // Starts the driver and has its run end with `reason`.
    void runEndsWith(const ExitReason& reason) {
        auto run = fakes_.connect();
        ASSERT_TRUE(run);
        run->finish(reason);
        ASSERT_TRUE(fakes_.waitForState(ModelOnFakes::Kind::stopped));
        ModelOnFakes::settle();
    }

    ModelOnFakes fakes_;
    RecordingNotifications sent_;
    std::unique_ptr<Notifier> notifier_;
    int panelsOpened_ = 0;
};

TEST_F(NotifierTest, EachStoppedStateIsToldOnceAsItBeginsAndAgainOnlyWhenItBeginsAgain) {
    const ExitReason reasons[] = {
        ExitReason::tokenRevoked("token rejected: HTTP 401"),
        ExitReason::llmKeyRejected("401 from the provider"),
        ExitReason::outOfDate("protocol 9 required"),
    };
    for (const ExitReason& reason : reasons) {
        const std::string name = std::to_string(reason.code());
        fakes_.configure();
        notifier();
        runEndsWith(reason);
        const StatusText text = StatusText::describe(reason, fakes_.model().keyLast4());
        ASSERT_EQ(sent_.shown, QStringList{text.title + ": " + text.detail}) << name;

        // Other changes while the driver stays stopped tell nothing more.
        fakes_.settings->setLaunchAtLogin(true);
        fakes_.model().refreshSecrets();
        ModelOnFakes::settle();
        EXPECT_EQ(sent_.shown.size(), 1) << name;

        // Started again and stopped for the same reason: a new state change, a new notification.
        runEndsWith(reason);
        EXPECT_EQ(sent_.shown.size(), 2) << name;

        // The next case on a new model and notifier.
        notifier_.reset();
        sent_.shown.clear();
        fakes_.resetModel();
    }
}

TEST_F(NotifierTest, AStopThatNeedsNoUserIsNotTold) {
    fakes_.configure();
    notifier();
    runEndsWith(ExitReason::noExecutor("not found"));
    runEndsWith(ExitReason::badConfig("no server"));
    EXPECT_TRUE(sent_.shown.isEmpty()) << sent_.shown.join(" | ").toStdString();
}

TEST_F(NotifierTest, AKeepAwakeTheDesktopRefusesIsToldOnce) {
    fakes_.assertion->refuse = true;
    fakes_.configure();
    notifier();
    ASSERT_TRUE(fakes_.connect());
    ModelOnFakes::settle();
    ASSERT_EQ(sent_.shown.size(), 1);
    EXPECT_TRUE(sent_.shown[0].startsWith("This computer may sleep: ")) << sent_.shown[0].toStdString();
    fakes_.settings->setKeepAwakeMode(KeepAwakeMode::always);
    ModelOnFakes::settle();
    EXPECT_EQ(sent_.shown.size(), 1);
}

TEST_F(NotifierTest, WithTheSettingOffNothingIsToldNotEvenOnceItIsOnAgain) {
    fakes_.settings->setNotifications(false);
    fakes_.configure();
    notifier();
    runEndsWith(ExitReason::tokenRevoked("token rejected"));
    notifier().pauseEnded();
    EXPECT_TRUE(sent_.shown.isEmpty()) << sent_.shown.join(" | ").toStdString();

    // Turned on while the token stays revoked: that state did not change.
    fakes_.settings->setNotifications(true);
    ModelOnFakes::settle();
    EXPECT_TRUE(sent_.shown.isEmpty()) << sent_.shown.join(" | ").toStdString();
    notifier().pauseEnded();
    EXPECT_EQ(sent_.shown, QStringList{"Pause ended: The driver takes jobs again."});
}

TEST_F(NotifierTest, ATimedPauseThatRunsOutIsToldOnceAndAResumeIsNot) {
    fakes_.configure();
    notifier();
    fakes_.model().pause().pauseFor(3600);
    fakes_.model().pause().resume();
    ModelOnFakes::settle();
    EXPECT_TRUE(sent_.shown.isEmpty()) << sent_.shown.join(" | ").toStdString();

    fakes_.model().pause().pauseFor(3600);
    fakes_.clock->jump(3601);
    fakes_.model().pause().recheck();
    ModelOnFakes::settle();
    EXPECT_EQ(sent_.shown, QStringList{"Pause ended: The driver takes jobs again."});
}

TEST_F(NotifierTest, AStateTheApplicationStartsInIsNotToldAndAClickOpensThePanel) {
    fakes_.configure();
    runEndsWith(ExitReason::tokenRevoked("token rejected"));
    notifier();
    fakes_.settings->setLaunchAtLogin(true);
    ModelOnFakes::settle();
    EXPECT_TRUE(sent_.shown.isEmpty());

    notifier().pauseEnded();
    ASSERT_EQ(sent_.shown.size(), 1);
    EXPECT_EQ(panelsOpened_, 0);
    sent_.click();
    EXPECT_EQ(panelsOpened_, 1);
}

}  // namespace
}  // namespace qbr
