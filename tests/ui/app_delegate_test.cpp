/*
 * Takes AppDelegate through launch, notifications and quitting, on a model built from fakes. The
 * fixture's options() connects the delegate to the test: the exit callback notes the status
 * instead of ending the process, and notifications go to a recorder. A quit with a running driver
 * stops that driver first and reports the exit later, so those tests run the event loop before
 * they look. Real time passes in pump(), while the stop limit is measured on the fake clock, which
 * a test advances by hand.
 */
#include "app_delegate.h"

#include "menu_bar_controller.h"
#include "memory_secret_store.h"
#include "model_on_fakes.h"
#include "recording_notifications.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <csignal>

namespace qbr {
namespace {

using test::ModelOnFakes;

class AppDelegateTest : public testing::Test {
protected:
    // The callbacks write into the fixture, so a delegate made from these options must not outlive
    // it. The tests keep theirs as locals, which end before the fixture does.
    AppDelegate::Options options(QStringList arguments = {}) {
        AppDelegate::Options o;
        o.arguments = std::move(arguments);
        // One temporary folder for each fixture: delegates within a test compete for the same
        // lock, but not with other tests or an installed copy.
        o.lockDirectory = lockDir_.path();
        o.makeModel = [this] { return fakes_.takeModel(); };
        o.exit = [this](int status) { exits_.push_back(status); };
        // Signal handling and the session bus reach beyond the test, so they are off unless a test
        // turns them on.
        o.handleSignals = false;
        o.serveOnSessionBus = false;
        o.showRunningCopy = [this] {
            ++shownRunningCopy_;
            return true;
        };
        o.makeNotifications = [this] {
            auto sender = std::make_unique<test::RecordingNotifications>();
            // Ownership goes to the delegate; this pointer is borrowed and is good only as long as
            // the sender lives.
            notifications_ = sender.get();
            return sender;
        };
        return o;
    }

    // A configured application launched: auto-start starts the driver; its first run.
    std::shared_ptr<test::FakeRun> launchConfigured(AppDelegate& delegate) {
        fakes_.configure();
        // ASSERT_ macros need a function returning void, so a refused launch comes back as null
        // and the caller asserts on it.
        if (!delegate.applicationDidFinishLaunching()) return nullptr;
        return fakes_.run(0);
    }

