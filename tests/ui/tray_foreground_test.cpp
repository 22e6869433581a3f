#include "tray_foreground.h"

#include <gtest/gtest.h>

#include <QPainter>

namespace qbr {
namespace {

// A tray of `background` with an icon-sized blot of `ink` covering a third of it.
QImage trayPicture(const QColor& background, const QColor& ink) {
    QImage image(22, 22, QImage::Format_ARGB32);
    image.fill(background);
    QPainter painter(&image);
    painter.fillRect(QRect(4, 4, 14, 10), ink);
    return image;
}

TEST(TrayForegroundTest, TheTraysOwnColoursComeFirst) {
    // Normal, error, warning, success; 16 bits a channel.
    const std::vector<uint32_t> colors = {0xffff, 0x8000, 0x0000, 0xffff, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(TrayForeground::fromTrayColors(colors), QColor(255, 128, 0));
    EXPECT_EQ(TrayForeground::fromTrayColors({0xffff, 0xffff}), std::nullopt) << "too short to hold a colour";
    EXPECT_EQ(TrayForeground::fromTrayColors({}), std::nullopt);
}

TEST(TrayForegroundTest, TheBackgroundIsTheMostCommonColourAroundTheIcon) {
    struct Case {
        QColor background;
        QColor ink;
        QColor expected;
    };
    const Case cases[] = {
        {QColor(0x20, 0x20, 0x20), Qt::black, Qt::white},   // a dark panel with a black icon on it
        {QColor(0x2e, 0x34, 0x36), Qt::white, Qt::white},   // a dark panel already showing a white icon
        {QColor(0xf0, 0xf0, 0xf0), Qt::white, Qt::black},   // a light panel with a white (invisible) icon
        {QColor(0xdd, 0xdd, 0xdd), Qt::black, Qt::black},
        {QColor(0x1e, 0x7c, 0xf2), Qt::white, Qt::white},   // a saturated blue panel reads as dark
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TrayForeground::forBackground(trayPicture(c.background, c.ink)), c.expected) << c.background.name().toStdString();
    }
    EXPECT_EQ(TrayForeground::forBackground(QImage()), std::nullopt);
}

TEST(TrayForegroundTest, LuminanceRunsFromBlackToWhite) {
    EXPECT_DOUBLE_EQ(TrayForeground::luminance(Qt::black), 0);
    EXPECT_NEAR(TrayForeground::luminance(Qt::white), 1, 1e-9);
    EXPECT_GT(TrayForeground::luminance(Qt::green), TrayForeground::luminance(Qt::red));
}

}  // namespace
}  // namespace qbr
