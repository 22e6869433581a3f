/*
 * Tests the tray icon, its menu and the panel that MenuBarController ties to the model. The
 * fixture builds the controller on first use, so a test sets the tray's state and the secret store
 * before it calls controller(). From then on the test acts as the user or the desktop: it clicks,
 * sends keys, moves the focus or turns the fake tray on and off. Some effects are there when the
 * call returns; others need turns of the event loop, and those are awaited with pump() or
 * settle().
 */
#include "fake_system_tray.h"
#include "menu_bar_controller.h"
#include "memory_secret_store.h"
#include "model_on_fakes.h"
#include "popover_panel.h"
#include "popover_view.h"
#include "status_item_icon_renderer.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>

namespace qbr {
namespace {

using test::FakeSystemTray;
using test::ModelOnFakes;

// Records the key presses that reach it.
class KeyRecorder : public QWidget {
public:
    std::vector<int> keys;

protected:
    void keyPressEvent(QKeyEvent* event) override { keys.push_back(event->key()); }
};

class MenuBarControllerTest : public testing::Test {
protected:
    // Builds the controller at the first call and returns the same one after that. A test that
    // resets controller_ gets a new one from the next call, with the current trayAtStart_ but on
    // the same fakes.
    MenuBarController& controller() {
        if (!controller_) {
            auto tray = std::make_unique<FakeSystemTray>(trayAtStart_);
            // Taken before the move, as the unique_ptr is empty afterwards. It dangles from a
            // reset of controller_ until the next controller() call.
            tray_ = tray.get();
            controller_ = std::make_unique<MenuBarController>(
                fakes_.model(), [this] { ++quits_; }, [this] { return fakes_.clock->now(); }, std::move(tray));
        }
        return *controller_;
    }
    // sendEvent delivers at once and does not ask who has the focus, so the target may even be a
    // hidden widget. Event filters on the application still see the key first.
    void pressEscapeOn(QWidget* target) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
    }

