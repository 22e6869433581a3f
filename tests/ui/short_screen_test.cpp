// The panel on a screen less tall than its column: ctest runs these on the offscreen platform with
// a 1366×768 screen, a common laptop's (the platform's own, 800×800, is tall enough; there the test
// is skipped). With the Terminal driver's banner over the open "Setup" the column is taller than
// that; the panel must stay inside the screen's usable area, with the header and the buttons in
// sight and every section reachable by scrolling — in every state, below the tray and as a window.
#include "collapsible_group.h"
#include "fake_system_tray.h"
#include "layout_check.h"
#include "menu_bar_controller.h"
#include "popover_panel.h"
#include "popover_states.h"
#include "popover_view.h"
#include "scroll_column.h"
#include "status_header.h"
#include "migration_banner.h"
#include "options_section.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QScrollBar>

#include <cstring>

namespace qbr {
namespace {

using shots::PopoverValues;
using test::FakeSystemTray;
using test::ModelOnFakes;

// `widget`'s rectangle in `ancestor`'s coordinates.
QRect rectIn(const QWidget& widget, const QWidget& ancestor) {
    return {widget.mapTo(&ancestor, QPoint(0, 0)), widget.size()};
}

// Scrolls `section` into view and says whether it is then in sight: all of it, or, for one taller
// than the scroll area, as much as fits.
::testing::AssertionResult scrollsIntoView(ScrollColumn& scroll, QWidget& section) {
    scroll.ensureWidgetVisible(&section, 0, 0);
    QApplication::processEvents();
    const QRect shown = rectIn(section, *scroll.viewport()).intersected(scroll.viewport()->rect());
    const int wanted = std::min(section.height(), scroll.viewport()->height());
    if (shown.height() >= wanted && shown.width() == section.width()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << section.metaObject()->className() << ": " << shown.height() << " of "
                                         << section.height() << " px in sight after scrolling to it";
}

TEST(ShortScreen, ThePanelStaysOnTheScreenAndEverySectionScrollsIntoView) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const bool laptop = qgetenv("QT_QPA_PLATFORM").contains("1366x768");
    if (laptop) {
        ASSERT_EQ(screen->availableGeometry().size(), QSize(1366, 768)) << "the screen the configuration asks for";
    }
    const QRect available = screen->availableGeometry();
    for (const bool tray : {true, false}) {
        for (const auto& state : shots::popoverStates()) {
            const std::string name = std::string(state.name) + (tray ? ", below the tray" : ", as a window");
            ModelOnFakes fakes;
            MenuBarController controller(
                fakes.model(), [] {}, [&fakes] { return fakes.clock->now(); }, std::make_unique<FakeSystemTray>(tray));
            state.prepare(fakes, controller.view(), PopoverValues::longest());
            ModelOnFakes::settle();
            controller.showPopover();
            ModelOnFakes::settle();

            PopoverPanel& panel = controller.panel();
            PopoverView& view = controller.view();
            const int natural = view.contentSize().height() + 2 * PopoverPanel::border;
            if (std::strcmp(state.name, "terminal-driver-found-not-set-up") == 0 && natural <= available.height()) {
                ASSERT_FALSE(laptop) << "the column this test is about (" << natural << ") fits the laptop's screen";
                GTEST_SKIP() << "the screen (" << available.height() << " high) is taller than the tallest column ("
                             << natural << "); ctest runs this on a shorter one";
            }
            ASSERT_TRUE(controller.isPopoverShown()) << name;
            EXPECT_TRUE(available.contains(panel.frameGeometry())) << name << ": the panel at " << panel.x() << ","
                                                                   << panel.y() << ", " << panel.width() << "×"
                                                                   << panel.height();
            // A window's frame, where the platform draws one, counts too.
            const int frame = panel.frameGeometry().height() - panel.height();
            EXPECT_EQ(panel.frameGeometry().height(), std::min(natural + frame, available.height() - 8)) << name;
            EXPECT_EQ(shots::layoutFaults(panel), QStringList()) << name;

            ScrollColumn& scroll = *view.scrollArea();
            const bool scrolls = natural > panel.height();
            EXPECT_EQ(scroll.verticalScrollBar()->isVisibleTo(&panel), scrolls) << name;
            EXPECT_EQ(scroll.widget()->width(), scroll.viewport()->width()) << name << ": no scrolling sideways";
            for (const QWidget* kept : {static_cast<QWidget*>(view.header()), view.findChild<QWidget*>("openLogButton"),
                                        view.findChild<QWidget*>("restartButton"), view.findChild<QWidget*>("quitButton")}) {
                ASSERT_NE(kept, nullptr);
                EXPECT_TRUE(panel.rect().contains(rectIn(*kept, panel)))
                    << name << ": " << kept->metaObject()->className() << " " << kept->objectName().toStdString()
                    << " in sight";
            }
            for (QWidget* section : {static_cast<QWidget*>(view.banner()), view.findChild<QWidget*>("setupGroup"),
                                     static_cast<QWidget*>(view.options()), static_cast<QWidget*>(view.recentJobsGroup())}) {
                if (section->isVisibleTo(&panel)) {
                    EXPECT_TRUE(scrollsIntoView(scroll, *section)) << name;
                }
            }
            if (scrolls) {
                scroll.verticalScrollBar()->setValue(scroll.verticalScrollBar()->maximum());
                QApplication::processEvents();
                EXPECT_EQ(rectIn(*view.recentJobsGroup(), *scroll.viewport()).bottom() + 1, scroll.viewport()->height())
                    << name << ": scrolled to the end, the last section ends at the area's bottom";
            }
        }
    }
}

}  // namespace
}  // namespace qbr
