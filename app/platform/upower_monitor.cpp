/*
 * Follows one D-Bus property and reports it as a signal when its value changes. start() subscribes
 * to change notices, watches the service's owner and then asks for the current value. Answers,
 * notices and the service's disappearance all end in publish(), which compares with the last value
 * sent and drops repeats. Calls to the bus are asynchronous, so the first value arrives after
 * start() has returned, once the event loop runs.
 */
#include "platform/upower_monitor.h"

#include "app_log.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QPointer>
#include <QVariantMap>

namespace qbr {

namespace {
// Serves both as the bus name and as the interface name that Get and PropertiesChanged carry.
const QString service = QStringLiteral("org.freedesktop.UPower");
const QString path = QStringLiteral("/org/freedesktop/UPower");
const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString onBatteryProperty = QStringLiteral("OnBattery");
}  // namespace

UPowerMonitor::UPowerMonitor(QDBusConnection bus, QObject* parent) : PowerSourceMonitor(parent), bus_(std::move(bus)) {}

// Only the first call has an effect. The subscription and the owner watch come before the first
// read, so a change made while that read is under way is still noticed.
void UPowerMonitor::start() {
    if (started_) return;
    started_ = true;
    const bool ok = bus_.connect(service, path, properties, QStringLiteral("PropertiesChanged"), this,
                                 SLOT(propertiesChanged(QDBusMessage)));
    // A failed subscription is only logged: the first read and the owner watch still go ahead.
    if (!ok) {
        AppLog::debug(AppLog::supervisor(),
                      QStringLiteral("[AppModel] no power source notifications: %1").arg(bus_.lastError().message()));
    }
    watcher_ = new QDBusServiceWatcher(service, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) {
                // An empty new owner means the service left the bus, which counts as mains power;
                // any other owner is a fresh instance whose value must be asked for.
                if (owner.isEmpty()) {
                    publish(false);
                } else {
                    read();
                }
            });
    read();
}

void UPowerMonitor::read() {
    QDBusMessage get = QDBusMessage::createMethodCall(service, path, properties, QStringLiteral("Get"));
    get << service << onBatteryProperty;
    auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(get), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this, call] {
        // Deleted later because this runs inside the watcher's own signal. If the monitor goes
        // first, the watcher goes with it as its child.
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
        if (reply.isError()) {
            // No UPower (a desktop without it, a container): mains power as far as we know.
            AppLog::debug(AppLog::supervisor(),
                          QStringLiteral("[AppModel] no power source: %1").arg(reply.error().message()));
            // Nothing is published, so the last known value stands.
            return;
        }
        publish(reply.value().variant().toBool());
    });
}

// The signal carries the interface name, a map of changed values and a list of names whose values
// were invalidated. Changes to other interfaces of the same object are ignored.
void UPowerMonitor::propertiesChanged(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 2 || arguments.at(0).toString() != service) return;
    const QVariantMap changed = qdbus_cast<QVariantMap>(arguments.at(1));
    if (changed.contains(onBatteryProperty)) {
        publish(changed.value(onBatteryProperty).toBool());
    } else if (arguments.size() >= 3 && qdbus_cast<QStringList>(arguments.at(2)).contains(onBatteryProperty)) {
        read();  // invalidated: the new value is not in the signal
    }
}

void UPowerMonitor::publish(bool onBattery) {
    // Before the first value last_ is empty, which differs from false too, so a first reading of
    // mains power is still emitted.
    if (last_ == onBattery) return;
    last_ = onBattery;
    emit onBatteryChanged(onBattery);
}

}  // namespace qbr
