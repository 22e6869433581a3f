/*
 * Drives the setup section through its real widgets, found by object name, on a model whose
 * keyring, clock, pairing server and driver are fakes. A test types and clicks, answers the
 * recorded pairing request or poll by calling its completion, moves the clock by hand, and then
 * reads the labels and buttons. Work that finishes later is awaited with pump() on a condition or
 * with settle(), so checks of a busy state have to come straight after the click that causes it.
 * The fixture builds the section on first use, which lets a test prepare settings and secrets
 * beforehand.
 */
#include "model_on_fakes.h"
#include "pair_flow.h"
#include "pairing_start.h"
#include "busy_indicator.h"
#include "setup_section.h"
#include "url_field.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace qbr {
namespace {

using test::ModelOnFakes;

// The time left is cut down to whole seconds, never rounded up: 65.9 reads 1:05 and 59.99 reads
// 0:59. A code that has already expired stays at 0:00 instead of counting into negative time.
TEST(SetupSectionText, RemainingCountsWholeSecondsDown) {
    const Date t0 = ModelOnFakes::start();
    struct Case {
        double left;
        const char* text;
    } cases[] = {{65.9, "1:05"}, {60, "1:00"}, {59.99, "0:59"}, {600, "10:00"}, {0.4, "0:00"}, {0, "0:00"}, {-3, "0:00"}};
    for (const auto& c : cases) {
        EXPECT_EQ(SetupSection::remaining(t0, addSeconds(t0, c.left)), QString::fromUtf8(c.text)) << c.left;
    }
}

class SetupSectionTest : public testing::Test {
protected:
    // Built at the first call and kept after that. Whatever a test writes to the fakes before it
    // is there when the section first reads them, and whatever it writes later reaches the section
    // only as a change.
    SetupSection& section() {
        if (!section_) {
            section_ = std::make_unique<SetupSection>(fakes_.model(), [this] { return fakes_.clock->now(); });
            section_->show();
            ModelOnFakes::settle();
        }
        return *section_;
    }
    template <class W = QWidget>
    W* child(const char* name) {
        // Gives null for a name or type that does not match, and the callers use the result
        // unchecked, so a renamed widget crashes the test rather than failing it.
        return section().findChild<W*>(name);
    }
    // child() runs before section_.get() is read, so the section exists by then. Hidden widgets
    // are found too, so the name must exist whether or not the control is expected to show.
    bool shown(const char* name) { return child(name)->isVisibleTo(section_.get()); }
    QPushButton* pairButton() { return child<QPushButton>("pairButton"); }

    // Presses the pair button and answers the start request with a code valid for 66 s.
    void pairUntilWaiting() {
        child<QLineEdit>("serverField")->setText(fakes_.server);
        pairButton()->click();
        // The browser opens once the keyring says it can take the token.
        ASSERT_TRUE(ModelOnFakes::pump([&] { return !fakes_.pairing->starts.empty(); }));
        // Exactly one request: a second one from the same click would leave two codes competing.
        ASSERT_EQ(fakes_.pairing->starts.size(), 1u);
        // The second value is the code the user sees, 66 is its life in seconds and 5 is the wait
        // before the first poll, which is why the tests advance the clock by 5 to get one.
        fakes_.pairing->starts[0].completion(PairingStart{"device-code", "WXYZ-1234", "/pair/verify", 66, 5});
        ModelOnFakes::settle();
    }

