/*
 * Sends notifications over D-Bus and turns clicks on them into activated(). show() sends Notify
 * without waiting; the reply brings the server's id, which goes into shown_. The two signal
 * handlers work from that set: a click counts only for an id in it, and a close takes the id out.
 */
#include "platform/desktop_notifications.h"

#include "app_info.h"
#include "app_log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QVariantMap>

namespace qbr {

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
// The action a server takes when the notification itself is clicked.
const QString defaultAction = QStringLiteral("default");

}  // namespace

DesktopNotifications::DesktopNotifications(QObject* parent) : NotificationSender(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // The SLOT signatures are matched as text at run time, so renaming a slot or changing its
    // parameters breaks the subscription without a compile error. Showing notifications does not
    // depend on it; only clicks and closes go unheard.
    subscribed_ = bus.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                              SLOT(actionInvoked(uint,QString))) &&
                  bus.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                              SLOT(notificationClosed(uint,uint)));
    if (!subscribed_) {
        AppLog::notice(AppLog::menuBar(), QStringLiteral("[Notifier] cannot follow the notification server's signals: %1")
                                              .arg(bus.lastError().message()));
    }
}

DesktopNotifications::~DesktopNotifications() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!subscribed_ || !bus.isConnected()) return;
    bus.disconnect(service, path, interface, QStringLiteral("ActionInvoked"), this, SLOT(actionInvoked(uint,QString)));
    bus.disconnect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                   SLOT(notificationClosed(uint,uint)));
}

void DesktopNotifications::show(const QString& summary, const QString& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        AppLog::notice(AppLog::menuBar(), QStringLiteral("[Notifier] no session bus — \"%1\" not shown").arg(summary));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    // The urgency hint has to travel as a D-Bus byte, hence the uchar; 1 is normal.
    const QVariantMap hints{
        // Lets the server find the application's name and icon, and group its notifications.
        {QStringLiteral("desktop-entry"), AppInfo::bundleID()},
        {QStringLiteral("urgency"), QVariant::fromValue<uchar>(1)},
    };
    // The argument order and types are fixed by Notify. Id 0 asks for a new notification instead
    // of replacing one, the actions are a flat list of key and label pairs, and -1 leaves the
    // display time to the server.
    call << QStringLiteral("QBR Driver") << uint(0) << AppInfo::bundleID() << summary << body
         << QStringList{defaultAction, QStringLiteral("Open QBR Driver")} << hints << int(-1);
    // Both the watcher and the connection belong to this object, so a reply that comes after its
    // destruction is not handled.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, summary](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        const QDBusPendingReply<uint> reply = *done;
        if (reply.isError()) {
            AppLog::notice(AppLog::menuBar(), QStringLiteral("[Notifier] the notification server did not show \"%1\": %2")
                                                  .arg(summary, reply.error().message()));
            return;
        }
        // Until this has run, signals carrying the id are ignored.
        shown_.insert(reply.value());
    });
}

// The server's signals can also concern other applications' notifications, so the id is checked as
// well as the action key.
void DesktopNotifications::actionInvoked(uint id, const QString& actionKey) {
    if (!shown_.contains(id) || actionKey != defaultAction) return;
    AppLog::info(AppLog::menuBar(), QStringLiteral("[Notifier] notification %1 clicked — opening the panel").arg(id));
    emit activated();
}

void DesktopNotifications::notificationClosed(uint id, uint) { shown_.remove(id); }

}  // namespace qbr
