// The app model with a keyring that is locked or unusable: a locked keyring is its own state and
// never reads as a missing token, the unlock prompt waits off the main thread, the start goes on
// once the keyring opens, and pairing says what is wrong before the browser opens.
#include "keyring_advice.h"
#include "model_on_fakes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qbr {
namespace {

using test::ModelOnFakes;
using Kind = DriverSupervisor::State::Kind;

// A token stored, then the keyring locked, as at a login whose keyring did not open with it.
struct KeyringStateTest : testing::Test {
    KeyringStateTest() {
        fakes.secrets = keyring;
        keyring->write("qbr_token_abcd", SecretAccount::driverToken);
        fakes.settings->setServerURL(fakes.server);
        keyring->setLocked(true);
    }
    ModelOnFakes fakes;
    std::shared_ptr<MemorySecretStore> keyring = std::make_shared<MemorySecretStore>();
};

TEST_F(KeyringStateTest, ALockedKeyringIsNeverNotSetUpAndTheStartWaitsForIt) {
    EXPECT_EQ(fakes.launch(), true) << "the panel opens to offer the unlock";
    EXPECT_TRUE(fakes.model().keyringLocked());
    EXPECT_NE(fakes.model().connection(), Connection::notSetUp);
    EXPECT_FALSE(fakes.model().setupExpanded()) << "nothing asks to pair again";
    fakes.openPopover();
    EXPECT_TRUE(fakes.model().keyringLocked());
    EXPECT_TRUE(keyring->unlockThreads().empty()) << "opening the panel shows no prompt";
    ModelOnFakes::settle();
    EXPECT_TRUE(fakes.factory->runs().empty());

    // Unlocked elsewhere (the desktop's keyring tool, say): the driver starts as it would have.
    keyring->setLocked(false);
    emit fakes.keyringMonitor->changed();
    fakes.settleKeyring();
    EXPECT_FALSE(fakes.model().keyringLocked());
    EXPECT_EQ(fakes.model().tokenLast4(), QString("····abcd"));
    ASSERT_TRUE(fakes.run(0)) << "auto-start goes on once the keyring opens";
    EXPECT_EQ(fakes.run(0)->config.token, "qbr_token_abcd");
    EXPECT_EQ(fakes.keyringMonitor->starts, 1);
}

TEST_F(KeyringStateTest, TheUnlockPromptWaitsOffTheMainThreadAndADismissedOneStaysLocked) {
    fakes.launch();
    for (const bool agree : {false, true}) {
        SCOPED_TRACE(agree ? "unlocked" : "dismissed");
        fakes.model().unlockKeyring();
        ASSERT_TRUE(ModelOnFakes::pump([&] { return keyring->unlockWaiting(); }));
        // The main thread runs on while the prompt is open.
        EXPECT_TRUE(fakes.model().keyringUnlocking());
        fakes.model().unlockKeyring();  // a second press while it is open asks nothing more
        ModelOnFakes::settle();
        keyring->answerUnlock(agree);
        ASSERT_TRUE(ModelOnFakes::pump([&] { return !fakes.model().keyringUnlocking(); }));
        fakes.settleKeyring();
        EXPECT_EQ(fakes.model().keyringLocked(), !agree);
    }
    EXPECT_EQ(keyring->unlockThreads(), (std::vector<std::string>{"qbr-keyring-unl", "qbr-keyring-unl"}));
    ASSERT_TRUE(fakes.run(0)) << "the start went on after the unlock";
}

TEST_F(KeyringStateTest, QuittingWithThePromptOpenDismissesIt) {
    fakes.launch();
    fakes.model().unlockKeyring();
    ASSERT_TRUE(ModelOnFakes::pump([&] { return keyring->unlockWaiting(); }));
    // The model's end joins the prompt's thread; it must not wait for the user.
    auto model = fakes.takeModel();
    model.reset();
    EXPECT_FALSE(keyring->unlockWaiting());
}

// A keyring service that owns its name and never answers, as a hung daemon does until the D-Bus
// time-out and beyond.
struct HungKeyringTest : KeyringStateTest {
    HungKeyringTest() {
        keyring->setLocked(false);
        keyring->setHanging(true);
    }
    void launchInto(std::optional<bool>& showPopover) {
        fakes.model().didLaunch([&showPopover](bool show) { showPopover = show; });
        ASSERT_TRUE(ModelOnFakes::pump([&] { return keyring->hangingCalls() == 1; }));
    }
};

TEST_F(HungKeyringTest, ThePanelSaysTheKeyringIsBeingReadAndTheStartGoesOnOnceItAnswers) {
    std::optional<bool> showPopover;
    launchInto(showPopover);
    fakes.model().popoverOpened();
    fakes.model().refreshSecrets();
    ModelOnFakes::settle();
    EXPECT_TRUE(fakes.model().keyringReading());
    EXPECT_EQ(fakes.model().connection(), Connection::offline) << "neither not set up nor connected";
    EXPECT_FALSE(fakes.model().hasToken());
    EXPECT_FALSE(fakes.model().setupExpanded()) << "nothing asks to pair while the keyring has not answered";
    EXPECT_FALSE(showPopover);
    EXPECT_TRUE(fakes.factory->runs().empty());
    // Whether a token is stored is not known yet, so an import cannot tell whether to ask first.
    fakes.installLegacy("QBR_SERVER_URL=" + fakes.server.toUtf8() + "\nQBR_DRIVER_TOKEN=qbr_token_new2\n");
    fakes.model().popoverOpened();
    bool imported = true;
    fakes.model().importLegacy(true, [&](const std::optional<ConnectResult>& r) { imported = r.has_value(); });
    EXPECT_FALSE(imported);
    EXPECT_EQ(fakes.factory->checks->makes(), 0u);

    keyring->setHanging(false);
    ASSERT_TRUE(ModelOnFakes::pump([&] { return showPopover.has_value(); }));
    EXPECT_FALSE(*showPopover);
    EXPECT_FALSE(fakes.model().keyringReading());
    EXPECT_EQ(fakes.model().tokenLast4(), QString("····abcd"));
    ASSERT_TRUE(fakes.run(0)) << "auto-start, as without the wait";
    EXPECT_EQ(fakes.run(0)->config.token, "qbr_token_abcd");
    fakes.settleKeyring();
    // The reads asked for while the first was out came to one more, not one each.
    const auto calls = keyring->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "read driver-token on qbr-keyring"), 2);
}