    ModelOnFakes fakes_;
    // Declared after fakes_ so that it is destroyed before the model it was built on.
    std::unique_ptr<SetupSection> section_;
};

TEST_F(SetupSectionTest, ThePairButtonAcrossThePairingStates) {
    // Idle without a token.
    EXPECT_EQ(pairButton()->text(), QStringLiteral("Connect to website"));
    // Blanks alone do not count as an address, while blanks around one do not stop it from being
    // used.
    child<QLineEdit>("serverField")->setText(" \t ");
    EXPECT_FALSE(pairButton()->isEnabled()) << "only blanks";
    child<QLineEdit>("serverField")->setText("  https://qbr.example.invalid");
    EXPECT_TRUE(pairButton()->isEnabled());
    EXPECT_TRUE(shown("pairingExplanation"));
    EXPECT_FALSE(shown("cancelButton"));
    EXPECT_FALSE(shown("connectedLabel"));

    // Waiting: the field is locked and Cancel offered.
    pairUntilWaiting();
    EXPECT_EQ(fakes_.model().pairing().kind(), PairingState::Kind::waiting);
    EXPECT_EQ(pairButton()->text(), QStringLiteral("Waiting for approval…"));
    EXPECT_FALSE(pairButton()->isEnabled());
    EXPECT_FALSE(child("serverField")->isEnabled());
    EXPECT_TRUE(shown("cancelButton"));
    EXPECT_TRUE(shown("pairingCode"));
    EXPECT_EQ(child<QLabel>("pairingCode")->text(), QStringLiteral("WXYZ-1234"));
    EXPECT_FALSE(shown("pairingExplanation"));

    // Connecting, right after the approval and before the connection check answers.
    fakes_.clock->advance(5);
    // The 5 s interval from the start reply has passed, so one poll is out and waits for its
    // answer.
    ASSERT_EQ(fakes_.pairing->polls.size(), 1u);
    fakes_.pairing->polls[0].completion(PairingPoll::approved("qbr_token_new9", "alice"));
    // Redrawn directly, without settle(), to catch the short state between approval and the result
    // of the check. The pump() further down is what waits for that result.
    section().redraw();
    EXPECT_EQ(pairButton()->text(), QStringLiteral("Connecting…"));
    EXPECT_FALSE(pairButton()->isEnabled());
    EXPECT_TRUE(shown("cancelButton"));
    EXPECT_EQ(child<QLabel>("pairingApproved")->text(), QStringLiteral("Approved as alice — checking the connection…"));

    // The check ends clean: idle with the stored token.
    ASSERT_TRUE(ModelOnFakes::pump([&] { return fakes_.model().pairing().kind() == PairingState::Kind::idle; }));
    ModelOnFakes::settle();
    EXPECT_EQ(pairButton()->text(), QStringLiteral("Connect again"));
    EXPECT_TRUE(pairButton()->isEnabled());
    EXPECT_FALSE(shown("cancelButton"));
    EXPECT_TRUE(shown("connectedLabel"));
    // The mask shows only the last four characters of the token, "new9" of "qbr_token_new9".
    EXPECT_EQ(child<QLabel>("connectedLabel")->text(), QStringLiteral("connected ····new9"));
    EXPECT_FALSE(shown("pairingExplanation"));
    ASSERT_TRUE(shown("connectResult"));

    // Failed: the message in place, the button as when idle.
    child<QLineEdit>("serverField")->setText("ftp://qbr.example.invalid");
    pairButton()->click();
    ModelOnFakes::settle();
    EXPECT_EQ(fakes_.model().pairing().kind(), PairingState::Kind::failed);
    EXPECT_EQ(pairButton()->text(), QStringLiteral("Connect again"));
    EXPECT_TRUE(pairButton()->isEnabled());
    EXPECT_TRUE(shown("pairingFailed"));
    // Compared with the model's own message, so the wording can change without touching this test.
    EXPECT_EQ(child<QLabel>("pairingFailed")->text(), fakes_.model().pairing().message());
    EXPECT_TRUE(shown("connectedLabel"));
}

TEST_F(SetupSectionTest, TheCodeCountsDownAndCancelReturnsToIdle) {
    section();
    pairUntilWaiting();  // expires 66 s after the reply
    // A tenth of a second leaves 65.9 s, which is cut to 1:05. Without it the label would still
    // read 1:06.
    fakes_.clock->advance(0.1);
    // Updates the countdown now, so the test does not have to wait for the section's timer.
    section().tickNow();
    EXPECT_EQ(child<QLabel>("pairingExpires")->text(), QStringLiteral("Approve it in your browser — expires in 1:05."));
    child<QAbstractButton>("reopenApprovePage")->click();
    // Guards the back() below, which is undefined on an empty list. The last entry is compared
    // because starting the pairing has already opened the page once.
    ASSERT_FALSE(fakes_.opened.empty());
    EXPECT_EQ(fakes_.opened.back(), fakes_.model().pairFlow().state().verifyURL());

    child<QPushButton>("cancelButton")->click();
    ModelOnFakes::settle();
    EXPECT_EQ(fakes_.model().pairing().kind(), PairingState::Kind::idle);
    EXPECT_TRUE(child("serverField")->isEnabled());
    EXPECT_TRUE(shown("pairingExplanation"));
    EXPECT_FALSE(shown("pairingCode"));
}

TEST_F(SetupSectionTest, WhileACodeWaitsTheApprovePageAddressCanBeReadAndCopied) {
    section();
    pairUntilWaiting();
    const QString address = fakes_.model().pairFlow().state().verifyURL().toString();
    ASSERT_TRUE(shown("approveURL"));
    auto* field = child<QLineEdit>("approveURL");
    EXPECT_EQ(field->text(), address);
    EXPECT_TRUE(field->isReadOnly());
    // Read-only and not disabled: a disabled field would not let the address be selected by hand.
    EXPECT_TRUE(field->isEnabled()) << "selectable";
    // Emptied first, so a match can only come from the copy button.
    QGuiApplication::clipboard()->clear();
    child<QPushButton>("copyApproveURL")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), address);
    // Read as characters, not as a word.
    EXPECT_EQ(child<QLabel>("pairingCode")->accessibleName(), QStringLiteral("Code W X Y Z, 1 2 3 4"));
}

