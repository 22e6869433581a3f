#pragma once

#include "system_events.h"

#include <QDBusConnection>

namespace qbr {

// The machine woke: logind's PrepareForSleep(false) on the system bus.
// Main thread only; the signal arrives there.
class LogindWakeMonitor final : public WakeMonitor {
    Q_OBJECT
public:
    // Tests pass a private bus on which they emit the signal themselves.
    explicit LogindWakeMonitor(QDBusConnection bus = QDBusConnection::systemBus(), QObject* parent = nullptr);
    void start() override;

private slots:
    void prepareForSleep(bool start);

private:
    QDBusConnection bus_;
    bool started_ = false;
};

}  // namespace qbr
