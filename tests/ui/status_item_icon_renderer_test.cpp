/*
 * Checks what the tray shows for each connection: the tooltip, the drawn picture with or without
 * the update dot, and the icon's name and sizes. The pictures are rendered into images and judged
 * pixel by pixel, mostly by alpha, since one tint colours all of the ink. LaneLabel and
 * SymbolImage are tested here too, because tooltips shorten lanes in the same way and the
 * connection pictures are named symbols. The tests share the list of connections and the
 * renderer's slot sizes, but no changing state.
 */
#include "qstring_printer.h"

#include "lane_label.h"
#include "status_item_icon_renderer.h"
#include "symbol_image.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QIcon>
#include <QPixmap>

#include <cmath>
#include <string>
#include <QSet>

namespace qbr {
namespace {

// Kept by hand: a new connection has to be added here, and the expected 6 pictures and 12 icon
// names below grow with it.
constexpr Connection allConnections[] = {Connection::notSetUp, Connection::connecting, Connection::online,
                                         Connection::busy,     Connection::offline,    Connection::stopped};

// The parts come in a fixed order: connection, lanes, update. Busy without a lane drops the colon
// too, and the update notice follows any of the states tried here.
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
        {Connection::busy, {"browser"}, false, "QBR Driver — online · busy: browser"},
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

// Empty pieces go first, then the first of the remaining segments, unless it is the only one.
// "::x::y:" leaves x and y and shows "y"; "solo:" leaves one piece and keeps it. An empty lane
// stays empty.
TEST(LaneLabel, DropsTheFirstSegmentAndEmptyPiecesButNeverTheOnlyOne) {
    struct Case {
        const char* lane;
        const char* shown;
    } cases[] = {
        {"a:b", "b"}, {"c:d:e", "d:e"}, {"solo", "solo"}, {"solo:", "solo"}, {":solo", "solo"}, {"", ""},
        {"::x::y:", "y"}, {"browser:linkedin:acct 2", "linkedin:acct 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(LaneLabel::shown(QString::fromUtf8(c.lane)), QString::fromUtf8(c.shown)) << c.lane;
    EXPECT_EQ(LaneLabel::joined({"a:b", "c:d:e"}), QStringLiteral("b, d:e"));
    EXPECT_EQ(LaneLabel::joined({}), QString());
}

TEST(StatusItemIconRenderer, DrawsEveryConnectionAsItsOwnPictureForEachSlot) {
    for (int pixels : StatusItemIconRenderer::slotPixels) {
        QSet<QByteArray> pictures;
        for (Connection connection : allConnections) {
            ASSERT_TRUE(SymbolImage::exists(StatusItemIconRenderer::symbolName(connection)))
                << StatusItemIconRenderer::symbolName(connection).toStdString();
            const QImage image = StatusItemIconRenderer::image(connection, false, Qt::black, pixels);
            ASSERT_FALSE(image.isNull());
            EXPECT_EQ(image.size(), QSize(pixels, pixels));
            // QByteArray copies the pixels, so the entry outlives the image. Equal pictures fall
            // together in the set, and a count below 6 means two connections look alike.
            pictures.insert(QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes()));
        }
        EXPECT_EQ(pictures.size(), 6) << pixels;
    }
    // The size is given in device pixels: at a ratio of 2 the image stays 44 pixels wide and
    // covers 22 logical ones.
    const QImage two = StatusItemIconRenderer::image(Connection::online, false, Qt::black, 44, 2);
    EXPECT_EQ(two.size(), QSize(44, 44));
    EXPECT_EQ(two.devicePixelRatio(), 2);
}

// What a tray shows at 1×: the symbol fills most of its slot, and its pixels are
// mostly solid ink, not the grey of a small drawing smoothed over the pixel grid.
TEST(StatusItemIconRenderer, FillsTheSlotWithCrispLinesAtOneX) {
    for (int pixels : {16, 22, 24}) {
        for (Connection connection : allConnections) {
            const QImage image = StatusItemIconRenderer::image(connection, false, Qt::black, pixels);
            QRect inked;
            int any = 0, solid = 0;
            for (int y = 0; y < pixels; ++y) {
                for (int x = 0; x < pixels; ++x) {
                    const int alpha = image.pixelColor(x, y).alpha();
                    if (alpha == 0) continue;
                    // Grows the box around every pixel with any ink; uniting with the initial null
                    // rectangle simply gives the first pixel.
                    inked |= QRect(x, y, 1, 1);
                    ++any;
                    if (alpha >= 224) ++solid;
                }
            }
            const auto name = StatusItemIconRenderer::symbolName(connection).toStdString() + " at " + std::to_string(pixels);
            // The longer side must cover at least 70 % of the slot, in whole numbers to avoid
            // rounding: at 22 pixels that is 15.4, so 16 or more.
            EXPECT_GE(std::max(inked.width(), inked.height()) * 10, pixels * 7) << name;
            // At least 45 % of the inked pixels must be nearly opaque, with an alpha of 224 or
            // more: of 100 inked pixels, 45.
            EXPECT_GE(solid * 20, any * 9) << name << ": " << solid << " of " << any << " inked pixels solid";
        }
    }
}

TEST(StatusItemIconRenderer, TakesOneTintLikeATemplateImage) {
    const QColor tint(30, 120, 200);
    for (int pixels : {22, 48}) {
        const QImage image =
            StatusItemIconRenderer::image(Connection::busy, true, tint, pixels).convertToFormat(QImage::Format_ARGB32);
        int inked = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // Fainter pixels are skipped because their colour loses precision when it is
                // stored multiplied by a low alpha. The tolerance of 3 below covers what rounding
                // remains.
                if (pixel.alpha() < 128) continue;
                ++inked;
                EXPECT_NEAR(pixel.red(), tint.red(), 3);
                EXPECT_NEAR(pixel.green(), tint.green(), 3);
                EXPECT_NEAR(pixel.blue(), tint.blue(), 3);
            }
        }
        // Keeps a blank image from passing, since the loop above would then have compared nothing:
        // at 22 pixels more than 66 must be inked.
        EXPECT_GT(inked, pixels * 3);
    }
}

TEST(StatusItemIconRenderer, PutsTheUpdateDotInTheLowerRightCornerWithAGapAroundIt) {
    for (int pixels : StatusItemIconRenderer::slotPixels) {
        // The dot's diameter is 34 % of the slot, rounded: 22 pixels give 7.48, so 7. Its centre
        // is then at 22 - 3.5 = 18.5 both ways, which makes it touch the right and bottom edges.
        const int dot = int(std::lround(pixels * 0.34));
        const QPointF centre(pixels - dot / 2.0, pixels - dot / 2.0);
        for (Connection connection : allConnections) {
            const QImage badged = StatusItemIconRenderer::image(connection, true, Qt::black, pixels);
            const auto name = StatusItemIconRenderer::symbolName(connection).toStdString() + " at " + std::to_string(pixels);
            EXPECT_EQ(badged.pixelColor(int(centre.x()), int(centre.y())).alpha(), 255) << name;
            // Every pixel whose centre lies half a pixel outside the dot's edge is clear: the dot
            // never touches the symbol, the busy symbol's filled disc included.
            for (int y = 0; y < pixels; ++y) {
                for (int x = 0; x < pixels; ++x) {
                    // Measured from the pixel's middle, hence the added halves. With a 7-pixel dot
                    // the ring lies between 3.9 and 4.1 from the centre; pixel (14, 18) is exactly
                    // 4 away and must be nearly clear.
                    const double distance = std::hypot(x + 0.5 - centre.x(), y + 0.5 - centre.y());
                    if (distance > dot / 2.0 + 0.4 && distance < dot / 2.0 + 0.6) {
                        EXPECT_LT(badged.pixelColor(x, y).alpha(), 40) << name << " at " << x << "," << y;
                    }
                }
            }
        }
    }
}

// White areas become transparent, so the tray's own background shows through them whatever the
// tint. That is why alpha is compared here and not colour.
TEST(SymbolImage, WhiteInTheDrawingIsAHole) {
    const QImage check = SymbolImage::render("checkmark.circle.fill", QSizeF(24, 24), Qt::black, 1);
    ASSERT_FALSE(check.isNull());
    EXPECT_EQ(check.pixelColor(12, 4).alpha(), 255);  // the filled disc
    EXPECT_LT(check.pixelColor(10, 15).alpha(), 60);  // the check knocked out of it
}

// An unknown or empty name yields a null image or pixmap, which callers can test for. The list is
// written out by hand, so a symbol newly used by a view needs an entry to be covered.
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
    // Looks in the source tree's packaging folder, not among the icons installed on the machine,
    // so the result does not depend on what is installed. The build has to define QBR_SOURCE_DIR
    // as a string literal for the pieces to join.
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
            EXPECT_FALSE(icon.pixmap(QSize(22, 22)).isNull()) << "and the pixmap to fall back on";
        }
    }
    // Six connections, each with and without the badge, make 12; a shared name would shrink the
    // set.
    EXPECT_EQ(names.size(), 12) << "each state and badge its own picture";
    // A StatusNotifierItem sends the icon's sizes as its pixmaps: one drawn for each slot, not one
    // scaled to them.
    const QIcon icon = StatusItemIconRenderer::icon(Connection::busy, true, Qt::black);
    QList<QSize> expected;
    for (int pixels : StatusItemIconRenderer::slotPixels) {
        expected << QSize(pixels, pixels);
        // Equality to the last pixel shows that the size was drawn for its slot, as a scaled copy
        // would differ. The pixmap is first converted to a fixed format so that the two images can
        // be compared.
        EXPECT_EQ(icon.pixmap(QSize(pixels, pixels)).toImage().convertToFormat(QImage::Format_ARGB32),
                  StatusItemIconRenderer::image(Connection::busy, true, Qt::black, pixels))
            << pixels;
    }
    // Compared as a list, so the sizes must also come in the order of slotPixels, with none extra.
    EXPECT_EQ(icon.availableSizes(), expected);
    // Spells out one complete name, because the tray finds the icon file by it: renaming either
    // the code's parts or the packaged files alone would break the match.
    EXPECT_EQ(StatusItemIconRenderer::iconName(Connection::online, true), QStringLiteral("com.qbr.QBRDriver-online-update-symbolic"));
}

}  // namespace
}  // namespace qbr