TEST_F(SetupSectionTest, ALongURLInTheDisabledFieldShowsItsStartAndAnEllipsis) {
    // At 280 points the address is far wider than the field, so the text has to be shortened.
    section().resize(280, section().sizeHint().height());
    const QString url = QStringLiteral("https://driver-gateway.eu-central-1.automation.qbr-platform.example.invalid/x");
    auto* field = child<UrlField>("serverField");
    field->setText(url);
    field->setCursorPosition(url.size());  // typed: the cursor, and the view, at the end
    field->setEnabled(false);
    ModelOnFakes::settle();
    // With the cursor at the end an enabled field scrolls to the tail of the text. Once disabled
    // it has to show the beginning, which names the server.
    const QString shownText = field->shownText();
    EXPECT_TRUE(shownText.startsWith(QStringLiteral("https://driver-gateway"))) << shownText.toStdString();
    EXPECT_TRUE(shownText.endsWith(QChar(0x2026))) << shownText.toStdString();
    // And it is what is drawn: the disabled field differs from one showing only the typed end.
    const QImage elided = field->grab().toImage();
    field->setEnabled(true);
    EXPECT_NE(field->grab().toImage(), elided);
}

// Both the angle and the picture are compared, since an angle that changes without a repaint would
// look frozen to the user.
TEST(BusyIndicator, TurnsAsItSteps) {
    BusyIndicator indicator(12);
    indicator.show();
    const QImage before = indicator.grab().toImage();
    const int angle = indicator.angle();
    indicator.step();
    EXPECT_NE(indicator.angle(), angle);
    EXPECT_NE(indicator.grab().toImage(), before);
    EXPECT_EQ(indicator.accessibleName(), QStringLiteral("Checking…"));
}

