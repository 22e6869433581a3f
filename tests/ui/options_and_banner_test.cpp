/*
 * Checks the migration banner's caption as plain data, then the sections of a real PopoverView
 * built on faked settings, model and clock. The widget tests find controls by object name, click
 * them and compare the settings or model with what the view shows. Changes coming from the model's
 * side reach the widgets through the event loop, so the tests settle it before looking at the
 * view. The opposite direction, from a click to a setting, is read back without settling.
 */
#include "migration_banner.h"
#include "model_on_fakes.h"
#include "options_section.h"
#include "popover_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

namespace qbr {
namespace {

using test::ModelOnFakes;

// Both sentences close the caption in each case below, whatever the install holds.
const char* const importSentence = "Import checks the token against the server first and writes nothing on failure";
const char* const shareSentence =
    "While both run they share the lanes — the server leases one job per lane, nothing runs twice, but the version "
    "and log flip between them.";

// The first part turns on agentLoaded alone: both "loaded" and "present" installs have plistExists
// set. The driver.env part lists only the secrets whose last four characters are known, and with
// neither known the whole part is dropped, so nothingHeld yields three parts instead of four.
TEST(MigrationBannerCaption, NamesTheAgentAndWhatTheEnvFileHolds) {
    LegacyInstall loadedWithToken;
    loadedWithToken.agentLoaded = true;
    loadedWithToken.plistExists = true;
    loadedWithToken.tokenLast4 = "····tokn";
    LegacyInstall presentWithBoth;
    presentWithBoth.plistExists = true;
    presentWithBoth.tokenLast4 = "····tokn";
    presentWithBoth.keyLast4 = "····skey";
    LegacyInstall nothingHeld;
    nothingHeld.plistExists = true;

    struct Case {
        const char* name;
        LegacyInstall legacy;
        QStringList parts;
    } cases[] = {
        {"loaded, token only", loadedWithToken,
         {"com.qbr.driver.service is loaded", "driver.env holds a token ····tokn", importSentence, shareSentence}},
        {"present, token and key", presentWithBoth,
         {"com.qbr.driver.service present", "driver.env holds a token ····tokn and a DeepSeek key ····skey", importSentence,
          shareSentence}},
        {"no secrets", nothingHeld, {"com.qbr.driver.service present", importSentence, shareSentence}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MigrationBanner::captionParts(c.legacy), c.parts) << c.name;
        // The caption is the same parts joined by ". ", so a part must not end in a full stop of
        // its own.
        EXPECT_EQ(MigrationBanner::caption(c.legacy), c.parts.join(". ")) << c.name;
    }
}

// Fixture that builds the popover late, so a test can first prepare the fakes and see how the view
// starts from them.
class PopoverSectionsTest : public testing::Test {
protected:
    // The first call builds and shows the view; each call then settles the event loop, so a lookup
    // through here sees pending model changes already applied.
    PopoverView& popover() {
        if (!popover_) {
            popover_ = std::make_unique<PopoverView>(fakes_.model(), [this] { return fakes_.clock->now(); }, [this] { ++quits_; });
            popover_->show();
        }
        ModelOnFakes::settle();
        return *popover_;
    }
    // findChild returns null when the name or the widget type does not match, and callers
    // dereference the result directly: a renamed object crashes the test rather than failing an
    // expectation.
    template <class W = QWidget>
    W* child(const char* name) {
        return popover().findChild<W*>(name);
    }
    // child() runs before popover_.get() is read, so this also works as the first call of a test,
    // when the popover does not exist yet. isVisibleTo asks about visibility relative to the
    // popover, not about the window being on screen.
    bool shown(const char* name) { return child(name)->isVisibleTo(popover_.get()); }