    QTemporaryDir lockDir_;
    ModelOnFakes fakes_;
    std::vector<int> exits_;
    int shownRunningCopy_ = 0;
    test::RecordingNotifications* notifications_ = nullptr;
};

TEST_F(AppDelegateTest, AnUnconfiguredStartOpensThePanelByItself) {
    AppDelegate delegate(options());
    // Started before the launch, so the time measured covers the whole delay before the panel
    // opens. The launch itself must leave the panel closed.
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(delegate.applicationDidFinishLaunching());
    ASSERT_NE(delegate.menuBar(), nullptr);
    EXPECT_FALSE(delegate.menuBar()->isPopoverShown());
    ASSERT_TRUE(ModelOnFakes::pump([&] { return delegate.menuBar()->isPopoverShown(); }, 5));
    EXPECT_GE(timer.elapsed(), 390);
}

TEST_F(AppDelegateTest, ASecondCopyEndsWithoutBuildingAnything) {
    AppDelegate first(options());
    ASSERT_TRUE(first.applicationDidFinishLaunching());
    // Same lock folder as the first delegate, which stays alive for the whole test and so keeps
    // its lock.
    AppDelegate::Options second = options();
    bool built = false;
    second.makeModel = [&] {
        built = true;
        return std::unique_ptr<AppModel>();
    };
    AppDelegate copy(std::move(second));
    EXPECT_FALSE(copy.applicationDidFinishLaunching());
    EXPECT_FALSE(built);
    EXPECT_EQ(copy.menuBar(), nullptr);
    EXPECT_EQ(exits_, std::vector<int>{0});
    EXPECT_EQ(shownRunningCopy_, 1) << "the second copy asked the running one to show itself";
}

TEST_F(AppDelegateTest, ARevokedTokenIsToldAndAClickOnTheNotificationOpensThePanel) {
    AppDelegate delegate(options());
    auto run = launchConfigured(delegate);
    ASSERT_TRUE(run);
    run->finish(ExitReason::tokenRevoked("token rejected"));
    ASSERT_TRUE(fakes_.waitForState(ModelOnFakes::Kind::stopped));
    ModelOnFakes::settle();
    ASSERT_NE(notifications_, nullptr);
    ASSERT_EQ(notifications_->shown.size(), 1);
    EXPECT_TRUE(notifications_->shown[0].startsWith("Disconnected: ")) << notifications_->shown[0].toStdString();
    // The notification alone leaves the panel closed; the click is what opens it.
    EXPECT_FALSE(delegate.menuBar()->isPopoverShown());
    notifications_->click();
    EXPECT_TRUE(delegate.menuBar()->isPopoverShown());
}

// Nothing was configured, so there is no driver to wait for, and the exit is reported within the
// call, with no event loop turn in between.
TEST_F(AppDelegateTest, QuittingWhileIdleEndsAtOnce) {
    AppDelegate delegate(options());
    ASSERT_TRUE(delegate.applicationDidFinishLaunching());
    delegate.requestTerminate();
    EXPECT_EQ(exits_, std::vector<int>{0});
}

// A keyring service that owns its name and never answers: the panel still opens, and Quit ends at
// once, the model going away without waiting for the keyring.
TEST_F(AppDelegateTest, ThePanelOpensAndQuitEndsAtOnceWhileTheKeyringHangs) {
    auto keyring = std::make_shared<MemorySecretStore>();
    fakes_.secrets = keyring;
    fakes_.configure();
    // Turned on after configure(), so the one hanging call awaited below comes from the launch.
    keyring->setHanging(true);
    {
        // The inner block ends the delegate, and the model with it, before the hanging calls are
        // counted again.
        AppDelegate delegate(options());
        ASSERT_TRUE(delegate.applicationDidFinishLaunching());
        // Without this wait the panel might open before the keyring call has begun, and the test
        // would show nothing about a hang.
        ASSERT_TRUE(ModelOnFakes::pump([&] { return keyring->hangingCalls() == 1; }));
        delegate.menuBar()->showPopover();
        ModelOnFakes::settle();
        EXPECT_TRUE(delegate.menuBar()->isPopoverShown());
        EXPECT_TRUE(fakes_.model().keyringReading());
        delegate.requestTerminate();
        EXPECT_EQ(exits_, std::vector<int>{0});
    }
    EXPECT_EQ(keyring->hangingCalls(), 0) << "the hung call was cancelled as the model went";
    keyring->setHanging(false);
}

TEST_F(AppDelegateTest, QuittingWhileRunningStopsTheDriverFirstAndReleasesTheAssertion) {
    fakes_.configure();
    AppDelegate delegate(options());
    ASSERT_TRUE(delegate.applicationDidFinishLaunching());  // configured with auto-start: the driver starts
    auto run = fakes_.run(0);
    ASSERT_TRUE(run);
    if (auto observer = run->observer()) observer->driverConnected("alice", 7, "1");
    // The assertion must be seen held first, otherwise finding it released at the end would prove
    // nothing.
    ASSERT_TRUE(ModelOnFakes::pump([&] { return fakes_.assertion->held; }));

    delegate.requestTerminate();
    // Checked before the event loop runs again: the stop has been asked for, but its end has not
    // been reported yet.
    EXPECT_TRUE(exits_.empty()) << "waits for the engine";
    EXPECT_EQ(run->stopCalls(), 1);
    delegate.requestTerminate();
    EXPECT_EQ(run->stopCalls(), 1) << "a second request changes nothing";
    ASSERT_TRUE(ModelOnFakes::pump([&] { return !exits_.empty(); }));
    EXPECT_EQ(exits_, std::vector<int>{0});
    EXPECT_FALSE(fakes_.assertion->held);
}

TEST_F(AppDelegateTest, SigtermFromTheSessionQuitsLikeTheQuitButton) {
    fakes_.configure();
    AppDelegate::Options o = options();
    // Without the delegate's handling, the raise below would end the test program itself.
    o.handleSignals = true;
    AppDelegate delegate(std::move(o));
    ASSERT_TRUE(delegate.applicationDidFinishLaunching());
    auto run = fakes_.run(0);
    ASSERT_TRUE(run);
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(ModelOnFakes::pump([&] { return !exits_.empty(); }));
    EXPECT_EQ(run->stopCalls(), 1) << "the driver was stopped first";
    EXPECT_EQ(exits_, std::vector<int>{0});
}

// The run ignores the stop, so only the limit can end the quit. At 74.9 seconds on the fake clock
// there is no exit yet; 0.2 more makes 75.1, and the exit comes.
TEST_F(AppDelegateTest, AStuckEngineHoldsTheQuitNoLongerThanTheStopLimit) {
    AppDelegate delegate(options());
    auto run = launchConfigured(delegate);
    ASSERT_TRUE(run);
    run->setEndsOnStop(false);
    delegate.requestTerminate();
    fakes_.clock->advance(74.9);
    ModelOnFakes::settle();
    EXPECT_TRUE(exits_.empty());
    fakes_.clock->advance(0.2);
    ModelOnFakes::settle();
    EXPECT_EQ(exits_, std::vector<int>{0});
}

TEST_F(AppDelegateTest, TheImportArgumentRunsOnlyWhenNotConfigured) {
    fakes_.configure();
    // There is something to import, so being configured is what holds the import back.
    fakes_.installLegacy("QBR_DRIVER_TOKEN=qbr_legacy_tokn\n");
    AppDelegate delegate(options({"qbr-driver-app", "-QBRImportLegacy"}));
    ASSERT_TRUE(delegate.applicationDidFinishLaunching());
    QElapsedTimer timer;
    timer.start();
    // Used as a pause: the event loop runs until more than 700 ms have passed, beyond the half
    // second after which an import would start.
    ModelOnFakes::pump([&] { return timer.elapsed() > 700; });
    EXPECT_TRUE(fakes_.factory->checks->configs().empty()) << "no import check ran";
    EXPECT_FALSE(delegate.menuBar()->isPopoverShown()) << "a configured app opens no panel";
}

TEST_F(AppDelegateTest, TheImportArgumentImportsATerminalDriverHalfASecondAfterStart) {
    fakes_.installLegacy(("QBR_SERVER_URL=" + fakes_.server + "\nQBR_DRIVER_TOKEN=qbr_legacy_tokn\n").toUtf8());
    // Unlike the lists given to AppCommandLine::parse, these arguments begin with the program
    // name.
    AppDelegate delegate(options({"qbr-driver-app", "-QBRImportLegacy"}));
    ASSERT_TRUE(delegate.applicationDidFinishLaunching());
    // Straight after the launch no check may have begun; the wait below then sees it arrive with
    // the token from the installed file.
    EXPECT_TRUE(fakes_.factory->checks->configs().empty());
    ASSERT_TRUE(ModelOnFakes::pump([&] { return !fakes_.factory->checks->configs().empty(); }, 5));
    EXPECT_EQ(fakes_.factory->checks->configs()[0].token, "qbr_legacy_tokn");
}

}  // namespace
}  // namespace qbr
