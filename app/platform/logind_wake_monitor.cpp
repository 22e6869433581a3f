#include "platform/logind_wake_monitor.h"

#include "app_log.h"

#include <QDBusError>

namespace qbr {

LogindWakeMonitor::LogindWakeMonitor(QDBusConnection bus, QObject* parent) : WakeMonitor(parent), bus_(std::move(bus)) {}

void LogindWakeMonitor::start() {
    if (started_) return;
    started_ = true;
    // The sender is left open: logind owns the well-known name, and a private test bus has no logind.
    const bool ok = bus_.connect(QString(), QStringLiteral("/org/freedesktop/login1"),
                                 QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                                 this, SLOT(prepareForSleep(bool)));
    if (!ok) {
        AppLog::debug(AppLog::supervisor(),
                      QStringLiteral("[AppModel] no wake notifications: %1").arg(bus_.lastError().message()));
    }
}

void LogindWakeMonitor::prepareForSleep(bool start) {
    // true announces the suspend, false the resume.
    if (!start) emit woke();
}

}  // namespace qbr
