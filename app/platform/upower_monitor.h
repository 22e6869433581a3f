#pragma once

#include "system_events.h"

#include <QDBusConnection>

#include <optional>

class QDBusMessage;
class QDBusServiceWatcher;

namespace qbr {

// Whether the computer runs on battery: UPower's OnBattery property on the system bus, read when
// watching begins and whenever UPower (re)appears, then followed through PropertiesChanged.
// Without UPower the computer counts as on mains power, which pauses nothing.
// Main thread only; the signal arrives there, and no call waits for the bus.
class UPowerMonitor final : public PowerSourceMonitor {
    Q_OBJECT
public:
    // Tests pass a private bus on which a mock UPower runs.
    explicit UPowerMonitor(QDBusConnection bus = QDBusConnection::systemBus(), QObject* parent = nullptr);
    void start() override;

private slots:
    void propertiesChanged(const QDBusMessage& message);

private:
    void read();
    void publish(bool onBattery);

    QDBusConnection bus_;
    QDBusServiceWatcher* watcher_ = nullptr;  // a child, once started
    bool started_ = false;
    std::optional<bool> last_;
};

}  // namespace qbr
