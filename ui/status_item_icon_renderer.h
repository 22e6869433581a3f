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
// The icon is drawn for the square slot it gets, in whole device pixels: the connection's symbol
// filling the slot (bar its own small margin) and, when an update is available, a dot of a
// third of the slot in the lower-right corner, cut out of the symbol with a clear gap around it so
// that it never merges with a filled symbol. Small slots are drawn crisp: edge pixels that the
// drawing only grazes are dropped and those it nearly covers are filled, so the symbol reads as
// solid lines, not a grey blur. Both take one tint, like a template image: an XEmbed tray cannot tint an icon, so the caller passes a colour that reads on
// that tray. The icon also carries the name of the same picture installed as a symbolic icon in
// the hicolor theme (iconName()), which a StatusNotifierItem host looks up and tints itself.
class StatusItemIconRenderer {
public:
    // The slots trays give an icon, in pixels: 16, 22 and 24 at 1×, 32 and 48 at 2× (or at
    // 1× on a large panel). icon() holds a picture drawn for each.
    static constexpr int slotPixels[] = {16, 22, 24, 32, 48};

    // The bundled symbol of each connection ("antenna.radiowaves.left.and.right", ...).
    static QString symbolName(Connection connection);
    // "not set up", "connecting", "online", "online · busy", "offline", "stopped".
    static QString description(Connection connection);

    // The icon drawn for a slot of `pixels` × `pixels` device pixels, marked with
    // `devicePixelRatio`; null when the connection's symbol is not bundled.
    static QImage image(Connection connection, bool updateAvailable, const QColor& tint, int pixels,
                        qreal devicePixelRatio = 1);
    // "com.qbr.QBRDriver-" and the connection ("not-set-up", "connecting", "online", "busy",
    // "offline", "stopped"), "-update" when an update is available, then "-symbolic": the names of
    // packaging/icons/hicolor/symbolic/apps/*.svg.
    static QString iconName(Connection connection, bool updateAvailable);
    // image() for each of slotPixels, for the tray to pick from (a StatusNotifierItem sends them
    // all as its pixmaps), named iconName(); null when the symbol is not bundled.
    static QIcon icon(Connection connection, bool updateAvailable, const QColor& tint);

    // "QBR Driver — " and the description; for busy with some lane busy, "QBR Driver — online ·
    // busy: " and the lanes as LaneLabel shows them; " · update available" appended when one is.
    // A paused driver's tooltip names the pause (`pauseTitle`, "Paused until 14:30") instead.
    static QString tooltip(Connection connection, const QStringList& busyLanes, bool updateAvailable,
                           const QString& pauseTitle = {});
};

}  // namespace qbr