// The server chooses the code: it is shown as plain text and cut before a megabyte of it is laid out.
TEST_F(SetupSectionTest, AHugePairingCodeIsCutAndShownAsPlainText) {
    section();
    // The steps of pairUntilWaiting() are repeated here because that helper always answers with
    // its own short code.
    child<QLineEdit>("serverField")->setText(fakes_.server);
    pairButton()->click();
    fakes_.settleKeyring();
    ASSERT_EQ(fakes_.pairing->starts.size(), 1u);
    // The tag at the front would vanish from the label if the text were read as rich text. The
    // length, 3 + 1048576 characters, is far over the limit.
    const QString code = QStringLiteral("<b>") + QString(1 << 20, QLatin1Char('X'));
    fakes_.pairing->starts[0].completion(PairingStart{"device-code", code, "/pair/verify", 66, 5});
    ModelOnFakes::settle();
    auto* label = child<QLabel>("pairingCode");
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    // 64 characters are kept, here "<b>" and 61 times X, and the ellipsis comes on top as the
    // 65th.
    EXPECT_EQ(label->text(), code.left(64) + QChar(0x2026));
}

// Covers both ways round: the timer has to start with the code and also stop when the code is
// cancelled, or it would go on waking the application for nothing.
TEST_F(SetupSectionTest, ItsTimerRunsOnlyWhileACodeWaitsForApproval) {
    section();
    EXPECT_FALSE(section().ticking()) << "an idle section wakes nobody";
    pairUntilWaiting();
    EXPECT_TRUE(section().ticking());
    child<QPushButton>("cancelButton")->click();
    ModelOnFakes::settle();
    EXPECT_FALSE(section().ticking()) << "the cancelled code has nothing left to count";
}

TEST_F(SetupSectionTest, TheCountdownsFirstSecondIsRightAfterAnHourOfUptime) {
    section();
    // The clock moves on while the section sits idle. A countdown measured from the time the
    // section was built would start at 3600 + 66 s, which is 61:06.
    fakes_.clock->advance(3600);
    section().tickNow();  // nothing to count yet
    pairUntilWaiting();   // a code valid for 66 s
    // No tickNow() after the code arrives: the first drawing already has to use the current time
    // and not wait for a tick to correct it.
    EXPECT_EQ(child<QLabel>("pairingExpires")->text(), QStringLiteral("Approve it in your browser — expires in 1:06."));
}

TEST_F(SetupSectionTest, CancelWhileConnectingAbandonsTheCheckSoItsLateSuccessSavesAndStartsNothing) {
    section();
    pairUntilWaiting();
    fakes_.clock->advance(5);
    ASSERT_EQ(fakes_.pairing->polls.size(), 1u);
    // The check's clean verdict is on its way to the main thread when Cancel is pressed.
    fakes_.pairing->polls[0].completion(PairingPoll::approved("qbr_token_new9", "alice"));
    section().redraw();
    ASSERT_EQ(pairButton()->text(), QStringLiteral("Connecting…"));
    child<QPushButton>("cancelButton")->click();
    // The result is not asserted, because the cancelled check may or may not have been made by
    // now. Waiting for it gives the late verdict its chance to arrive.
    ModelOnFakes::pump([&] { return fakes_.factory->checks->makes() > 0; });
    // A condition that is never true makes this run the event loop for the full 0.3 s, so a late
    // success would have been handled before the checks below.
    ModelOnFakes::pump([] { return false; }, 0.3);
    ModelOnFakes::settle();

    EXPECT_EQ(fakes_.model().pairing().kind(), PairingState::Kind::idle);
    // The token came with the approval, but it may be stored only after a clean check. Cancelling
    // in between has to leave no trace in the keyring, in the model or in a started driver.
    EXPECT_EQ(fakes_.secrets->read(SecretAccount::driverToken), std::nullopt) << "nothing saved";
    EXPECT_FALSE(fakes_.model().hasToken());
    EXPECT_TRUE(fakes_.factory->runs().empty()) << "no driver started";
    EXPECT_FALSE(shown("connectResult"));
    // With no token stored the button returns to its first wording and not to "Connect again".
    EXPECT_EQ(pairButton()->text(), QStringLiteral("Connect to website"));
}

