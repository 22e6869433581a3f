#pragma once

#include <QColor>
#include <QObject>
#include <QRect>

#include <optional>

namespace qbr {

// The desktop's tray as the menu bar controller sees it: whether there is one to put the icon in
// (a StatusNotifierItem host, or an XEmbed tray on X11), when that changes, and the colour an icon
// drawn by the application should take to read on it. Main thread only.
class SystemTray : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // True while the icon has a place to show.
    virtual bool available() const = 0;
    // The colour the icon's symbol should take, from the tray's own colours, for an icon at
    // `iconGeometry` (screen coordinates; empty when the tray reports no place); nothing when the
    // tray draws the icon itself (a StatusNotifierItem host tints the symbolic icon) or tells
    // nothing about its colours.
    virtual std::optional<QColor> foreground(const QRect& iconGeometry) const = 0;

signals:
    // The tray came or went.
    void availabilityChanged(bool available);
};

}  // namespace qbr
