#pragma once

#include "system_tray.h"

#include <QTimer>

#include <cstdint>

class QDBusServiceWatcher;

namespace qbr {

class X11TrayWatcher;

// The tray of the running desktop. Whether there is one is Qt's own answer
// (QSystemTrayIcon::isSystemTrayAvailable(): a StatusNotifierItem watcher when Qt chose that kind
// at start, else an XEmbed tray manager on X11), asked again whenever something that changes it
// happens: the StatusNotifierWatcher's name comes or goes on the session bus, a host registers
// with it (Qt counts a tray only once a host is there), or the owner of the
// X11 tray selection changes (X11TrayWatcher's event; nothing is polled, so an idle application
// sleeps). Qt learns of a tray manager that went away from its own connection to the X server,
// which may read the news a moment after the watcher's: a change is checked on the next turn and
// once more a little later.
//
// The icon's colour on X11 comes from the tray manager's _NET_SYSTEM_TRAY_COLORS when it sets
// them, else from the background the screen shows around the embedded icon.
class DesktopSystemTray : public SystemTray {
    Q_OBJECT
public:
    // How long after a change of the tray's owner it is checked the second time.
    static constexpr int settleMs = 500;

    explicit DesktopSystemTray(QObject* parent = nullptr);
    ~DesktopSystemTray() override;

    bool available() const override { return available_; }
    std::optional<QColor> foreground(const QRect& iconGeometry) const override;

private slots:
    // The watcher's StatusNotifierHostRegistered: a host that comes after the watcher.
    void hostRegistered();

private:
    void recheck();
    void managerChanged(uint32_t manager);

    bool available_ = false;
    uint32_t manager_ = 0;
    QDBusServiceWatcher* watcher_ = nullptr;
    X11TrayWatcher* managerWatcher_ = nullptr;
    QTimer settle_;
};

}  // namespace qbr
