#pragma once

#include <QObject>

namespace qbr {

// The two system events that cut a driver backoff short: the machine waking from sleep, and the
// network path changing. The application uses LogindWakeMonitor and QtNetworkMonitor; tests emit
// the signals themselves. Signals arrive on the main thread.
class WakeMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Begins watching; before this no signal is sent.
    virtual void start() = 0;
signals:
    void woke();
};

class NetworkMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Begins watching; the first pathUpdate reports the current state.
    virtual void start() = 0;
signals:
    // satisfied: the system reports a usable network connection.
    void pathUpdate(bool satisfied);
};

// The computer's power source: on battery or on mains power. The application uses UPowerMonitor;
// tests emit the signal themselves. Signals arrive on the main thread.
class PowerSourceMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Begins watching; the first onBatteryChanged reports the current source once it is known.
    virtual void start() = 0;
signals:
    void onBatteryChanged(bool onBattery);
};

// The keyring changing: a collection unlocked, locked, created or deleted, or the Secret Service
// itself appearing on the bus. The model then reads the secrets again, so a keyring unlocked
// anywhere (its own prompt, the desktop's keyring tool, a login) lets the driver start. The
// application uses SecretServiceMonitor. Signals arrive on the main thread.
class KeyringMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Begins watching; before this no signal is sent.
    virtual void start() = 0;
signals:
    void changed();
};

}  // namespace qbr