TEST_F(SetupSectionTest, APairingWhoseCheckFailsSaysWhyOnce) {
    // Replaced before the pairing begins, so that the check it makes ends with a revoked token
    // instead of a success.
    fakes_.factory->checks = std::make_shared<test::ScriptedDriverFactory>(ExitReason::tokenRevoked("HTTP 401"));
    section();
    pairUntilWaiting();
    fakes_.clock->advance(5);
    ASSERT_EQ(fakes_.pairing->polls.size(), 1u);
    fakes_.pairing->polls[0].completion(PairingPoll::approved("qbr_token_new9", "alice"));
    ASSERT_TRUE(ModelOnFakes::pump([&] { return fakes_.model().pairing().kind() == PairingState::Kind::failed; }));
    ModelOnFakes::settle();
    EXPECT_TRUE(shown("pairingFailed"));
    EXPECT_TRUE(child<QLabel>("pairingFailed")->text().startsWith("Disconnected — "));
    // A failed check could be reported in two places, as the pairing's failure and as the result
    // of the connection. Only the first is shown.
    EXPECT_FALSE(shown("connectResult")) << "the same words a second time";
}

TEST_F(SetupSectionTest, CheckKeyNeedsATypedOrAStoredKey) {
    auto* check = child<QPushButton>("checkKeyButton");
    auto* key = child<QLineEdit>("keyField");
    // The button follows the field and the stored key together, and either one is enough. The
    // field is cleared again below so that the stored key alone has to enable it.
    EXPECT_FALSE(check->isEnabled()) << "nothing typed, nothing stored";
    key->setText("sk-typed1234");
    EXPECT_TRUE(check->isEnabled());
    key->clear();
    fakes_.secrets->write("sk-storedabcd", SecretAccount::llmKey);
    // Writing to the fake keyring does not tell the model. The refresh makes it read the secrets
    // again, and only then can the button and the placeholder follow.
    fakes_.refreshSecrets();
    ModelOnFakes::settle();
    EXPECT_TRUE(check->isEnabled()) << "the stored key is checked";
    EXPECT_EQ(key->placeholderText(), QStringLiteral("stored ····abcd"));
}

TEST_F(SetupSectionTest, AKeyCheckKeepsTheFieldAndShowsTheStoredMask) {
    fakes_.configure();
    fakes_.secrets->write("sk-storedabcd", SecretAccount::llmKey);
    fakes_.refreshSecrets();
    child<QLineEdit>("serverField")->setText(fakes_.server);
    child<QLineEdit>("keyField")->setText("sk-typed1234");
    child<QPushButton>("checkKeyButton")->click();
    // Read straight after the click, before any waiting lets the check finish. Pairing is blocked
    // meanwhile as well.
    EXPECT_FALSE(child("checkKeyButton")->isEnabled()) << "busy while checking";
    EXPECT_FALSE(child("pairButton")->isEnabled());
    ASSERT_TRUE(ModelOnFakes::pump([&] { return shown("keyResult"); }));
    EXPECT_TRUE(child("checkKeyButton")->isEnabled());
    // A check only tries the key. The typed text has to survive it, since the user still has to
    // save it.
    EXPECT_EQ(child<QLineEdit>("keyField")->text(), QStringLiteral("sk-typed1234"));
    EXPECT_TRUE(section().findChild<QWidget*>("keyResult")->findChildren<QLabel*>().size() > 0);
    bool found = false;
    // The result is a widget holding labels, so all of them are searched and the test does not
    // depend on their order.
    for (QLabel* label : section().findChild<QWidget*>("keyResult")->findChildren<QLabel*>()) {
        if (label->text() == QStringLiteral("Key accepted ····abcd — not saved until Save key / Connect.")) found = true;
    }
    EXPECT_TRUE(found);
    ASSERT_FALSE(fakes_.factory->checks->configs().empty());
    // Shows that the check really asked for the key to be tested, not just for the connection.
    EXPECT_TRUE(fakes_.factory->checks->configs().back().checkLLM);
}

