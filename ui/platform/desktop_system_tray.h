#pragma once

#include "system_tray.h"

#include <QTimer>

#include <cstdint>

class QDBusServiceWatcher;

namespace qbr {

// The tray of the running desktop. Whether there is one is Qt's own answer
// (QSystemTrayIcon::isSystemTrayAvailable(): a StatusNotifierItem watcher when Qt chose that kind
// at start, else an XEmbed tray manager on X11), asked again whenever something that changes it
// happens: the StatusNotifierWatcher's name comes or goes on the session bus, a host registers
// with it (Qt counts a tray only once a host is there), or the owner of the
// X11 tray selection changes (checked every two seconds, one round trip to the X server; X11 sends
// no event for a selection that the application does not own).
//
// The icon's colour on X11 comes from the tray manager's _NET_SYSTEM_TRAY_COLORS when it sets
// them, else from the background the screen shows around the embedded icon.
class DesktopSystemTray : public SystemTray {
    Q_OBJECT
public:
    static constexpr int managerPollMs = 2000;

    explicit DesktopSystemTray(QObject* parent = nullptr);
    ~DesktopSystemTray() override;

    bool available() const override { return available_; }
    std::optional<QColor> foreground(const QRect& iconGeometry) const override;

private slots:
    // The watcher's StatusNotifierHostRegistered: a host that comes after the watcher.
    void hostRegistered();

private:
    void recheck();

    bool available_ = false;
    uint32_t manager_ = 0;
    QDBusServiceWatcher* watcher_ = nullptr;
    QTimer managerPoll_;
};

}  // namespace qbr
