#include "platform/desktop_system_tray.h"

#include "app_log.h"
#include "platform/x11_system_tray.h"
#include "platform/x11_tray_watcher.h"
#include "tray_foreground.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QSystemTrayIcon>

namespace qbr {

namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

}  // namespace

DesktopSystemTray::DesktopSystemTray(QObject* parent) : SystemTray(parent) {
    // Watching first, so that a tray that comes while Qt is asked is seen.
    managerWatcher_ = new X11TrayWatcher(this);
    available_ = QSystemTrayIcon::isSystemTrayAvailable();
    manager_ = managerWatcher_->isActive() ? managerWatcher_->owner() : X11SystemTray::manager();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        watcher_ = new QDBusServiceWatcher(watcherService, bus,
                                           QDBusServiceWatcher::WatchForRegistration |
                                               QDBusServiceWatcher::WatchForUnregistration,
                                           this);
        // The watcher's own name owner changes before Qt's tray code has seen it; ask on the next turn.
        connect(watcher_, &QDBusServiceWatcher::serviceRegistered, this,
                [this] { QMetaObject::invokeMethod(this, &DesktopSystemTray::recheck, Qt::QueuedConnection); });
        connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this,
                [this] { QMetaObject::invokeMethod(this, &DesktopSystemTray::recheck, Qt::QueuedConnection); });
        // Matched by name, whichever process owns the watcher's name now.
        bus.connect(QString(), QStringLiteral("/StatusNotifierWatcher"), watcherService,
                    QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(hostRegistered()));
    }
    connect(managerWatcher_, &X11TrayWatcher::ownerChanged, this, &DesktopSystemTray::managerChanged);
    settle_.setSingleShot(true);
    settle_.setInterval(settleMs);
    connect(&settle_, &QTimer::timeout, this, &DesktopSystemTray::recheck);
    AppLog::info(AppLog::menuBar(), QStringLiteral("[MenuBar] system tray %1").arg(available_ ? "available" : "not available"));
}

DesktopSystemTray::~DesktopSystemTray() = default;

void DesktopSystemTray::hostRegistered() {
    QMetaObject::invokeMethod(this, &DesktopSystemTray::recheck, Qt::QueuedConnection);
}

void DesktopSystemTray::managerChanged(uint32_t manager) {
    manager_ = manager;
    QMetaObject::invokeMethod(this, &DesktopSystemTray::recheck, Qt::QueuedConnection);
    settle_.start();
}

void DesktopSystemTray::recheck() {
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    if (available == available_) return;
    available_ = available;
    AppLog::info(AppLog::menuBar(),
                 QStringLiteral("[MenuBar] system tray %1").arg(available ? "appeared" : "went away"));
    emit availabilityChanged(available);
}

std::optional<QColor> DesktopSystemTray::foreground(const QRect& iconGeometry) const {
    if (manager_ == 0) return std::nullopt;
    if (auto color = TrayForeground::fromTrayColors(X11SystemTray::colors(manager_))) return color;
    // The icon's own square: its symbol is drawn on a transparent ground, so the tray shows through
    // most of it, and nothing outside the tray gets in.
    if (iconGeometry.isEmpty()) return std::nullopt;
    return TrayForeground::forBackground(X11SystemTray::grab(iconGeometry));
}

}  // namespace qbr