// The D-Bus time-out ends the hung read, which says nothing of what is stored: the panel still
// waits for the keyring rather than asking to pair, and a later read that is answered goes on.
TEST_F(HungKeyringTest, AReadTheKeyringNeverAnsweredLeavesTheTokenUnknown) {
    keyring->setHanging(false);
    keyring->setFailure(KeychainError(24, "Timeout was reached", KeychainError::Cause::noAnswer));
    std::optional<bool> showPopover;
    fakes.model().didLaunch([&showPopover](bool show) { showPopover = show; });
    fakes.settleKeyring();
    EXPECT_TRUE(fakes.model().keyringReading());
    EXPECT_NE(fakes.model().connection(), Connection::notSetUp);
    EXPECT_FALSE(fakes.model().setupExpanded());
    EXPECT_FALSE(showPopover);

    keyring->setFailure(std::nullopt);
    fakes.model().popoverOpened();
    ASSERT_TRUE(ModelOnFakes::pump([&] { return showPopover.has_value(); }));
    EXPECT_FALSE(fakes.model().keyringReading());
    EXPECT_EQ(fakes.model().tokenLast4(), QString("····abcd"));
    ASSERT_TRUE(fakes.run(0));
}

TEST_F(HungKeyringTest, TheModelGoesAwayAtOnceWhileTheKeyringHangs) {
    for (const bool ignoresCancel : {false, true}) {
        SCOPED_TRACE(ignoresCancel ? "the call ignores the cancellation" : "the call is cancelled");
        keyring->setHanging(true, ignoresCancel);
        std::optional<bool> showPopover;
        launchInto(showPopover);
        fakes.model().forgetToken();  // queued behind the hung read
        auto model = fakes.takeModel();
        model.reset();  // would block here as long as the keyring hangs
        keyring->setHanging(false);
        ASSERT_TRUE(ModelOnFakes::pump([&] { return keyring->hangingCalls() == 0; }));
        ModelOnFakes::settle();
        EXPECT_FALSE(showPopover) << "no result reaches a model that is gone";
        EXPECT_EQ(keyring->read(SecretAccount::driverToken), "qbr_token_abcd") << "work queued behind it was dropped";
        fakes.resetModel();
    }
}

