#include "status_item_icon_renderer.h"

#include "app_info.h"
#include "lane_label.h"
#include "named_icon_engine.h"
#include "plain_tool_tip.h"
#include "symbol_image.h"

#include <QPainter>
#include <QPixmap>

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
    return AppInfo::bundleID() + QLatin1Char('-') + state + (updateAvailable ? QStringLiteral("-update") : QString()) +
           QStringLiteral("-symbolic");
}

QImage StatusItemIconRenderer::image(Connection connection, bool updateAvailable, const QColor& tint,
                                     qreal devicePixelRatio) {
    const QImage symbol = SymbolImage::render(symbolName(connection), QSizeF(symbolPoints, symbolPoints), tint,
                                              devicePixelRatio);
    if (symbol.isNull()) return {};
    const int pixels = int(std::ceil(iconPoints * devicePixelRatio));
    QImage icon(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    icon.setDevicePixelRatio(devicePixelRatio);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    painter.setRenderHint(QPainter::Antialiasing);
    const double origin = (iconPoints - symbolPoints) / 2;
    painter.drawImage(QPointF(origin, origin), symbol);
    if (updateAvailable) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(tint);
        painter.drawEllipse(QRectF(iconPoints - badgePoints, iconPoints - badgePoints, badgePoints, badgePoints));
    }
    return icon;
}

QIcon StatusItemIconRenderer::icon(Connection connection, bool updateAvailable, const QColor& tint) {
    QIcon out;
    for (qreal ratio : {1.0, 2.0}) {
        const QImage picture = image(connection, updateAvailable, tint, ratio);
        if (picture.isNull()) return {};
        out.addPixmap(QPixmap::fromImage(picture));
    }
    out.setIsMask(true);
    QIcon named = NamedIconEngine::icon(iconName(connection, updateAvailable), out);
    named.setIsMask(true);
    return named;
}

QString StatusItemIconRenderer::tooltip(Connection connection, const QStringList& busyLanes, bool updateAvailable) {
    QString text = QStringLiteral("QBR Driver — ");
    if (connection == Connection::busy && !busyLanes.isEmpty()) {
        text += QStringLiteral("online · busy: ") + LaneLabel::joined(busyLanes);
    } else {
        text += description(connection);
    }
    if (updateAvailable) text += QStringLiteral(" · update available");
    // The lanes are the server's names.
    return plainToolTip(text);
}

}  // namespace qbr
