/*
 * Checks the arithmetic that places the panel by its tray icon, as plain geometry with no widget
 * shown. The placing tests give PopoverPlacement an anchor, a panel size and the usable screen
 * area, if there is one, and compare the returned top-left corner with a sum written out in the
 * expectation. The gap to the anchor is 5 points and the margin to a screen edge is 4, so changing
 * either number moves the expected values of several tests.
 */
#include "popover_placement.h"

#include <gtest/gtest.h>

namespace qbr {
namespace {

const QSizeF panel(280, 200);
const QRectF screen(0, 0, 1280, 800);

TEST(PopoverPlacement, HangsCentredFivePointsBelowTheIcon) {
    const QPointF origin = PopoverPlacement::below(QRectF(600, 0, 22, 24), panel, screen);
    // The icon spans x 600 to 622, so its centre is 611, and half of the panel's 280 lies to the
    // left of it.
    EXPECT_DOUBLE_EQ(origin.x(), 611 - 140);
    EXPECT_DOUBLE_EQ(origin.y(), 24 + 5);
}

// At the right edge the icon's centre 1261 asks for x 1121, past the limit of 996. On the second
// screen 1301 - 140 = 1161 would open on the first screen, so it becomes 1284.
TEST(PopoverPlacement, StaysFourPointsInsideTheScreenEdges) {
    struct Case {
        const char* name;
        QRectF anchor;
        QRectF visible;
        double x;
    } cases[] = {
        {"right edge", QRectF(1250, 0, 22, 24), screen, 1280 - 280 - 4},
        {"left edge", QRectF(2, 0, 22, 24), screen, 4},
        {"right edge of a second screen", QRectF(2500, 0, 22, 24), QRectF(1280, 24, 1280, 776), 2560 - 280 - 4},
        {"left edge of a second screen", QRectF(1290, 0, 22, 24), QRectF(1280, 24, 1280, 776), 1284},
    };
    for (const auto& c : cases) {
        const QPointF origin = PopoverPlacement::below(c.anchor, panel, c.visible);
        EXPECT_DOUBLE_EQ(origin.x(), c.x) << c.name;
        EXPECT_DOUBLE_EQ(origin.y(), c.anchor.bottom() + 5) << c.name;
    }
}

TEST(PopoverPlacement, OpensAboveATrayAtTheBottomOfTheScreen) {
    // Below the icon the panel would start at 805, outside an area that ends at 776, so it flips
    // to above the icon, at 571.
    const QPointF origin = PopoverPlacement::below(QRectF(1000, 776, 22, 24), panel, QRectF(0, 0, 1280, 776));
    EXPECT_DOUBLE_EQ(origin.y(), 776 - 5 - 200);
    EXPECT_DOUBLE_EQ(origin.x(), 1011 - 140);
}

TEST(PopoverPlacement, APointerOnADesktopPanelKeepsThePanelInTheUsableArea) {
    // A StatusNotifierItem tells no place, so the anchor is the pointer, which may be on the
    // desktop's own panel: the usable area leaves that panel out.
    const QRectF belowTopBar(0, 24, 1280, 776);
    const QRectF aboveBottomBar(0, 0, 1280, 772);
    // The gap is applied first and the clamp second: a pointer at 10 asks for 15 and gets 28. A
    // pointer at 790 has no room below, flips to 585 and is then pulled up to 568.
    struct Case {
        const char* name;
        QPointF pointer;
        QRectF visible;
        double y;
    } cases[] = {
        {"on a top bar", {640, 10}, belowTopBar, 24 + 4},
        {"at the very top of a top bar", {640, 0}, belowTopBar, 24 + 4},
        {"just below a top bar", {640, 30}, belowTopBar, 30 + 5},
        {"on a bottom bar", {640, 790}, aboveBottomBar, 772 - 4 - 200},
        {"just above a bottom bar", {640, 760}, aboveBottomBar, 760 - 5 - 200},
    };
    for (const auto& c : cases) {
        const QPointF origin = PopoverPlacement::below(QRectF(c.pointer, QSizeF(0, 0)), panel, c.visible);
        EXPECT_DOUBLE_EQ(origin.y(), c.y) << c.name;
        EXPECT_DOUBLE_EQ(origin.x(), 640 - 140) << c.name;
        EXPECT_TRUE(c.visible.contains(QRectF(origin, panel))) << c.name;
    }
}

TEST(PopoverPlacement, APanelAsTallAsAShortScreenAllowsStaysOnIt) {
    const QRectF laptop(0, 27, 1366, 741);  // 768 high, less a top bar
    const QSizeF tall = PopoverPlacement::fitted(QSizeF(282, 796), laptop);
    EXPECT_EQ(tall, QSizeF(282, 741 - 8)) << "4 points inside the top and the bottom";
    EXPECT_EQ(PopoverPlacement::fitted(QSizeF(282, 400), laptop), QSizeF(282, 400)) << "what fits is left alone";
    // With the icon at the top, 32 + 733 = 765 still fits above 768, so the 5 point gap is kept
    // although only 3 points remain below.
    struct Case {
        const char* name;
        QRectF anchor;
        double y;
    } cases[] = {
        {"icon at the top", QRectF(1300, 0, 22, 27), 27 + 5},
        {"icon at the bottom", QRectF(1300, 768, 22, 24), 768 - 5 - 733},
        {"pointer in the middle: fits neither below nor above", QRectF(700, 400, 0, 0), 768 - 4 - 733},
    };
    for (const auto& c : cases) {
        const QPointF origin = PopoverPlacement::below(c.anchor, tall, QRectF(0, 27, 1366, 741));
        EXPECT_DOUBLE_EQ(origin.y(), c.y) << c.name;
        EXPECT_TRUE(laptop.contains(QRectF(origin, tall))) << c.name;
    }
    // Taller than the screen (the caller did not fit it): the top stays on the screen.
    EXPECT_DOUBLE_EQ(PopoverPlacement::below(QRectF(600, 0, 22, 27), QSizeF(280, 900), laptop).y(), 31);
}

TEST(PopoverPlacement, ClampsNothingWithoutAScreen) {
    const QPointF origin = PopoverPlacement::below(QRectF(2, 0, 22, 24), panel, std::nullopt);
    EXPECT_DOUBLE_EQ(origin.x(), 13 - 140);
    EXPECT_DOUBLE_EQ(origin.y(), 29);
}

TEST(PopoverPlacement, CentresOnTheScreen) {
    EXPECT_EQ(PopoverPlacement::centred(panel, QRectF(0, 0, 1280, 800)), QPointF(500, 300));
}

// A difference of half a point is ignored and 0.6 is not. A zero or negative side means the
// content has no layout yet, so it never resizes the panel.
TEST(PopoverPlacement, ResizesOnlyForRealChangesOfALaidOutContent) {
    struct Case {
        QSizeF wanted;
        bool resize;
    } cases[] = {
        {{280, 200}, false}, {{280, 200.5}, false}, {{280.4, 199.6}, false}, {{280, 200.6}, true},
        {{281, 200}, true},  {{280, 420}, true},    {{0, 420}, false},       {{280, 0}, false},
        {{-5, 300}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PopoverPlacement::needsResize(QSizeF(280, 200), c.wanted), c.resize)
            << c.wanted.width() << "x" << c.wanted.height();
    }
}

}  // namespace
}  // namespace qbr