    ModelOnFakes fakes_;
    bool trayAtStart_ = true;
    FakeSystemTray* tray_ = nullptr;  // owned by the controller
    // Declared after fakes_ and therefore destroyed before it: the controller uses the model and
    // the clock from there.
    std::unique_ptr<MenuBarController> controller_;
    int quits_ = 0;
};

TEST_F(MenuBarControllerTest, TheIconAndTooltipFollowTheModel) {
    controller();
    EXPECT_EQ(controller().statusItem().toolTip(), QStringLiteral("QBR Driver — not set up"));
    EXPECT_FALSE(controller().statusItem().icon().isNull());
    fakes_.configure();
    auto run = fakes_.connect("alice");
    // The lane is reported as "browser:linkedin" and the tooltip shows just "linkedin".
    fakes_.report(run, [](DriverObserver& o) { o.driverBusyLanesChanged({"browser:linkedin"}); });
    EXPECT_EQ(controller().statusItem().toolTip(), QStringLiteral("QBR Driver — online · busy: linkedin"));
}

// The launch changes the hidden panel once the keyring answers (the setup section opens): the panel
// opens at the size of what it shows then, not of what it showed before, and does not grow after.
TEST_F(MenuBarControllerTest, ThePanelOpensAtTheSizeOfWhatChangedWhileItWasHidden) {
    trayAtStart_ = false;  // an ordinary window, placed once as it is first shown
    auto keyring = std::make_shared<MemorySecretStore>();
    fakes_.secrets = keyring;
    keyring->setHanging(true);
    controller();
    // Stays empty while the keyring hangs, so a value in it marks the moment the launch has gone
    // on.
    std::optional<bool> showPopover;
    fakes_.model().didLaunch([&](bool show) { showPopover = show; });
    ASSERT_TRUE(ModelOnFakes::pump([&] { return keyring->hangingCalls() == 1; }));
    ModelOnFakes::settle();
    // Measured while the panel is still hidden and the keyring unanswered: the size the panel must
    // not open at.
    const int whileReading = controller().panel().height();
    keyring->setHanging(false);
    ASSERT_TRUE(ModelOnFakes::pump([&] { return showPopover.has_value(); }));
    ModelOnFakes::settle();
    ASSERT_TRUE(fakes_.model().setupExpanded()) << "not set up: the setup section opened";

    controller().showPopover();
    // Read before the event loop runs again. A panel that opened small and grew afterwards would
    // differ from this value in the last check.
    const int opened = controller().panel().height();
    ModelOnFakes::settle();
    EXPECT_GT(opened, whileReading);
    EXPECT_EQ(controller().panel().height(), opened);
}

TEST_F(MenuBarControllerTest, AClickOnTheIconOpensAndClosesThePanel) {
    // Gives the model something to find, so the test can tell that opening the panel reached it.
    fakes_.installLegacy("QBR_DRIVER_TOKEN=qbr_legacy_tokn\n");
    controller().statusItemClicked();
    EXPECT_TRUE(controller().isPopoverShown());
    EXPECT_TRUE(fakes_.model().legacy().has_value()) << "opening told the model, which looked for a Terminal driver";
    // Qt::Tool is made of several bits, some of which other window types share. Comparing the
    // whole value rules those out, which a test for non-zero would not.
    EXPECT_EQ(controller().panel().windowFlags() & Qt::Tool, Qt::Tool);
    EXPECT_TRUE(controller().panel().windowFlags() & Qt::FramelessWindowHint);
    controller().statusItemClicked();
    EXPECT_FALSE(controller().isPopoverShown());
}

TEST_F(MenuBarControllerTest, EscapeClosesTheOpenPanelAndIsPassedOnWhenItIsClosed) {
    // Stands for a widget outside the panel and shows whether an Escape went through to its
    // target.
    KeyRecorder other;
    // The controller has to exist for the first Escape, or the test would not show that it lets
    // the key pass.
    controller();
    pressEscapeOn(&other);
    EXPECT_EQ(other.keys, std::vector<int>{Qt::Key_Escape}) << "with the panel closed, Escape is someone else's";

    controller().showPopover();
    ASSERT_TRUE(controller().isPopoverShown());
    pressEscapeOn(controller().view().findChild<QLineEdit*>("serverField"));
    EXPECT_FALSE(controller().isPopoverShown());

    controller().showPopover();
    // Aimed at the other widget while the panel is open: the panel closes and the recorder still
    // counts one key.
    pressEscapeOn(&other);
    EXPECT_FALSE(controller().isPopoverShown());
    EXPECT_EQ(other.keys.size(), 1u) << "the Escape that closed the panel was consumed";

    pressEscapeOn(&other);
    EXPECT_EQ(other.keys.size(), 2u);
}

TEST_F(MenuBarControllerTest, EscapeInTheKeepAwakeDropDownClosesOnlyTheDropDown) {
    for (const bool withTray : {true, false}) {
        SCOPED_TRACE(withTray ? "the tray's panel" : "the window without a tray");
        // The old controller goes first, so that the next call builds one for the other tray
        // state.
        controller_.reset();
        trayAtStart_ = withTray;
        fakes_.configure();
        controller().showPopover();
        auto* keepAwake = controller().view().findChild<QComboBox*>("keepAwakeMode");
        ASSERT_NE(keepAwake, nullptr);
        keepAwake->showPopup();
        // The open list is a popup window of its own, and the Escape is sent there and not to the
        // combo box.
        QWidget* list = QApplication::activePopupWidget();
        ASSERT_NE(list, nullptr) << "the drop-down's list is open";
        QTest::keyClick(list, Qt::Key_Escape);
        ASSERT_TRUE(ModelOnFakes::pump([] { return QApplication::activePopupWidget() == nullptr; }, 5))
            << "Escape closed the list";
        EXPECT_TRUE(controller().isPopoverShown()) << "and left the panel open";
        // With the list gone, the same key on the combo box is the panel's again.
        pressEscapeOn(keepAwake);
        EXPECT_FALSE(controller().isPopoverShown()) << "the next Escape closes the panel";
    }
}

TEST_F(MenuBarControllerTest, ThePanelClosesWhenAnotherWindowTakesTheFocus) {
    QWidget other;
    other.show();
    controller().showPopover();
    // The panel must have the focus before it can lose it; activating the other window earlier
    // would prove nothing.
    ASSERT_TRUE(ModelOnFakes::pump([&] { return controller().panel().isActiveWindow(); }, 5));
    other.activateWindow();
    ASSERT_TRUE(ModelOnFakes::pump([&] { return !controller().isPopoverShown(); }, 5));
    // The click on the icon that took the focus away does not open the panel again at once.
    controller().statusItemClicked();
    EXPECT_FALSE(controller().isPopoverShown());
}

// A press the click monitor reports: on the desktop (where some window managers leave the focus
// where it was) it closes the panel; on the panel, in a drop-down's list or beside the window that
// stands in for a missing tray it does not.
TEST_F(MenuBarControllerTest, AMousePressOutsideThePanelClosesIt) {
    // The rows differ in where the press lands, whether there is a tray and whether the drop-down
    // is open. Only the press on the bare desktop, with a tray, closes the panel.
    struct Case {
        const char* where;
        bool withTray;
        bool inside;
        bool dropDownOpen;
        bool closes;
    } cases[] = {
        {"on the desktop", true, false, false, true},
        {"on the panel", true, true, false, false},
        {"with the drop-down's list open", true, false, true, false},
        {"beside the window without a tray", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        controller_.reset();
        trayAtStart_ = c.withTray;
        fakes_.configure();
        controller().showPopover();
        ASSERT_TRUE(controller().isPopoverShown());
        const QRect frame = controller().panel().frameGeometry();
        if (c.dropDownOpen) controller().view().findChild<QComboBox*>("keepAwakeMode")->showPopup();
        // A point 40 pixels right of and below the frame's corner lies outside the panel. In the
        // drop-down row the press is outside too, so the open list is what keeps the panel there.
        controller().mousePressedAt(c.inside ? frame.center() : frame.bottomRight() + QPoint(40, 40));
        EXPECT_EQ(controller().isPopoverShown(), !c.closes);
        // An open list would otherwise remain the active popup in the next row.
        if (QWidget* list = QApplication::activePopupWidget()) list->close();
        if (c.closes) {
            // The press on an icon whose place the tray does not tell comes first; its click must
            // not open the panel again.
            controller().statusItemClicked();
            EXPECT_FALSE(controller().isPopoverShown());
        }
    }
}

TEST_F(MenuBarControllerTest, AClickRightAfterEscapeOpensThePanelAgain) {
    controller().showPopover();
    // The panel needs the focus here, so that closing it really takes the focus away. That is the
    // case that must not be mistaken for a click elsewhere.
    ASSERT_TRUE(ModelOnFakes::pump([&] { return controller().panel().isActiveWindow(); }, 5));
    pressEscapeOn(&controller().panel());
    ASSERT_FALSE(controller().isPopoverShown());
    // The panel lost the focus as it closed; that is no click elsewhere to be explained away.
    controller().statusItemClicked();
    EXPECT_TRUE(controller().isPopoverShown());
}

TEST_F(MenuBarControllerTest, ThePanelTakesTheContentSizeBeyondHalfAPoint) {
    controller().showPopover();
    const QSize shown = controller().view().size();
    EXPECT_EQ(shown.width(), 280);
    EXPECT_EQ(shown, controller().view().contentSize());

    // Exactly half a point more changes nothing, while 40 points more, at the end, are taken over
    // in full. A width of 0 is turned down whatever the height says.
    controller().contentSizeChanged(QSizeF(280, shown.height() + 0.5));
    EXPECT_EQ(controller().view().size(), shown);
    controller().contentSizeChanged(QSizeF(0, 900));
    EXPECT_EQ(controller().view().size(), shown) << "a content not laid out yet";
    controller().contentSizeChanged(QSizeF(280, shown.height() + 40));
    EXPECT_EQ(controller().view().size(), QSize(280, shown.height() + 40));
}

TEST_F(MenuBarControllerTest, ThePanelGrowsWithItsContent) {
    // With "Setup" closed, so that the banner over it still fits the screen.
    fakes_.model().setSetupExpanded(false);
    controller().showPopover();
    const int before = controller().panel().height();
    // Installed after the first opening, so the height taken above is without the banner. The
    // model finds the driver when it is told of the next opening.
    fakes_.installLegacy("QBR_DRIVER_TOKEN=qbr_legacy_tokn\n");
    fakes_.openPopover();  // the banner appears
    // Wrapping rows may settle over more than one layout pass; the panel follows each.
    EXPECT_TRUE(ModelOnFakes::pump([&] {
        // Growth alone could be seen halfway through the layout, so the view must also have
        // reached the size its content asks for.
        return controller().panel().height() > before && controller().view().size() == controller().view().contentSize();
    }, 5)) << controller().view().size().height() << " vs " << controller().view().contentSize().height();
}

// The entries the context menu shows.
QStringList shownTitles(QMenu& menu) {
    QStringList titles;
    for (QAction* action : menu.actions()) {
        // The menu keeps entries it does not offer at the moment as hidden actions, so actions()
        // alone would list more than the user sees.
        if (!action->isSeparator() && action->isVisible()) titles.push_back(action->text());
    }
    return titles;
}

TEST_F(MenuBarControllerTest, TheContextMenuOpensThePanelRestartsLogsAndQuits) {
    QMenu& menu = controller().contextMenu();
    EXPECT_EQ(shownTitles(menu), (QStringList{"Open QBR Driver", "Pause for 1 hour", "Pause until tomorrow",
                                              "Pause until resumed", "Restart", "Open log", "Quit"}));
    EXPECT_EQ(controller().statusItem().contextMenu(), &menu);

    // The first action is the "Open QBR Driver" entry checked above.
    menu.actions()[0]->trigger();
    EXPECT_TRUE(controller().isPopoverShown());
    for (QAction* action : menu.actions()) {
        if (action->text() == "Quit") action->trigger();
        if (action->text() == "Open log") action->trigger();
    }
    // The quit callback given to the controller just counts, so the test goes on after "Quit".
    EXPECT_EQ(quits_, 1);
    ASSERT_FALSE(fakes_.opened.empty());
    EXPECT_EQ(fakes_.opened.back(), fakes_.log->fileURL());
}

TEST_F(MenuBarControllerTest, ThePausesInTheMenuGiveWayToResumeAndTheTooltipSaysUntilWhen) {
    fakes_.configure();
    QMenu& menu = controller().contextMenu();
    // Triggers the visible entry with this title and returns false if there is none. Asserting on
    // the result therefore also checks that the menu offers the entry.
    const auto trigger = [&menu](const QString& title) {
        for (QAction* action : menu.actions()) {
            if (action->text() != title || !action->isVisible()) continue;
            action->trigger();
            return true;
        }
        return false;
    };
    ASSERT_TRUE(trigger("Pause for 1 hour"));
    EXPECT_TRUE(fakes_.model().supervisor().held());
    // The entries are compared before the event loop runs, so the menu must have changed by the
    // time the action returns. The tooltip is read after settle().
    EXPECT_EQ(shownTitles(menu), (QStringList{"Open QBR Driver", "Resume", "Restart", "Open log", "Quit"}));
    ModelOnFakes::settle();
    // The fakes' clock starts at 10:00 UTC; the hour ends at 11:00 UTC, shown in local time.
    const QString until = QDateTime::fromSecsSinceEpoch(1788516000 + 3600).toLocalTime().toString("HH:mm");
    EXPECT_EQ(controller().statusItem().toolTip(), "QBR Driver — Paused until " + until);
    // "Restart" stays in the menu during a pause but is greyed out, so it is looked up among the
    // actions and not by its absence from the titles.
    for (QAction* action : menu.actions()) {
        if (action->text() == "Restart") {
            EXPECT_FALSE(action->isEnabled()) << "a restart would not start a paused driver";
        }
    }

    ASSERT_TRUE(trigger("Resume"));
    EXPECT_FALSE(fakes_.model().supervisor().held());
    EXPECT_TRUE(shownTitles(menu).contains("Pause until resumed"));
    ModelOnFakes::settle();
    EXPECT_FALSE(controller().statusItem().toolTip().contains("Paused"));
}

TEST_F(MenuBarControllerTest, WithoutATrayThePanelIsAnOrdinaryWindowThatClosingHides) {
    trayAtStart_ = false;
    QWidget other;
    other.show();
    controller();
    EXPECT_TRUE(controller().isWindowMode());
    EXPECT_FALSE(controller().statusItem().isVisible()) << "no icon where there is no tray";
    controller().showPopover();
    PopoverPanel& window = controller().panel();
    ASSERT_TRUE(window.isVisible());
    EXPECT_FALSE(window.windowFlags() & Qt::FramelessWindowHint);
    // The mask leaves just the window type. Qt::Tool shares bits with an ordinary window, so the
    // types are compared as whole values.
    EXPECT_NE(window.windowFlags() & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(window.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(window.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("QBR Driver"));

    // Another window taking the focus leaves an ordinary window open.
    ASSERT_TRUE(ModelOnFakes::pump([&] { return window.isActiveWindow(); }, 5));
    other.activateWindow();
    ASSERT_TRUE(ModelOnFakes::pump([&] { return !window.isActiveWindow(); }, 5));
    // The condition is never true, so this runs the event loop for 0.2 seconds and gives a wrongly
    // scheduled close time to happen.
    ModelOnFakes::pump([] { return false; }, 0.2);
    EXPECT_TRUE(controller().isPopoverShown());

    // The close button hides it; the application goes on.
    EXPECT_FALSE(window.close()) << "closing is refused: the window only hides";
    EXPECT_FALSE(controller().isPopoverShown());
    EXPECT_EQ(quits_, 0);
    controller().showPopover();
    EXPECT_TRUE(controller().isPopoverShown()) << "it can be shown again (a second launch does this)";
}

TEST_F(MenuBarControllerTest, TheWindowBecomesThePanelWhenATrayComesAndBackWhenItGoes) {
    trayAtStart_ = false;
    controller().showPopover();
    ASSERT_TRUE(controller().isWindowMode());

    // The fake emits its signal inside this call, and the mode and the icon are checked right
    // after it. The panel comes back later, so that is awaited.
    tray_->setAvailable(true);
    EXPECT_FALSE(controller().isWindowMode());
    EXPECT_TRUE(controller().statusItem().isVisible()) << "the icon came back";
    EXPECT_TRUE(ModelOnFakes::pump([&] { return controller().isPopoverShown(); }, 5))
        << "the open window is shown again as the panel, once the icon has its place";
    EXPECT_EQ(controller().panel().windowFlags() & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(controller().panel().windowFlags() & Qt::FramelessWindowHint);

    // Closed before the tray goes, so the change back to a window has nothing to show again.
    controller().hidePopover();
    tray_->setAvailable(false);
    EXPECT_TRUE(controller().isWindowMode());
    EXPECT_FALSE(controller().statusItem().isVisible());
    EXPECT_FALSE(controller().isPopoverShown()) << "a closed panel stays closed when the tray goes";
}

// The panel's widgets, fonts and text layout cost some megabytes: an application that stays in the
// tray never builds them, and a panel built late still takes the tray's state of that moment.
TEST_F(MenuBarControllerTest, ThePanelIsBuiltWhenFirstOpenedAsTheTrayIsThen) {
    // Counts through the application's top-level widgets, since asking the controller for its
    // panel would need one to exist.
    const auto panels = [] {
        int count = 0;
        for (QWidget* widget : QApplication::topLevelWidgets()) count += qobject_cast<PopoverPanel*>(widget) != nullptr;
        return count;
    };
    // The counts below are compared with this one, so a panel left from elsewhere does not upset
    // them.
    const int before = panels();
    controller();
    fakes_.configure();
    ModelOnFakes::settle();
    EXPECT_EQ(panels(), before) << "no panel before it is needed";
    EXPECT_FALSE(controller().isPopoverShown());
    controller().hidePopover();  // nothing to hide, and nothing built for it
    EXPECT_EQ(panels(), before);

    // The tray goes while there is no panel to change. The window built by the showPopover() below
    // must therefore take its shape from the state at that time.
    tray_->setAvailable(false);
    EXPECT_TRUE(controller().isWindowMode());
    EXPECT_EQ(panels(), before);
    controller().showPopover();
    EXPECT_EQ(panels(), before + 1);
    ASSERT_TRUE(controller().isPopoverShown());
    EXPECT_NE(controller().panel().windowFlags() & Qt::WindowType_Mask, Qt::Tool)
        << "built after the tray went away: an ordinary window";
    EXPECT_EQ(controller().panel().windowTitle(), QStringLiteral("QBR Driver"));
}

TEST_F(MenuBarControllerTest, TheIconTakesTheTraysColourAndCarriesItsSymbolicName) {
    controller();
    // Returns the colour of the last pixel, row by row, whose alpha is above 200. Fainter pixels,
    // such as smoothed edges, are passed over because they do not show the full ink colour.
    auto darkestPixel = [&] {
        const QImage image = controller().statusItem().icon().pixmap(QSize(18, 18)).toImage();
        QColor ink;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.alpha() > 200) ink = pixel;
            }
        }
        return ink;
    };
    tray_->setForeground(QColor(Qt::white));
    // Setting the fake's colour emits no signal, so the icon is redrawn by hand after each change.
    controller().updateIcon();
    EXPECT_EQ(darkestPixel().rgb(), QColor(Qt::white).rgb()) << "the tray's colour, whatever the palette says";
    tray_->setForeground(QColor(Qt::black));
    controller().updateIcon();
    EXPECT_EQ(darkestPixel().rgb(), QColor(Qt::black).rgb());
    // The name follows the model's state, here one that is not set up, as in the tooltip test.
    EXPECT_EQ(controller().statusItem().icon().name(), QStringLiteral("com.qbr.QBRDriver-not-set-up-symbolic"));
}

}  // namespace
}  // namespace qbr
