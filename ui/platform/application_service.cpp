/*
 * Plays both ends of the single-copy arrangement on the session bus. The running copy calls
 * registerOnSessionBus(), after which incoming Activate, Open and ActivateAction calls all end in
 * the one callback given to the constructor. A second launch needs no object: the static
 * activateRunningCopy() sends Activate to the same name and path and waits for the answer.
 */
#include "platform/application_service.h"

#include "app_info.h"
#include "app_log.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace qbr {

namespace {

// A running copy answers at once; one that hangs must not keep the second launch for long.
constexpr int activateTimeoutMs = 5000;

}  // namespace

ApplicationService::ApplicationService(std::function<void()> activate, QObject* parent)
    : QObject(parent), activate_(std::move(activate)) {}

ApplicationService::~ApplicationService() {
    // A copy that never got the name has nothing to give back.
    if (!registered_) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterObject(objectPath());
    bus.unregisterService(serviceName());
}

QString ApplicationService::serviceName() { return AppInfo::bundleID(); }

QString ApplicationService::objectPath() {
    // The interface's convention: the name with its dots as slashes.
    return QLatin1Char('/') + serviceName().replace(QLatin1Char('.'), QLatin1Char('/'));
}

bool ApplicationService::registerOnSessionBus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        AppLog::notice(AppLog::lifecycle(), QStringLiteral("[AppDelegate] no session bus — a second launch cannot show this copy"));
        return false;
    }
    // The object goes up before the name is taken, so whoever sees the name appear can already
    // call the object.
    if (!bus.registerObject(objectPath(), this, QDBusConnection::ExportAllSlots)) {
        AppLog::notice(AppLog::lifecycle(), QStringLiteral("[AppDelegate] could not export %1 on the session bus").arg(objectPath()));
        return false;
    }
    // Fails when another process holds the name. The export is then undone, so registered_ is true
    // only while both are in place.
    if (!bus.registerService(serviceName())) {
        bus.unregisterObject(objectPath());
        AppLog::notice(AppLog::lifecycle(), QStringLiteral("[AppDelegate] could not take the name %1 on the session bus: %2")
                                                .arg(serviceName(), bus.lastError().message()));
        return false;
    }
    registered_ = true;
    return true;
}

bool ApplicationService::activateRunningCopy() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(serviceName(), objectPath(),
                                                       QStringLiteral("org.freedesktop.Application"),
                                                       QStringLiteral("Activate"));
    call << QVariantMap();
    // Blocks the caller until the reply or the timeout. A missing service, a refused call and a
    // timeout all come back as an error message.
    const QDBusMessage reply = bus.call(call, QDBus::Block, activateTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        AppLog::notice(AppLog::lifecycle(), QStringLiteral("[AppDelegate] the running copy did not answer: %1").arg(reply.errorName()));
        return false;
    }
    return true;
}

void ApplicationService::Activate(const QVariantMap&) {
    AppLog::info(AppLog::lifecycle(), QStringLiteral("[AppDelegate] asked to show itself over the session bus"));
    // Calling an empty std::function would throw, so a service built without a callback ignores
    // the request.
    if (activate_) activate_();
}

// The URIs are dropped: opening only shows the application.
void ApplicationService::Open(const QStringList&, const QVariantMap& platformData) { Activate(platformData); }

void ApplicationService::ActivateAction(const QString&, const QVariantList&, const QVariantMap& platformData) {
    Activate(platformData);
}

}  // namespace qbr
