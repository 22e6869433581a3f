#include "platform/inhibit_power_assertion.h"

#include "app_log.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QVariantMap>

#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace qbr {
namespace {

// A hung bus service must not freeze the application's main thread for long.
constexpr int callTimeoutMs = 3000;
// The portal's Suspend flag: the desktop skips its automatic suspend, while the screen still
// blanks and locks. Never the Idle flag (8), which would keep the screen on and unlocked.
constexpr uint portalSuspendFlag = 4;

// What stands in for a D-Bus error name when the bus itself is missing.
QString notConnected(const QDBusConnection& bus) {
    const QString name = bus.lastError().name();
    return name.isEmpty() ? QStringLiteral("org.freedesktop.DBus.Error.Disconnected") : name;
}

}  // namespace

InhibitPowerAssertion::InhibitPowerAssertion(QDBusConnection sessionBus, QDBusConnection systemBus)
    : sessionBus_(std::move(sessionBus)), systemBus_(std::move(systemBus)) {}

InhibitPowerAssertion::~InhibitPowerAssertion() { release(); }

bool InhibitPowerAssertion::holdWithPortal(const QString& reason, QString* failure) {
    if (!sessionBus_.isConnected()) {
        *failure = notConnected(sessionBus_);
        return false;
    }
    auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                               QStringLiteral("/org/freedesktop/portal/desktop"),
                                               QStringLiteral("org.freedesktop.portal.Inhibit"),
                                               QStringLiteral("Inhibit"));
    QVariantMap options;
    options.insert(QStringLiteral("reason"), reason);
    call << QString() << portalSuspendFlag << options;
    const QDBusReply<QDBusObjectPath> reply = sessionBus_.call(call, QDBus::Block, callTimeoutMs);
    if (!reply.isValid()) {
        *failure = reply.error().name();
        AppLog::debug(AppLog::keepAwake(), QStringLiteral("[KeepAwake] portal Inhibit: %1").arg(reply.error().message()));
        return false;
    }
    portalHandle_ = reply.value().path();
    return true;
}

bool InhibitPowerAssertion::holdWithLogind(const QString& reason, QString* failure) {
    if (!systemBus_.isConnected()) {
        *failure = notConnected(systemBus_);
        return false;
    }
    auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                               QStringLiteral("/org/freedesktop/login1"),
                                               QStringLiteral("org.freedesktop.login1.Manager"),
                                               QStringLiteral("Inhibit"));
    call << QStringLiteral("idle") << QStringLiteral("QBR Driver") << reason << QStringLiteral("block");
    const QDBusReply<QDBusUnixFileDescriptor> reply = systemBus_.call(call, QDBus::Block, callTimeoutMs);
    if (!reply.isValid() || !reply.value().isValid()) {
        *failure = reply.isValid() ? QStringLiteral("no lock descriptor in logind's reply") : reply.error().name();
        AppLog::debug(AppLog::keepAwake(), QStringLiteral("[KeepAwake] logind Inhibit: %1").arg(reply.error().message()));
        return false;
    }
    // The reply owns its descriptor; the lock lasts as long as our own copy stays open.
    logindFd_ = fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    if (logindFd_ < 0) {
        *failure = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

void InhibitPowerAssertion::hold(const QString& reason) {
    if (isHeld()) return;
    // The last service asked is the one whose refusal is reported: logind, unless there is no system bus.
    QString failure;
    if (holdWithPortal(reason, &failure)) {
        AppLog::info(AppLog::keepAwake(), QStringLiteral("[KeepAwake] suspend inhibitor held by the portal (%1)").arg(reason));
        return;
    }
    // The portal's refusal is the one a user can mend (a sandbox, a portal without an Inhibit
    // backend), so it is worth a line of its own before logind is asked.
    AppLog::notice(AppLog::keepAwake(), QStringLiteral("[KeepAwake] portal Inhibit refused: %1").arg(failure));
    if (holdWithLogind(reason, &failure)) {
        AppLog::info(AppLog::keepAwake(), QStringLiteral("[KeepAwake] idle inhibitor held by logind (%1)").arg(reason));
        return;
    }
    AppLog::error(AppLog::keepAwake(), QStringLiteral("[KeepAwake] no inhibitor could be taken: %1").arg(failure));
}

void InhibitPowerAssertion::release() {
    if (!isHeld()) return;
    if (!portalHandle_.isEmpty()) {
        // Closing the portal's request object ends the inhibition; a portal that went away has
        // ended it already, so the reply does not matter.
        auto close = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"), portalHandle_,
                                                    QStringLiteral("org.freedesktop.portal.Request"),
                                                    QStringLiteral("Close"));
        sessionBus_.call(close, QDBus::Block, callTimeoutMs);
        portalHandle_.clear();
    }
    if (logindFd_ >= 0) {
        ::close(logindFd_);
        logindFd_ = -1;
    }
    AppLog::info(AppLog::keepAwake(), QStringLiteral("[KeepAwake] inhibitor released"));
}

}  // namespace qbr
