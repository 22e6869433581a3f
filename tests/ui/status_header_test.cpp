/*
 * Checks the wording of the status header in two layers. The StatusHeaderText tests feed tables of
 * driver states and facts into plain functions and compare the strings. The StatusHeaderTest tests
 * build a real StatusHeader over ModelOnFakes, push it along with fake runs, a hand-moved clock
 * and button clicks, and read its child widgets back by object name. Changes reach the widgets
 * through the model, so a test settles or pumps the event loop between causing a change and
 * reading the result.
 */
#include "app_info.h"
#include "model_on_fakes.h"
#include "popover_view.h"
#include "status_header.h"
#include "status_header_text.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QDateTime>
#include <QLabel>
#include <QPushButton>

namespace qbr {
namespace {

using State = DriverSupervisor::State;
using test::ModelOnFakes;

// The moment the fakes' clock starts from, so the table tests and the widget tests count from the
// same zero.
const Date t0 = ModelOnFakes::start();

// The user's name appears for online and busy alone; the backoff, not-set-up and connecting rows
// pass "alice" to show that it is left out there. Without a name the online headline is
// capitalised, because it then stands alone. The key's last characters matter to the rejected-key
// stop.
TEST(StatusHeaderText, HeadlineByStateAndConnection) {
    struct Case {
        const char* name;
        State state;
        Connection connection;
        std::optional<QString> username;
        std::optional<QString> keyLast4;
        const char* headline;
    } cases[] = {
        {"backoff", State::backoff(t0, "refused"), Connection::offline, "alice", std::nullopt, "Server unreachable"},
        {"stopped shows the status title", State::stopped(ExitReason::tokenRevoked("gone")), Connection::stopped,
         std::nullopt, std::nullopt, "Disconnected"},
        {"rejected key with the stored key", State::stopped(ExitReason::llmKeyRejected("401")), Connection::stopped,
         std::nullopt, QStringLiteral("····wxyz"), "DeepSeek rejected the key ····wxyz"},
        {"online with a user", State::running(), Connection::online, "alice", std::nullopt, "online · alice"},
        {"busy with a user", State::running(), Connection::busy, "alice", std::nullopt, "online · busy · alice"},
        {"online without a user", State::running(), Connection::online, std::nullopt, std::nullopt, "Online"},
        {"not set up", State::idle(), Connection::notSetUp, "alice", std::nullopt, "Not set up"},
        {"connecting ignores the user", State::starting(), Connection::connecting, "alice", std::nullopt, "Connecting"},
        {"offline", State::idle(), Connection::offline, std::nullopt, std::nullopt, "Offline"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StatusHeaderText::headline(c.state, c.connection, c.username, c.keyLast4), QString::fromUtf8(c.headline))
            << c.name;
    }
}

// The countdown is the backoff's due moment minus the tick handed in, rounded to whole seconds and
// held at zero: 27.4 gives 27, 27.5 gives 28, and a tick four seconds past the moment gives 0, not
// -4. An empty reason drops the dash as well, leaving just "retrying in 28 s".
TEST(StatusHeaderText, DetailByState) {
    StatusHeaderText::DetailFacts configured;
    configured.isConfigured = true;
    configured.serverURL = "https://qbr.example.invalid";
    // Each set of facts is a copy of an earlier one, so a change to `configured` or `busy` also
    // reaches the rows built on its copies. `retrying` keeps the two lanes and the count of 12,
    // which shows that the retry notice is added as a second line and does not replace the first.
    StatusHeaderText::DetailFacts busy = configured;
    busy.busyLanes = {"a:b", "c:d:e"};
    busy.servedCount = 12;
    StatusHeaderText::DetailFacts retrying = busy;
    retrying.retryMessage = "poll failed — retrying in 5 s";
    StatusHeaderText::DetailFacts idleRun = configured;
    idleRun.servedCount = 3;
    StatusHeaderText::DetailFacts notSetUp;  // a token but no server counts as not set up
    StatusHeaderText::DetailFacts firstRun;   // neither a stored nor a built-in server URL
    // The address is the one field in which the two unconfigured sets differ, and it picks the
    // instruction: with an address the detail points to the Connect button, without one it asks
    // for the URL first.
    notSetUp.serverURL = "https://qbr.example.invalid";

    struct Case {
        const char* name;
        State state;
        // Stands in for the present moment, so a row can place itself before or after the
        // backoff's end without any clock.
        Date tick;
        StatusHeaderText::DetailFacts facts;
        const char* detail;
    } cases[] = {
        {"backoff 27.4 s ahead", State::backoff(addSeconds(t0, 27.4), "connection refused"), t0, configured,
         "connection refused — retrying in 27 s"},
        {"backoff 27.5 s ahead rounds up", State::backoff(addSeconds(t0, 27.5), ""), t0, configured, "retrying in 28 s"},
        {"backoff past its moment", State::backoff(t0, "refused"), addSeconds(t0, 4), configured, "refused — retrying in 0 s"},
        {"stopped", State::stopped(ExitReason::noExecutor("")), t0, configured,
         "Install ego lite and log in to LinkedIn there once."},
        {"idle and configured", State::idle(), t0, configured, "Driver not running — Restart starts it."},
        {"idle and not set up", State::idle(), t0, notSetUp, "Press Connect to website in Setup — the browser does the rest."},
        {"idle with no server URL at all", State::idle(), t0, firstRun,
         "Enter the server URL in Setup, then press Connect to website."},
        {"starting", State::starting(), t0, configured, "Saying hello to https://qbr.example.invalid…"},
        {"running idle", State::running(), t0, idleRun, "idle · served 3"},
        {"running busy", State::running(), t0, busy, "busy: b, d:e · served 12"},
        {"running with a retry notice", State::running(), t0, retrying,
         "busy: b, d:e · served 12\npoll failed — retrying in 5 s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StatusHeaderText::detail(c.state, c.tick, c.facts), QString::fromUtf8(c.detail)) << c.name;
    }
}

// The region name is what a screen reader announces, so it must stay the same while the seconds
// run down. The " in 27 s" part is cut from a backoff's detail; other states keep their detail
// whole.
TEST(StatusHeaderText, TheRegionNameFollowsTheStateButNotTheCountdown) {
    const State backoff = State::backoff(addSeconds(t0, 27), "connection refused");
    EXPECT_EQ(StatusHeaderText::regionName("Server unreachable", backoff, "connection refused — retrying in 27 s"),
              QStringLiteral("Server unreachable. connection refused — retrying"));
    EXPECT_EQ(StatusHeaderText::regionName("Server unreachable", backoff, "connection refused — retrying in 26 s"),
              StatusHeaderText::regionName("Server unreachable", backoff, "connection refused — retrying in 27 s"));
    EXPECT_EQ(StatusHeaderText::regionName("Online · alice", State::running(), "idle · served 3"),
              QStringLiteral("Online · alice. idle · served 3"));
    // An empty detail leaves the headline alone, with no full stop and space trailing after it.
    EXPECT_EQ(StatusHeaderText::regionName("Connecting", State::starting(), ""), QStringLiteral("Connecting"));
}

// Optional parts vanish together with their separators: no server version means no third item, and
// no known new version means the link speaks of "the new" driver without a number.
TEST(StatusHeaderText, VersionsActionsAndTheUpdateLink) {
    EXPECT_EQ(StatusHeaderText::versions("1.0", "2026.09.04", std::nullopt), QStringLiteral("app v1.0 · driver v2026.09.04"));
    EXPECT_EQ(StatusHeaderText::versions("1.0", "2026.09.04", QStringLiteral("3")),
              QStringLiteral("app v1.0 · driver v2026.09.04 · server v3"));
    EXPECT_EQ(StatusHeaderText::updateLinkTitle(std::nullopt), QStringLiteral("UPDATE AVAILABLE — download the new QBR Driver"));
    EXPECT_EQ(StatusHeaderText::updateLinkTitle(std::string("2.0")), QStringLiteral("UPDATE AVAILABLE — download QBR Driver 2.0"));

    // Three different stops share the title "Open setup" but keep separate actions, so both are
    // compared. A state with nothing for the user to do has the action `none` and an empty title.
    struct Case {
        State state;
        StatusText::Action action;
        const char* title;
    } cases[] = {
        {State::stopped(ExitReason::noExecutor("")), StatusText::Action::installEgo, "Install ego lite"},
        {State::stopped(ExitReason::outOfDate("")), StatusText::Action::downloadUpdate, "Download the new QBR Driver"},
        {State::stopped(ExitReason::tokenRevoked("")), StatusText::Action::fixToken, "Open setup"},
        {State::stopped(ExitReason::llmKeyRejected("")), StatusText::Action::fixKey, "Open setup"},
        {State::stopped(ExitReason::badConfig("")), StatusText::Action::fixServer, "Open setup"},
        {State::backoff(t0, "x"), StatusText::Action::none, ""},
        {State::running(), StatusText::Action::none, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StatusHeaderText::action(c.state, std::nullopt), c.action) << c.title;
        EXPECT_EQ(StatusHeaderText::actionTitle(c.action), QString::fromUtf8(c.title));
    }
}

// Gives each test its own fakes and a header over them. The header is made at the first call of
// header(), so a test can prepare the secrets, settings or manifest first and decide at which
// clock time the header comes into being.
class StatusHeaderTest : public testing::Test {
protected:
    // Settles on each call, not just the first, so updates still waiting in the event loop have
    // reached the widgets before the caller looks at them. text() and shown() go through here and
    // need no settling of their own.
    StatusHeader& header() {
        if (!header_) header_ = std::make_unique<StatusHeader>(fakes_.model(), [this] { return fakes_.clock->now(); });
        ModelOnFakes::settle();
        return *header_;
    }
    // `name` is the label's object name and has to match a QLabel inside the header; findChild
    // returns null for any other.
    QString text(const char* name) { return header().findChild<QLabel*>(name)->text(); }
    // Asks whether the widget would show if the header did. The tests do not put the header on the
    // screen, so plain isVisible() would be false for all of its children.
    bool shown(const char* name) { return header().findChild<QWidget*>(name)->isVisibleTo(header_.get()); }

    ModelOnFakes fakes_;
    // Declared after `fakes_`, so it is destroyed first: the header works on the fakes' model and
    // its clock callback reads `fakes_`.
    std::unique_ptr<StatusHeader> header_;
};

TEST_F(StatusHeaderTest, ShowsTheBusyLanesAndTheServedCountOfARunningDriver) {
    fakes_.configure();
    auto run = fakes_.connect("alice");
    ASSERT_TRUE(run);
    // Creates the header before the reports come in, so the texts below have to arrive through the
    // model's change notices and not from the first filling of the labels.
    header();
    fakes_.report(run, [](DriverObserver& o) {
        // The jobs are numbered from 0, so twelve of them give a served count of 12 while the last
        // job shown is number 11.
        for (int i = 0; i < 12; ++i) o.driverJobFinished(i, "a:b", 0, std::nullopt);
        o.driverBusyLanesChanged({"a:b", "c:d:e"});
    });
    EXPECT_EQ(text("headline"), QStringLiteral("online · busy · alice"));
    EXPECT_EQ(text("detail"), QStringLiteral("busy: b, d:e · served 12"));
    EXPECT_EQ(text("lastJob"), QStringLiteral("job 11 · a:b · exit 0"));
    EXPECT_TRUE(text("versions").endsWith(" · server v2026.09.01")) << text("versions").toStdString();
    EXPECT_FALSE(shown("statusAction"));
    EXPECT_FALSE(shown("lastError"));
}

// Follows a pause through its two phases: first the running job is allowed to finish, then the
// driver is idle but still paused. The pause buttons and the resume button take turns, and the
// accessible name has to follow the headline.
TEST_F(StatusHeaderTest, APauseFromThePanelSaysUntilWhenWhileTheJobFinishesAndResumeEndsIt) {
    fakes_.configure();
    auto run = fakes_.connect("alice");
    ASSERT_TRUE(run);
    header();
    fakes_.report(run, [](DriverObserver& o) { o.driverBusyLanesChanged({"a:b"}); });
    EXPECT_TRUE(shown("pauseRow"));
    EXPECT_FALSE(shown("resume"));
    auto* hour = header().findChild<QAbstractButton*>("pauseHour");
    EXPECT_EQ(hour->accessibleName(), QStringLiteral("Pause for 1 hour"));
    hour->click();
    ModelOnFakes::settle();
    // 10:00 UTC and an hour, in local time.
    const QString until = QDateTime::fromSecsSinceEpoch(1788516000 + 3600).toLocalTime().toString("HH:mm");
    EXPECT_EQ(text("headline"), "Paused until " + until);
    EXPECT_EQ(text("detail"), QStringLiteral("finishing: b — no new jobs"));
    EXPECT_TRUE(header().accessibleName().startsWith("Paused until " + until)) << header().accessibleName().toStdString();
    EXPECT_FALSE(shown("pauseHour"));
    ASSERT_TRUE(shown("resume"));

    // The lane is emptied before the run ends, as when the last job finishes and the driver then
    // exits cleanly. That exit must not lift the pause: the state becomes idle, yet the detail
    // still speaks of Resume and not of Restart.
    fakes_.report(run, [](DriverObserver& o) { o.driverBusyLanesChanged({}); });
    run->finish(ExitReason::clean());
    ASSERT_TRUE(fakes_.waitForState(ModelOnFakes::Kind::idle));
    ModelOnFakes::settle();
    EXPECT_EQ(text("detail"), QStringLiteral("No jobs are taken — Resume starts the driver again."));

    header().findChild<QAbstractButton*>("resume")->click();
    ModelOnFakes::settle();
    // Checks just that the pause is gone, because the headline that follows depends on how far the
    // new run has come.
    EXPECT_FALSE(text("headline").startsWith("Paused"));
    EXPECT_TRUE(shown("pauseHour"));
}

// The backoff lasts 30 s and begins 2.6 s after the header was made. Counted from the header's
// first tick it would read 32.6, shown as 33 s; the expected 30 s proves that the tick is renewed
// when the state changes.
TEST_F(StatusHeaderTest, CountsTheBackoffDownOnceASecond) {
    fakes_.configure();
    header();  // its tick: t0
    fakes_.model().startDriver();
    fakes_.clock->advance(2.6);
    fakes_.run(0)->finish(ExitReason::serverUnreachable("connection refused"));
    ASSERT_TRUE(fakes_.waitForState(ModelOnFakes::Kind::backoff));  // due at t0 + 32.6, 27.4 s after 5.2
    ModelOnFakes::settle();
    EXPECT_EQ(text("headline"), QStringLiteral("Server unreachable"));
    EXPECT_EQ(text("detail"), QStringLiteral("connection refused — retrying in 30 s"))
        << "counted from the moment the backoff began, not from the header's creation";

    // A screen reader reads the header as a status region; its name says the state once.
    QAccessibleInterface* region = QAccessible::queryAccessibleInterface(&header());
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->role(), QAccessible::StatusBar);
    const QString name = QStringLiteral("Server unreachable. connection refused — retrying");
    EXPECT_EQ(region->text(QAccessible::Name), name);

    struct Step {
        double advance;
        const char* detail;
    } steps[] = {{2.6, "27 s"}, {1, "26 s"}, {25.9, "1 s"}};
    for (const auto& step : steps) {
        fakes_.clock->advance(step.advance);
        // Ticks by hand, because moving the fake clock lets no real time pass for the header's own
        // timer.
        header().tickNow();
        EXPECT_EQ(text("detail"), QStringLiteral("connection refused — retrying in ") + step.detail);
        EXPECT_EQ(region->text(QAccessible::Name), name) << "the countdown is not read out every second";
    }
    EXPECT_FALSE(shown("statusAction")) << "a backoff offers no button";
}

// Guards against a stale tick. The first backoff starts at 3600 and is due at 3630; measured from
// a tick left at the start it would read 3630 s in place of 30.
TEST_F(StatusHeaderTest, TheFirstSecondOfABackoffIsRightAfterAnHourOfUptime) {
    fakes_.configure();
    header();
    fakes_.clock->advance(3600);
    header().tickNow();  // the timer found nothing to count
    fakes_.model().startDriver();
    fakes_.run(0)->finish(ExitReason::serverUnreachable(""));
    ASSERT_TRUE(fakes_.waitForState(ModelOnFakes::Kind::backoff));
    ModelOnFakes::settle();
    EXPECT_EQ(text("detail"), QStringLiteral("retrying in 30 s"));
    // The retry's run fails too; its backoff starts from its own moment.
    fakes_.clock->advance(31);
    ASSERT_TRUE(fakes_.run(1));
    fakes_.clock->advance(10);
    fakes_.run(1)->finish(ExitReason::serverUnreachable(""));
    // The kind alone would also match the first backoff, due at 3630. Asking for a moment later
    // than 3640 accepts just the second one, so the text is not read too early.
    ASSERT_TRUE(ModelOnFakes::pump([&] {
        return fakes_.model().supervisor().state().kind() == ModelOnFakes::Kind::backoff &&
               fakes_.model().supervisor().state().until() > addSeconds(ModelOnFakes::start(), 3640);
    }));
    ModelOnFakes::settle();
    EXPECT_EQ(text("detail"), QStringLiteral("retrying in 30 s"));
}

// Walks through idle, running, backoff, retry and a second backoff, checking the timer at each
// stop. Both directions matter: a timer left running wakes the process for nothing, and one not
// restarted freezes the second countdown.
TEST_F(StatusHeaderTest, ItsTimerRunsOnlyWhileABackoffCountsDown) {
    fakes_.configure();
    header();
    EXPECT_FALSE(header().ticking()) << "an idle header wakes nobody";
    fakes_.model().startDriver();
    ModelOnFakes::settle();
    EXPECT_FALSE(header().ticking()) << "a running driver has nothing to count";
    fakes_.run(0)->finish(ExitReason::serverUnreachable(""));
    ASSERT_TRUE(fakes_.waitForState(ModelOnFakes::Kind::backoff));
    ModelOnFakes::settle();
    EXPECT_TRUE(header().ticking());
    // The retry starts: the countdown is over.
    fakes_.clock->advance(31);
    // A second run exists once the retry has fired, so this confirms that the backoff ended before
    // the timer is looked at.
    ASSERT_TRUE(fakes_.run(1));
    ModelOnFakes::settle();
    EXPECT_FALSE(header().ticking());
    // A second backoff starts it again.
    fakes_.run(1)->finish(ExitReason::serverUnreachable(""));
    ASSERT_TRUE(ModelOnFakes::pump([&] { return fakes_.model().supervisor().state().kind() == ModelOnFakes::Kind::backoff; }));
    ModelOnFakes::settle();
    EXPECT_TRUE(header().ticking());
}

// The stop carries two texts: the detail gives advice in plain words, while the raw "HTTP 401"
// from the exit reason goes to the separate error label.
TEST_F(StatusHeaderTest, AStoppedDriverShowsItsReasonAndAnActionThatOpensSetup) {
    fakes_.configure();
    fakes_.secrets->write("sk-secretwxyz", SecretAccount::llmKey);
    // The headline quotes the end of the stored key, so the model has to read the secrets again
    // after the direct write to the store.
    fakes_.refreshSecrets();
    // Folds the setup first; otherwise the check after the click could pass without the button
    // doing anything.
    fakes_.model().setSetupExpanded(false);
    fakes_.model().startDriver();
    fakes_.run(0)->finish(ExitReason::llmKeyRejected("HTTP 401"));
    ASSERT_TRUE(fakes_.waitForState(ModelOnFakes::Kind::stopped));
    EXPECT_EQ(text("headline"), QStringLiteral("DeepSeek rejected the key ····wxyz"));
    EXPECT_EQ(text("detail"), QStringLiteral("Nothing saved — check the key and try again."));
    EXPECT_TRUE(shown("lastError"));
    EXPECT_EQ(text("lastError"), QStringLiteral("HTTP 401"));
    auto* action = header().findChild<QAbstractButton*>("statusAction");
    ASSERT_TRUE(shown("statusAction"));
    EXPECT_EQ(action->text(), QStringLiteral("Open setup"));
    action->click();
    EXPECT_TRUE(fakes_.model().setupExpanded());
}

// The version label and the link exclude each other. The click is checked through the list of
// addresses the fakes recorded, which must hold exactly one entry, equal to the model's own
// download address.
TEST_F(StatusHeaderTest, AnUpdateReplacesTheVersionsWithALinkToTheDownload) {
    fakes_.serveManifest(R"({"app_version": "2026.10.1", "dmg_url": "/downloads/qbr.deb"})");
    fakes_.configure();
    fakes_.model().refreshManifest();
    ASSERT_TRUE(ModelOnFakes::pump([&] { return fakes_.model().updateAvailable(); }));
    EXPECT_FALSE(shown("versions"));
    ASSERT_TRUE(shown("updateLink"));
    auto* link = header().findChild<QAbstractButton*>("updateLink");
    EXPECT_EQ(link->text(), QStringLiteral("UPDATE AVAILABLE — download QBR Driver 2026.10.1"));
    link->click();
    ASSERT_EQ(fakes_.opened.size(), 1u);
    EXPECT_EQ(fakes_.opened[0], *fakes_.model().downloadURL());
}

// Two independent events are awaited: the rejected run, which alone makes an update available, and
// the manifest's arrival. Without the second wait the link could be read before the manifest was
// there, and the test would not show that a manifest naming the current version leaves the title
// without a number.
TEST_F(StatusHeaderTest, AnOutOfDateRunWithoutANewerManifestOffersTheUpdateWithoutNamingAVersion) {
    fakes_.serveManifest(R"({"app_version": "2026.09.04"})");  // this very version
    fakes_.configure();
    fakes_.model().startDriver();
    fakes_.run(0)->finish(ExitReason::outOfDate("HTTP 426"));
    ASSERT_TRUE(ModelOnFakes::pump([&] { return fakes_.model().updateAvailable(); }));
    ASSERT_TRUE(ModelOnFakes::pump([&] { return fakes_.model().manifest().has_value(); }));
    ModelOnFakes::settle();
    ASSERT_TRUE(shown("updateLink"));
    EXPECT_EQ(header().findChild<QAbstractButton*>("updateLink")->text(),
              QStringLiteral("UPDATE AVAILABLE — download the new QBR Driver"));
}

// The build may carry a default server address, so the expected detail is chosen by that same
// value and the test holds for both kinds of build.
TEST_F(StatusHeaderTest, NotSetUpTellsTheUserWhatToDoFirst) {
    fakes_.secrets->write("qbr_token_abcd", SecretAccount::driverToken);  // a token but no server
    fakes_.refreshSecrets();
    EXPECT_EQ(text("headline"), QStringLiteral("Not set up"));
    // With no address to connect to, "Connect to website" is disabled: the first step is the URL.
    EXPECT_EQ(text("detail"), AppInfo::defaultServerURL().isEmpty()
                                  ? QStringLiteral("Enter the server URL in Setup, then press Connect to website.")
                                  : QStringLiteral("Press Connect to website in Setup — the browser does the rest."));
}

TEST_F(StatusHeaderTest, ALockedKeyringIsItsOwnStateWithAnUnlockThatWaitsOffTheMainThread) {
    // The test keeps its own pointer to the store so that it can lock and answer it later. The
    // store is set up while still open and locked before the launch, so the launch meets a locked
    // keyring.
    auto keyring = std::make_shared<MemorySecretStore>();
    fakes_.secrets = keyring;
    fakes_.configure();
    keyring->setLocked(true);
    fakes_.launch();
    EXPECT_EQ(text("headline"), "Keyring locked");
    EXPECT_EQ(text("detail"), "The token is kept in the keyring, which is locked — unlock it and the driver starts.");
    ASSERT_TRUE(shown("unlockKeyring"));
    auto* unlock = header().findChild<QAbstractButton*>("unlockKeyring");
    unlock->click();
    // The click has already returned while the unlock request is still waiting. If the wait sat on
    // the main thread, the test would hang in click() and never reach answerUnlock() below.
    ASSERT_TRUE(ModelOnFakes::pump([&] { return keyring->unlockWaiting(); }));
    ModelOnFakes::settle();
    EXPECT_EQ(text("detail"), "Waiting for the keyring's unlock prompt…");
    // The button stays disabled while a request is open, so a second click cannot ask again.
    EXPECT_FALSE(unlock->isEnabled());

    keyring->answerUnlock(true);
    ASSERT_TRUE(ModelOnFakes::pump([&] { return !fakes_.model().keyringLocked(); }));
    ModelOnFakes::settle();
    EXPECT_FALSE(shown("unlockKeyring"));
    // Rules out the two wrong headlines without naming the right one, which depends on how far the
    // driver's start has come.
    EXPECT_NE(text("headline"), "Keyring locked");
    EXPECT_NE(text("headline"), "Not set up");
}

// Until the keyring's first answer the header says it is being read, never "Not set up".
TEST_F(StatusHeaderTest, AKeyringThatHasNotAnsweredIsBeingReadNeverNotSetUp) {
    auto keyring = std::make_shared<MemorySecretStore>();
    fakes_.secrets = keyring;
    // Written before the store is made to hang, so that the write itself does not get stuck.
    keyring->write("qbr_token_abcd", SecretAccount::driverToken);
    fakes_.settings->setServerURL(fakes_.server);
    keyring->setHanging(true);
    fakes_.model().didLaunch();
    // Waits until one call is really stuck in the store; before that the header would be checked
    // without a reading under way.
    ASSERT_TRUE(ModelOnFakes::pump([&] { return keyring->hangingCalls() == 1; }));
    ModelOnFakes::settle();
    EXPECT_EQ(text("headline"), "Reading the keyring…");
    EXPECT_EQ(text("detail"),
              "The token is kept in the keyring, which has not answered yet — the driver starts once it does.");
    // A silent keyring is not known to be locked, so no unlock is offered.
    EXPECT_FALSE(shown("unlockKeyring"));

    keyring->setHanging(false);
    ASSERT_TRUE(fakes_.settleKeyring());
    ModelOnFakes::settle();
    EXPECT_NE(text("headline"), "Reading the keyring…");
    EXPECT_NE(text("headline"), "Not set up");
}

}  // namespace
}  // namespace qbr
