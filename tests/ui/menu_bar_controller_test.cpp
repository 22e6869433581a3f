#include "menu_bar_controller.h"
#include "model_on_fakes.h"
#include "popover_panel.h"
#include "popover_view.h"
#include "status_item_icon_renderer.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QSystemTrayIcon>

namespace qbr {
namespace {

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
    MenuBarController& controller() {
        if (!controller_) {
            controller_ = std::make_unique<MenuBarController>(
                fakes_.model(), [this] { ++quits_; }, [this] { return fakes_.clock->now(); });
        }
        return *controller_;
    }
    void pressEscapeOn(QWidget* target) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
    }

    ModelOnFakes fakes_;
    std::unique_ptr<MenuBarController> controller_;
    int quits_ = 0;
};

TEST_F(MenuBarControllerTest, TheIconAndTooltipFollowTheModel) {
    controller();
    EXPECT_EQ(controller().statusItem().toolTip(), QStringLiteral("QBR Driver — not set up"));
    EXPECT_FALSE(controller().statusItem().icon().isNull());
    fakes_.configure();
    auto run = fakes_.connect("alice");
    fakes_.report(run, [](DriverObserver& o) { o.driverBusyLanesChanged({"browser:linkedin"}); });
    EXPECT_EQ(controller().statusItem().toolTip(), QStringLiteral("QBR Driver — online · busy: linkedin"));
}

TEST_F(MenuBarControllerTest, AClickOnTheIconOpensAndClosesThePanel) {
    fakes_.installLegacy("QBR_DRIVER_TOKEN=qbr_legacy_tokn\n");
    controller().statusItemClicked();
    EXPECT_TRUE(controller().isPopoverShown());
    EXPECT_TRUE(fakes_.model().legacy().has_value()) << "opening told the model, which looked for a Terminal driver";
    EXPECT_EQ(controller().panel().windowFlags() & Qt::Tool, Qt::Tool);
    EXPECT_TRUE(controller().panel().windowFlags() & Qt::FramelessWindowHint);
    controller().statusItemClicked();
    EXPECT_FALSE(controller().isPopoverShown());
}

TEST_F(MenuBarControllerTest, EscapeClosesTheOpenPanelAndIsPassedOnWhenItIsClosed) {
    KeyRecorder other;
    controller();
    pressEscapeOn(&other);
    EXPECT_EQ(other.keys, std::vector<int>{Qt::Key_Escape}) << "with the panel closed, Escape is someone else's";

    controller().showPopover();
    ASSERT_TRUE(controller().isPopoverShown());
    pressEscapeOn(controller().view().findChild<QLineEdit*>("serverField"));
    EXPECT_FALSE(controller().isPopoverShown());

    controller().showPopover();
    pressEscapeOn(&other);
    EXPECT_FALSE(controller().isPopoverShown());
    EXPECT_EQ(other.keys.size(), 1u) << "the Escape that closed the panel was consumed";

    pressEscapeOn(&other);
    EXPECT_EQ(other.keys.size(), 2u);
}

TEST_F(MenuBarControllerTest, ThePanelClosesWhenAnotherWindowTakesTheFocus) {
    QWidget other;
    other.show();
    controller().showPopover();
    ASSERT_TRUE(ModelOnFakes::pump([&] { return controller().panel().isActiveWindow(); }, 5));
    other.activateWindow();
    ASSERT_TRUE(ModelOnFakes::pump([&] { return !controller().isPopoverShown(); }, 5));
    // The click on the icon that took the focus away does not open the panel again at once.
    controller().statusItemClicked();
    EXPECT_FALSE(controller().isPopoverShown());
}

TEST_F(MenuBarControllerTest, ThePanelTakesTheContentSizeBeyondHalfAPoint) {
    controller().showPopover();
    const QSize shown = controller().view().size();
    EXPECT_EQ(shown.width(), 280);
    EXPECT_EQ(shown, controller().view().contentSize());

    controller().contentSizeChanged(QSizeF(280, shown.height() + 0.5));
    EXPECT_EQ(controller().view().size(), shown);
    controller().contentSizeChanged(QSizeF(0, 900));
    EXPECT_EQ(controller().view().size(), shown) << "a content not laid out yet";
    controller().contentSizeChanged(QSizeF(280, shown.height() + 40));
    EXPECT_EQ(controller().view().size(), QSize(280, shown.height() + 40));
}

TEST_F(MenuBarControllerTest, ThePanelGrowsWithItsContent) {
    controller().showPopover();
    const int before = controller().panel().height();
    fakes_.installLegacy("QBR_DRIVER_TOKEN=qbr_legacy_tokn\n");
    fakes_.model().popoverOpened();  // the banner appears
    // Wrapping rows may settle over more than one layout pass; the panel follows each.
    EXPECT_TRUE(ModelOnFakes::pump([&] {
        return controller().panel().height() > before && controller().view().size() == controller().view().contentSize();
    }, 5)) << controller().view().size().height() << " vs " << controller().view().contentSize().height();
}

TEST_F(MenuBarControllerTest, TheContextMenuOpensThePanelRestartsLogsAndQuits) {
    QMenu& menu = controller().contextMenu();
    QStringList titles;
    for (QAction* action : menu.actions()) {
        if (!action->isSeparator()) titles.push_back(action->text());
    }
    EXPECT_EQ(titles, (QStringList{"Open QBR Driver", "Restart", "Open log", "Quit"}));
    EXPECT_EQ(controller().statusItem().contextMenu(), &menu);

    menu.actions()[0]->trigger();
    EXPECT_TRUE(controller().isPopoverShown());
    for (QAction* action : menu.actions()) {
        if (action->text() == "Quit") action->trigger();
        if (action->text() == "Open log") action->trigger();
    }
    EXPECT_EQ(quits_, 1);
    ASSERT_FALSE(fakes_.opened.empty());
    EXPECT_EQ(fakes_.opened.back(), fakes_.log->fileURL());
}

}  // namespace
}  // namespace qbr
