#include "qstring_printer.h"

#include "lane_label.h"
#include "status_item_icon_renderer.h"
#include "symbol_image.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSet>

namespace qbr {
namespace {

constexpr Connection allConnections[] = {Connection::notSetUp, Connection::connecting, Connection::online,
                                         Connection::busy,     Connection::offline,    Connection::stopped};

TEST(StatusItemIconRenderer, TooltipNamesTheConnectionTheLanesAndAnUpdate) {
    struct Case {
        Connection connection;
        QStringList lanes;
        bool update;
        const char* tooltip;
    } cases[] = {
        {Connection::notSetUp, {}, false, "QBR Driver — not set up"},
        {Connection::connecting, {}, false, "QBR Driver — connecting"},
        {Connection::online, {}, false, "QBR Driver — online"},
        {Connection::offline, {}, false, "QBR Driver — offline"},
        {Connection::stopped, {}, false, "QBR Driver — stopped"},
        {Connection::busy, {}, false, "QBR Driver — online · busy"},
        {Connection::busy, {"a:b", "c:d:e"}, false, "QBR Driver — online · busy: b, d:e"},
        {Connection::busy, {"browser"}, false, "QBR Driver — online · busy: "},
        {Connection::busy, {"a:b"}, true, "QBR Driver — online · busy: b · update available"},
        // Lanes only count while busy.
        {Connection::online, {"a:b"}, true, "QBR Driver — online · update available"},
        {Connection::stopped, {}, true, "QBR Driver — stopped · update available"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StatusItemIconRenderer::tooltip(c.connection, c.lanes, c.update), QString::fromUtf8(c.tooltip))
            << c.tooltip;
    }
}

TEST(LaneLabel, DropsTheFirstSegmentAndEmptyPieces) {
    struct Case {
        const char* lane;
        const char* shown;
    } cases[] = {
        {"a:b", "b"}, {"c:d:e", "d:e"}, {"solo", ""}, {"", ""}, {"::x::y:", "y"}, {"browser:linkedin:acct 2", "linkedin:acct 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(LaneLabel::shown(QString::fromUtf8(c.lane)), QString::fromUtf8(c.shown)) << c.lane;
    EXPECT_EQ(LaneLabel::joined({"a:b", "c:d:e"}), QStringLiteral("b, d:e"));
    EXPECT_EQ(LaneLabel::joined({}), QString());
}

TEST(StatusItemIconRenderer, DrawsEveryConnectionAsItsOwnEighteenPointPicture) {
    QSet<QByteArray> pictures;
    for (Connection connection : allConnections) {
        ASSERT_TRUE(SymbolImage::exists(StatusItemIconRenderer::symbolName(connection)))
            << StatusItemIconRenderer::symbolName(connection).toStdString();
        const QImage one = StatusItemIconRenderer::image(connection, false, Qt::black, 1);
        ASSERT_FALSE(one.isNull());
        EXPECT_EQ(one.size(), QSize(18, 18));
        const QImage two = StatusItemIconRenderer::image(connection, false, Qt::black, 2);
        EXPECT_EQ(two.size(), QSize(36, 36));
        EXPECT_EQ(two.devicePixelRatio(), 2);
        pictures.insert(QByteArray(reinterpret_cast<const char*>(one.constBits()), one.sizeInBytes()));
        EXPECT_FALSE(StatusItemIconRenderer::icon(connection, false, Qt::black).isNull());
    }
    EXPECT_EQ(pictures.size(), 6);
}

TEST(StatusItemIconRenderer, TakesOneTintLikeATemplateImage) {
    const QColor tint(30, 120, 200);
    const QImage image =
        StatusItemIconRenderer::image(Connection::busy, true, tint, 2).convertToFormat(QImage::Format_ARGB32);
    int inked = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() < 128) continue;
            ++inked;
            EXPECT_NEAR(pixel.red(), tint.red(), 3);
            EXPECT_NEAR(pixel.green(), tint.green(), 3);
            EXPECT_NEAR(pixel.blue(), tint.blue(), 3);
        }
    }
    EXPECT_GT(inked, 50);
}

TEST(StatusItemIconRenderer, PutsTheUpdateBadgeInTheLowerRightCorner) {
    for (Connection connection : allConnections) {
        const QImage plain = StatusItemIconRenderer::image(connection, false, Qt::black, 1);
        const QImage badged = StatusItemIconRenderer::image(connection, true, Qt::black, 1);
        // Outside the 14-point symbol, inside the 5-point dot at (13, 13).
        EXPECT_EQ(plain.pixelColor(16, 16).alpha(), 0);
        EXPECT_EQ(badged.pixelColor(16, 16).alpha(), 255);
        EXPECT_EQ(badged.pixelColor(1, 1).alpha(), 0);
    }
}

TEST(SymbolImage, WhiteInTheDrawingIsAHole) {
    const QImage check = SymbolImage::render("checkmark.circle.fill", QSizeF(24, 24), Qt::black, 1);
    ASSERT_FALSE(check.isNull());
    EXPECT_EQ(check.pixelColor(12, 4).alpha(), 255);  // the filled disc
    EXPECT_LT(check.pixelColor(10, 15).alpha(), 60);  // the check knocked out of it
}

TEST(SymbolImage, EverySymbolTheViewsDrawIsBundledAndAnUnknownOneIsNone) {
    for (const char* name : {"arrow.down.circle", "terminal", "checkmark.circle", "checkmark.circle.fill",
                             "xmark.circle.fill", "exclamationmark.triangle"}) {
        EXPECT_FALSE(SymbolImage::render(name, QSizeF(12, 12), Qt::red).isNull()) << name;
    }
    EXPECT_FALSE(SymbolImage::exists("no.such.symbol"));
    EXPECT_TRUE(SymbolImage::render("no.such.symbol", QSizeF(12, 12), Qt::red).isNull());
    EXPECT_TRUE(SymbolImage::pixmap("", QSizeF(12, 12), Qt::red).isNull());
}

}  // namespace
}  // namespace qbr

namespace qbr {
namespace {

TEST(StatusItemIconRenderer, NamesAnInstalledSymbolicIconForEveryStateWithAndWithoutTheBadge) {
    const QString installed = QStringLiteral(QBR_SOURCE_DIR "/packaging/icons/hicolor/symbolic/apps/");
    QSet<QString> names;
    for (Connection connection : allConnections) {
        for (bool update : {false, true}) {
            const QString name = StatusItemIconRenderer::iconName(connection, update);
            EXPECT_TRUE(name.endsWith(QStringLiteral("-symbolic"))) << name.toStdString();
            EXPECT_TRUE(QFile::exists(installed + name + QStringLiteral(".svg"))) << "not in the package: " << name.toStdString();
            names.insert(name);
            const QIcon icon = StatusItemIconRenderer::icon(connection, update, Qt::black);
            EXPECT_EQ(icon.name(), name) << "the tray receives the name";
            EXPECT_FALSE(icon.pixmap(QSize(18, 18)).isNull()) << "and the pixmap to fall back on";
        }
    }
    EXPECT_EQ(names.size(), 12) << "each state and badge its own picture";
    EXPECT_EQ(StatusItemIconRenderer::iconName(Connection::online, true), QStringLiteral("com.qbr.QBRDriver-online-update-symbolic"));
}

}  // namespace
}  // namespace qbr
