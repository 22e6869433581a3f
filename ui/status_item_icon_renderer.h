#pragma once

#include "connection.h"

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>
#include <QStringList>

namespace qbr {

// Turns the app's state into what the tray shows: the icon for the model's connection, with a
// badge when an update is available, and the tooltip. Pure; the menu bar controller calls it
// whenever the model changes.
//
// The icon is 18 × 18 points: the connection's symbol at 14 points in the middle and, when an
// update is available, a 5-point dot in the lower-right corner. Both take one tint, like a
// template image: an XEmbed tray cannot tint an icon, so the caller passes a colour that reads on
// that tray. The icon also carries the name of the same picture installed as a symbolic icon in
// the hicolor theme (iconName()), which a StatusNotifierItem host looks up and tints itself.
class StatusItemIconRenderer {
public:
    static constexpr double iconPoints = 18;
    static constexpr double symbolPoints = 14;
    static constexpr double badgePoints = 5;

    // The bundled symbol of each connection ("antenna.radiowaves.left.and.right", ...).
    static QString symbolName(Connection connection);
    // "not set up", "connecting", "online", "online · busy", "offline", "stopped".
    static QString description(Connection connection);

    // The icon at one device pixel ratio; null when the connection's symbol is not bundled.
    static QImage image(Connection connection, bool updateAvailable, const QColor& tint, qreal devicePixelRatio = 1);
    // "com.qbr.QBRDriver-" and the connection ("not-set-up", "connecting", "online", "busy",
    // "offline", "stopped"), "-update" when an update is available, then "-symbolic": the names of
    // packaging/icons/hicolor/symbolic/apps/*.svg.
    static QString iconName(Connection connection, bool updateAvailable);
    // image() at 1× and 2×, for the tray to pick from, named iconName(); null when the symbol is
    // not bundled.
    static QIcon icon(Connection connection, bool updateAvailable, const QColor& tint);

    // "QBR Driver — " and the description; for busy with some lane busy, "QBR Driver — online ·
    // busy: " and the lanes as LaneLabel shows them; " · update available" appended when one is.
    static QString tooltip(Connection connection, const QStringList& busyLanes, bool updateAvailable);
};

}  // namespace qbr
