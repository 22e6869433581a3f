/*
 * Condenses several D-Bus signals about the keyring service into one changed() signal without
 * details, so a receiver has to query the state itself. start() subscribes once; a repeated call
 * does nothing, even if the first one found no bus. From then on the bus drives the two slots.
 */
#include "platform/secret_service_monitor.h"

#include "app_log.h"

#include <QDBusMessage>

namespace qbr {

namespace {
const QString secretsName = QStringLiteral("org.freedesktop.secrets");
const QString secretsPath = QStringLiteral("/org/freedesktop/secrets");
const QString serviceInterface = QStringLiteral("org.freedesktop.Secret.Service");
}  // namespace

SecretServiceMonitor::SecretServiceMonitor(QDBusConnection bus, QObject* parent)
    : KeyringMonitor(parent), bus_(std::move(bus)) {}

void SecretServiceMonitor::start() {
    if (started_) return;
    started_ = true;
    if (!bus_.isConnected()) {
        AppLog::notice(AppLog::keychain(), QStringLiteral("[KeyringMonitor] no session bus — keyring changes go unnoticed"));
        return;
    }
    for (const char* signal : {"CollectionChanged", "CollectionCreated", "CollectionDeleted"}) {
        // One slot serves all three signals. It takes the whole message so that it can log which
        // one came.
        bus_.connect(secretsName, secretsPath, serviceInterface, QString::fromLatin1(signal), this,
                     SLOT(collectionEvent(QDBusMessage)));
    }
    // The argument filter limits delivery to this one name; otherwise each client joining or
    // leaving the bus would wake the slot.
    bus_.connect(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                 QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"), QStringList{secretsName},
                 QString(), this, SLOT(ownerChanged(QString, QString, QString)));
}

void SecretServiceMonitor::collectionEvent(const QDBusMessage& message) {
    AppLog::debug(AppLog::keychain(), QStringLiteral("[KeyringMonitor] %1").arg(message.member()));
    emit changed();
}

void SecretServiceMonitor::ownerChanged(const QString& name, const QString&, const QString& newOwner) {
    // An empty new owner means the service went away, which is not reported. An owner change from
    // "" to ":1.42" is, and so is a handover between two owners.
    if (name != secretsName || newOwner.isEmpty()) return;
    AppLog::info(AppLog::keychain(), QStringLiteral("[KeyringMonitor] the Secret Service appeared"));
    emit changed();
}

}  // namespace qbr