    // Declared before popover_ so that it is destroyed after it: the view is built on this model
    // and its clock callback reads fakes_.
    ModelOnFakes fakes_;
    std::unique_ptr<PopoverView> popover_;
    int quits_ = 0;
};

TEST_F(PopoverSectionsTest, TheOptionsWriteTheirSettingsAtOnce) {
    child<QCheckBox>("launchAtLogin")->click();
    // Read straight after the click with no settling in between, which is what shows the write is
    // immediate.
    EXPECT_TRUE(fakes_.settings->launchAtLogin());
    EXPECT_TRUE(child<QCheckBox>("autoStart")->isChecked()) << "auto-start is on until switched off";
    child<QCheckBox>("autoStart")->click();
    EXPECT_FALSE(fakes_.settings->autoStart());
    EXPECT_TRUE(child<QCheckBox>("notifications")->isChecked()) << "notifications are on until switched off";
    child<QCheckBox>("notifications")->click();
    EXPECT_FALSE(fakes_.settings->notifications());
    auto* mode = child<QComboBox>("keepAwakeMode");
    EXPECT_EQ(mode->currentText(), QStringLiteral("While the driver runs"));
    EXPECT_EQ(mode->itemText(1), QStringLiteral("Only while a job runs"));
    mode->setCurrentIndex(1);
    EXPECT_EQ(fakes_.settings->keepAwakeMode(), KeepAwakeMode::whileJobRuns);

    // A setting changed elsewhere shows, without writing it back.
    fakes_.settings->setKeepAwakeMode(KeepAwakeMode::always);
    // These values are the reverse of what the clicks above left behind (launch at login on,
    // notifications off), so a widget that ignored the outside change would fail below.
    fakes_.settings->setLaunchAtLogin(false);
    fakes_.settings->setNotifications(true);
    ModelOnFakes::settle();
    EXPECT_EQ(mode->currentIndex(), 0);
    EXPECT_FALSE(child<QCheckBox>("launchAtLogin")->isChecked());
    EXPECT_TRUE(child<QCheckBox>("notifications")->isChecked());
}

TEST_F(PopoverSectionsTest, AKeepAwakeTheDesktopRefusesIsSaidUnderTheChoiceUntilItIsNoLongerWanted) {
    // Set before the driver connects, because the wish to stay awake first arises when it runs.
    fakes_.assertion->refuse = true;
    fakes_.configure();
    EXPECT_FALSE(shown("keepAwakeRefused")) << "nothing is wanted before the driver runs";
    ASSERT_TRUE(fakes_.connect());
    ModelOnFakes::settle();
    EXPECT_TRUE(shown("keepAwakeRefused"));
    EXPECT_THAT(child<QLabel>("keepAwakeRefused")->text().toStdString(),
                testing::HasSubstr("would not keep this computer awake"));

    // Only while a job runs: nothing is wanted while the driver idles, so nothing is refused.
    fakes_.settings->setKeepAwakeMode(KeepAwakeMode::whileJobRuns);
    ModelOnFakes::settle();
    EXPECT_FALSE(shown("keepAwakeRefused"));
}

TEST_F(PopoverSectionsTest, TheBannerShowsWhileATerminalDriverIsFoundAndKeepHidesIt) {
    EXPECT_FALSE(shown("migrationCaption"));
    fakes_.installLegacy("QBR_SERVER_URL=http://127.0.0.1:1\nQBR_DRIVER_TOKEN=qbr_legacy_tokn\n");
    fakes_.openPopover();
    ASSERT_TRUE(fakes_.model().legacy().has_value());
    ModelOnFakes::settle();
    ASSERT_TRUE(shown("migrationCaption"));
    EXPECT_EQ(child<QLabel>("migrationCaption")->text(), MigrationBanner::caption(*fakes_.model().legacy()));
    EXPECT_EQ(child<QPushButton>("importLegacy")->text(), QStringLiteral("Import && remove")) << "shows one &";
    EXPECT_FALSE(shown("migrationMessage"));

    // Keep only drops the finding from the model; the install itself stays, which is why the next
    // opening finds it again.
    child<QPushButton>("keepLegacy")->click();
    ModelOnFakes::settle();
    EXPECT_FALSE(fakes_.model().legacy().has_value());
    EXPECT_FALSE(shown("migrationCaption"));

    fakes_.openPopover();  // still installed: the banner is back
    ModelOnFakes::settle();
    EXPECT_TRUE(shown("migrationCaption"));
}

TEST_F(PopoverSectionsTest, AfterRemoveOnlyTheEnvFileIsOfferedForDeletionAndKeptUnlessTheUserAgrees) {
    // Both answers run against the same popover, so the second round also shows that an earlier
    // refusal does not suppress a new offer.
    for (const bool agree : {false, true}) {
        fakes_.installLegacy("QBR_DRIVER_TOKEN=qbr_legacy_tokn\nQBR_LLM_API_KEY=sk-legacy-skey\n");
        fakes_.openPopover();
        ModelOnFakes::settle();
        child<QPushButton>("removeLegacyOnly")->click();
        ModelOnFakes::settle();
        ASSERT_FALSE(fakes_.model().legacy()) << "an env file alone is no Terminal driver";
        ASSERT_TRUE(fakes_.model().legacyEnvFileOffer());
        // Copied now because the offer is gone from the model once the user answers, while the
        // file is still checked after that.
        const QString path = fakes_.model().legacyEnvFileOffer()->path;
        ASSERT_TRUE(shown("migrationCaption")) << "the banner stays to ask";
        // Secrets appear only by their last four characters: qbr_legacy_tokn becomes ····tokn and
        // sk-legacy-skey becomes ····skey.
        EXPECT_EQ(child<QLabel>("migrationCaption")->text(),
                  path + " still holds the token ····tokn and the DeepSeek key ····skey in plain text, and nothing was "
                         "imported, so it is their only copy here. Delete it?");
        EXPECT_FALSE(shown("importLegacy"));
        EXPECT_TRUE(QFileInfo::exists(path)) << "nothing is deleted before the user answers";

        child<QPushButton>(agree ? "deleteLegacyEnvFile" : "keepLegacyEnvFile")->click();
        ModelOnFakes::settle();
        EXPECT_EQ(QFileInfo::exists(path), !agree) << (agree ? "deleted" : "kept");
        EXPECT_FALSE(fakes_.model().legacyEnvFileOffer());
        EXPECT_FALSE(shown("migrationCaption"));
    }
}

TEST_F(PopoverSectionsTest, ASecondImportPressReplacesAStoredToken) {
    fakes_.configure();
    fakes_.installLegacy("QBR_DRIVER_TOKEN=qbr_legacy_tokn\n");
    fakes_.openPopover();
    ModelOnFakes::settle();
    child<QPushButton>("importLegacy")->click();
    ModelOnFakes::settle();
    // Qt reads a single & in a button's text as a shortcut mark, and text() returns the raw
    // string, hence the doubled one here.
    EXPECT_EQ(child<QPushButton>("importLegacy")->text(), QStringLiteral("Replace && import")) << "shows one &";
    ASSERT_TRUE(shown("migrationMessage"));
    EXPECT_EQ(child<QLabel>("migrationMessage")->text(), *fakes_.model().migrationMessage());
}

TEST_F(PopoverSectionsTest, TheButtonsRowActsThroughTheModelAndRestartNeedsASetUpApp) {
    auto* restart = child<QPushButton>("restartButton");
    EXPECT_FALSE(restart->isEnabled());
    fakes_.configure();
    ModelOnFakes::settle();
    EXPECT_TRUE(restart->isEnabled());
    restart->click();
    EXPECT_TRUE(fakes_.run(0) != nullptr) << "Restart started the driver";
    child<QPushButton>("openLogButton")->click();
    ASSERT_FALSE(fakes_.opened.empty());
    EXPECT_EQ(fakes_.opened.back(), fakes_.log->fileURL());
    // The quit callback only counts, so the click does not end the test process.
    child<QPushButton>("quitButton")->click();
    EXPECT_EQ(quits_, 1);
}

TEST_F(PopoverSectionsTest, TheSetupGroupFollowsTheModelBothWays) {
    EXPECT_TRUE(shown("serverField"));
    fakes_.model().setSetupExpanded(false);
    ModelOnFakes::settle();
    EXPECT_FALSE(shown("serverField"));
    // Looked up by type alone, so this takes the first tool button found inside the setup group;
    // adding another one there could change which is clicked.
    child<QWidget>("setupGroup")->findChild<QToolButton*>()->click();
    // The model has changed as soon as the click returns; the field's visibility is checked only
    // after settling.
    EXPECT_TRUE(fakes_.model().setupExpanded());
    ModelOnFakes::settle();
    EXPECT_TRUE(shown("serverField"));
}

TEST_F(PopoverSectionsTest, TheColumnIs280PointsWide) {
    EXPECT_EQ(popover().contentSize().width(), 280);
    // A loose lower bound that catches a collapsed or empty column without tying the test to font
    // metrics.
    EXPECT_GT(popover().contentSize().height(), 200);
}

}  // namespace
}  // namespace qbr
