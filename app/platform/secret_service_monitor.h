#pragma once

#include "system_events.h"

#include <QDBusConnection>

namespace qbr {

// Watches the Secret Service on the session bus: its CollectionChanged, CollectionCreated and
// CollectionDeleted signals (gnome-keyring sends CollectionChanged when a keyring is locked or
// unlocked) and the service's name gaining an owner. Each reports changed(). Without a session
// bus it never reports anything. Main thread only.
class SecretServiceMonitor final : public KeyringMonitor {
    Q_OBJECT
public:
    // The application passes the session bus; tests a private one.
    explicit SecretServiceMonitor(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    void start() override;

private slots:
    void collectionEvent(const QDBusMessage& message);
    void ownerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

private:
    QDBusConnection bus_;
    bool started_ = false;
};

}  // namespace qbr