TEST_F(SetupSectionTest, ThePlainHttpSwitchWritesTheSettingAtOnce) {
    EXPECT_FALSE(fakes_.settings->allowInsecure());
    section().findChild<QWidget*>("advancedGroup");
    child<QCheckBox>("allowInsecure")->click();
    // Read with no settle() and no save step in between: the click itself has to write the
    // setting, in both directions.
    EXPECT_TRUE(fakes_.settings->allowInsecure());
    child<QCheckBox>("allowInsecure")->click();
    EXPECT_FALSE(fakes_.settings->allowInsecure());
}

TEST_F(SetupSectionTest, TheDraftsComeFromTheSettingsOnceAndRedrawsKeepWhatWasTyped) {
    // Both settings are written before child() first builds the section, which is the moment the
    // fields take their values from them.
    fakes_.settings->setServerURL("https://stored.example.invalid");
    fakes_.settings->setAllowInsecure(true);
    EXPECT_EQ(child<QLineEdit>("serverField")->text(), QStringLiteral("https://stored.example.invalid"));
    EXPECT_TRUE(child<QCheckBox>("allowInsecure")->isChecked());
    child<QLineEdit>("serverField")->setText("https://typed.example.invalid");
    // A change in the stored address causes no overwrite: after the first fill the field belongs
    // to the user, and a redraw must not replace what was typed.
    fakes_.settings->setServerURL("https://other.example.invalid");
    ModelOnFakes::settle();
    EXPECT_EQ(child<QLineEdit>("serverField")->text(), QStringLiteral("https://typed.example.invalid"));
}

TEST_F(SetupSectionTest, SaveKeyAppearsWithATokenAndATypedKey) {
    // This call also builds the section, so the button has to appear later through a redraw and
    // not because the section started out that way.
    EXPECT_FALSE(shown("saveKeyButton"));
    fakes_.configure();
    child<QLineEdit>("keyField")->setText("sk-new5678");
    ModelOnFakes::settle();
    ASSERT_TRUE(shown("saveKeyButton"));
    child<QLineEdit>("serverField")->setText(fakes_.server);
    child<QPushButton>("saveKeyButton")->click();
    // Straight after the click the save is still running, and the disabled button keeps a second
    // click from starting another one.
    EXPECT_EQ(child<QPushButton>("saveKeyButton")->text(), QStringLiteral("Saving…"));
    EXPECT_FALSE(child("saveKeyButton")->isEnabled());
    ASSERT_TRUE(ModelOnFakes::pump([&] { return shown("connectResult"); }));
    // The field is emptied only because the save succeeded. The keyring is read next to show that
    // the key was stored and not merely cleared.
    EXPECT_EQ(child<QLineEdit>("keyField")->text(), QString()) << "a clean save clears the key";
    EXPECT_EQ(fakes_.secrets->read(SecretAccount::llmKey), std::optional<std::string>("sk-new5678"));
}

TEST_F(SetupSectionTest, TheEgoRowSaysWhetherTheBrowserWasFound) {
    fakes_.openPopover();
    EXPECT_EQ(child<QLabel>("egoText")->text(), QStringLiteral("ego lite: /opt/ego/bin/ego-browser"));
    EXPECT_FALSE(shown("installEgo"));
    // The browser is looked for when the panel opens, so removing the path shows nothing until
    // openPopover() is called again.
    fakes_.egoPath.reset();
    fakes_.openPopover();
    ModelOnFakes::settle();
    EXPECT_EQ(child<QLabel>("egoText")->text(), QStringLiteral("ego lite not found"));
    ASSERT_TRUE(shown("installEgo"));
    child<QAbstractButton>("installEgo")->click();
    // Guards the back() below, as an empty list has no last element.
    ASSERT_FALSE(fakes_.opened.empty());
    EXPECT_EQ(fakes_.opened.back(), fakes_.model().egoInstallURL());
}

}  // namespace
}  // namespace qbr