// Every call the model makes reaches the store on the keyring's thread, a save before the
// removal that followed it.
TEST(KeyringHandOff, EveryStoreCallIsOffTheMainThreadAndInTheOrderAsked) {
    ModelOnFakes fakes;
    auto keyring = std::make_shared<MemorySecretStore>();
    fakes.secrets = keyring;
    fakes.settings->setAutoStart(false);
    fakes.launch();
    std::optional<ConnectResult> result;
    fakes.model().connect(ConnectDraft{fakes.server, "qbr_token_abcd", "sk-key-1234", false},
                          [&](const ConnectResult& r) { result = r; });
    ASSERT_TRUE(ModelOnFakes::pump([&] { return result.has_value(); }));
    ASSERT_EQ(result->reason, ExitReason::clean());
    EXPECT_EQ(fakes.model().keyLast4(), QString("····1234"));
    fakes.model().removeKey();
    fakes.model().forgetToken();
    fakes.settleKeyring();
    EXPECT_FALSE(fakes.model().hasToken());
    EXPECT_FALSE(fakes.model().hasKey());

    std::vector<std::string> changes;
    for (const auto& call : keyring->calls()) {
        EXPECT_TRUE(call.ends_with(" on qbr-keyring")) << call;
        if (!call.starts_with("read")) changes.push_back(call.substr(0, call.find(" on ")));
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"write driver-token", "write llm-key", "remove llm-key",
                                                 "remove driver-token"}));
}

TEST(PairingChecks, WhatWouldLoseTheIssuedTokenIsSaidBeforeTheBrowserOpens) {
    struct Case {
        const char* name;
        std::optional<KeychainError> keyring;
        bool ego;
        QString failure;
    } cases[] = {
        {"no Secret Service", KeychainError(2, "The name org.freedesktop.secrets was not provided",
                                            KeychainError::Cause::noService),
         true,
         "Could not save to the keyring — " +
             *KeyringAdvice::forCause(KeychainError::Cause::noService, KeyringAdvice::currentDesktop())},
        {"locked", KeychainError(2, "locked", KeychainError::Cause::locked), true,
         "Could not save to the keyring — " +
             *KeyringAdvice::forCause(KeychainError::Cause::locked, KeyringAdvice::currentDesktop())},
        {"no executor", std::nullopt, false,
         "ego lite not found — ego-browser not found in ~/.local/bin, /usr/local/bin or PATH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelOnFakes fakes;
        auto keyring = std::make_shared<MemorySecretStore>();
        keyring->setFailure(c.keyring);
        fakes.secrets = keyring;
        if (!c.ego) fakes.egoPath.reset();
        test::LogCapture log;
        std::optional<ConnectResult> result;
        fakes.model().startPairing(fakes.server, false, "", [&](const ConnectResult& r) { result = r; });
        ASSERT_TRUE(ModelOnFakes::pump([&] { return result.has_value(); }));
        ASSERT_EQ(fakes.model().pairing().kind(), PairingState::Kind::failed);
        EXPECT_EQ(fakes.model().pairing().message(), c.failure);
        ASSERT_TRUE(result);
        EXPECT_NE(result->reason, ExitReason::clean());
        EXPECT_TRUE(fakes.pairing->starts.empty()) << "nothing asked of the server, so no browser opens";
        EXPECT_TRUE(log.containsPart("[AppModel] pairing not started: "));
    }
}

TEST(KeyringAdvice, NamesTheDesktopsOwnToolOrNone) {
    using Cause = KeychainError::Cause;
    struct Case {
        Cause cause;
        const char* desktop;
        const char* advice;
    } cases[] = {
        {Cause::noUsableKeyring, "GNOME",
         "Unlock or create a keyring named Login (Passwords and Keys does both), then try again."},
        {Cause::noUsableKeyring, "ubuntu:GNOME",
         "Unlock or create a keyring named Login (Passwords and Keys does both), then try again."},
        {Cause::noUsableKeyring, "KDE", "Unlock or create a keyring named Login (KWalletManager does both), then try again."},
        {Cause::noUsableKeyring, "XFCE", "Unlock or create a keyring named Login, then try again."},
        {Cause::locked, "KDE", "Unlock the keyring (KWalletManager does it), then try again."},
        {Cause::locked, "", "Unlock the keyring, then try again."},
        {Cause::noService, "",
         "No keyring service is running — install gnome-keyring (the Debian package gnome-keyring) and log in again, "
         "or start gnome-keyring-daemon, then try again."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeyringAdvice::forCause(c.cause, c.desktop), QString(c.advice)) << c.desktop;
    }
    EXPECT_FALSE(KeyringAdvice::forCause(Cause::other, "GNOME"));
}

}  // namespace
}  // namespace qbr
