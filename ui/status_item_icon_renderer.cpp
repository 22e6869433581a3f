/*
 * Maps a connection to a symbol name, a wording and a themed icon name, and paints the tray
 * picture from that symbol. icon() calls image() for each entry of slotPixels; image() renders the
 * symbol, cuts the update badge into it and sharpens small results. The pictures then go to
 * NamedIconEngine with the name from iconName(). No state is kept between calls.
 */
#include "status_item_icon_renderer.h"

#include "app_info.h"
#include "lane_label.h"
#include "named_icon_engine.h"
#include "plain_tool_tip.h"
#include "symbol_image.h"

#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cmath>

namespace qbr {

QString StatusItemIconRenderer::symbolName(Connection connection) {
    switch (connection) {
    case Connection::notSetUp: return QStringLiteral("antenna.radiowaves.left.and.right.slash");
    case Connection::connecting: return QStringLiteral("arrow.triangle.2.circlepath");
    case Connection::online: return QStringLiteral("antenna.radiowaves.left.and.right");
    case Connection::busy: return QStringLiteral("antenna.radiowaves.left.and.right.circle.fill");
    case Connection::offline: return QStringLiteral("exclamationmark.arrow.circlepath");
    case Connection::stopped: return QStringLiteral("xmark.octagon");
    }
    // A value outside the enum gives an empty name, for which SymbolImage::render() returns a null
    // image; image() and icon() then return null too.
    return {};
}

QString StatusItemIconRenderer::description(Connection connection) {
    switch (connection) {
    case Connection::notSetUp: return QStringLiteral("not set up");
    case Connection::connecting: return QStringLiteral("connecting");
    case Connection::online: return QStringLiteral("online");
    case Connection::busy: return QStringLiteral("online · busy");
    case Connection::offline: return QStringLiteral("offline");
    case Connection::stopped: return QStringLiteral("stopped");
    }
    return {};
}

QString StatusItemIconRenderer::iconName(Connection connection, bool updateAvailable) {
    QString state;
    switch (connection) {
    case Connection::notSetUp: state = QStringLiteral("not-set-up"); break;
    case Connection::connecting: state = QStringLiteral("connecting"); break;
    case Connection::online: state = QStringLiteral("online"); break;
    case Connection::busy: state = QStringLiteral("busy"); break;
    case Connection::offline: state = QStringLiteral("offline"); break;
    case Connection::stopped: state = QStringLiteral("stopped"); break;
    }
    // Busy with an update ends in "-busy-update-symbolic". Icon themes recognise recolourable
    // icons by the "-symbolic" ending, so it has to stay last.
    return AppInfo::bundleID() + QLatin1Char('-') + state + (updateAvailable ? QStringLiteral("-update") : QString()) +
           QStringLiteral("-symbolic");
}

namespace {

// The edge pixels a drawing covers less than this share of are cleared, those it covers more than
// `solid` of are filled; in between the coverage is stretched.
constexpr int grazed = 72;
constexpr int solid = 150;

// Needs Format_ARGB32, because the pixels are written back with straight, not premultiplied,
// alpha. The tint replaces each pixel's colour; only the alpha is taken from the drawing.
void sharpen(QImage& image, const QColor& tint) {
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // Alpha 72 or less becomes 0, 150 or more becomes 255, and 111 becomes 39 * 255 / 78 =
            // 127.
            const int alpha = std::clamp((qAlpha(line[x]) - grazed) * 255 / (solid - grazed), 0, 255);
            QColor pixel = tint;
            pixel.setAlpha(alpha);
            line[x] = pixel.rgba();
        }
    }
}

}  // namespace

QImage StatusItemIconRenderer::image(Connection connection, bool updateAvailable, const QColor& tint, int pixels,
                                     qreal devicePixelRatio) {
    // In device pixels throughout: every part of the picture starts and ends on a whole pixel.
    // The symbols keep a margin of their own (a twelfth of their box), which is all a small
    // slot needs.
    const int margin = pixels <= 24 ? 0 : pixels / 16;
    // A 48-pixel slot has margin 3 and a 42-pixel symbol.
    const int symbolPixels = pixels - 2 * margin;
    const QImage symbol = SymbolImage::render(symbolName(connection), QSizeF(symbolPixels, symbolPixels), tint, 1);
    if (symbol.isNull()) return {};
    QImage icon(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawImage(QPoint(margin, margin), symbol);
    if (updateAvailable) {
        // At 22 pixels the dot is 7 wide (7.48 rounded) and the gap 2, so the badge starts at 15
        // and the cleared ring at 13.
        const int dot = int(std::lround(pixels * 0.34));
        const int gap = std::max(1, int(std::lround(pixels / 11.0)));
        const QRectF badge(pixels - dot, pixels - dot, dot, dot);
        painter.setPen(Qt::NoPen);
        // Clear mode erases what the brush covers whatever its colour, so the black never shows.
        // It must run before the dot is painted, since the larger ellipse would erase that too.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        painter.setBrush(Qt::black);
        painter.drawEllipse(badge.adjusted(-gap, -gap, gap, gap));
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.setBrush(tint);
        painter.drawEllipse(badge);
    }
    painter.end();
    icon = icon.convertToFormat(QImage::Format_ARGB32);
    if (pixels <= 32) sharpen(icon, tint);
    // Set last: a ratio on the image would scale the painter's coordinates, which are device
    // pixels here.
    icon.setDevicePixelRatio(devicePixelRatio);
    return icon;
}

QIcon StatusItemIconRenderer::icon(Connection connection, bool updateAvailable, const QColor& tint) {
    QIcon out;
    for (int pixels : slotPixels) {
        const QImage picture = image(connection, updateAvailable, tint, pixels);
        if (picture.isNull()) return {};
        out.addPixmap(QPixmap::fromImage(picture));
    }
    out.setIsMask(true);
    QIcon named = NamedIconEngine::icon(iconName(connection, updateAvailable), out);
    named.setIsMask(true);
    return named;
}

QString StatusItemIconRenderer::tooltip(Connection connection, const QStringList& busyLanes, bool updateAvailable,
                                        const QString& pauseTitle) {
    QString text = QStringLiteral("QBR Driver — ");
    // A pause title outranks the connection, and busy without lanes falls back to description().
    // The update note follows in every case.
    if (!pauseTitle.isEmpty()) {
        text += pauseTitle;
    } else if (connection == Connection::busy && !busyLanes.isEmpty()) {
        text += QStringLiteral("online · busy: ") + LaneLabel::joined(busyLanes);
    } else {
        text += description(connection);
    }
    if (updateAvailable) text += QStringLiteral(" · update available");
    // The lanes are the server's names.
    return plainToolTip(text);
}

}  // namespace qbr
