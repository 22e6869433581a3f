#include "platform/inhibit_power_assertion.h"

#include "app_log.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QVariantMap>

#include <fcntl.h>
#include <unistd.h>

namespace qbr {
namespace {

// A hung bus service must not freeze the application's main thread for long.
constexpr int callTimeoutMs = 3000;
// The portal's Inhibit flag for "do not suspend for lack of activity".
constexpr uint portalIdleFlag = 8;

}  // namespace

InhibitPowerAssertion::InhibitPowerAssertion(QDBusConnection sessionBus, QDBusConnection systemBus)
    : sessionBus_(std::move(sessionBus)), systemBus_(std::move(systemBus)) {}

InhibitPowerAssertion::~InhibitPowerAssertion() { release(); }

bool InhibitPowerAssertion::holdWithPortal(const QString& reason, int* failure) {
    if (!sessionBus_.isConnected()) return false;
    auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                               QStringLiteral("/org/freedesktop/portal/desktop"),
                                               QStringLiteral("org.freedesktop.portal.Inhibit"),
                                               QStringLiteral("Inhibit"));
    QVariantMap options;
    options.insert(QStringLiteral("reason"), reason);
    call << QString() << portalIdleFlag << options;
    const QDBusReply<QDBusObjectPath> reply = sessionBus_.call(call, QDBus::Block, callTimeoutMs);
    if (!reply.isValid()) {
        *failure = static_cast<int>(reply.error().type());
        AppLog::debug(AppLog::keepAwake(), QStringLiteral("[KeepAwake] portal Inhibit: %1").arg(reply.error().message()));
        return false;
    }
    portalHandle_ = reply.value().path();
    return true;
}

bool InhibitPowerAssertion::holdWithLogind(const QString& reason, int* failure) {
    if (!systemBus_.isConnected()) return false;
    auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                               QStringLiteral("/org/freedesktop/login1"),
                                               QStringLiteral("org.freedesktop.login1.Manager"),
                                               QStringLiteral("Inhibit"));
    call << QStringLiteral("idle") << QStringLiteral("QBR Driver") << reason << QStringLiteral("block");
    const QDBusReply<QDBusUnixFileDescriptor> reply = systemBus_.call(call, QDBus::Block, callTimeoutMs);
    if (!reply.isValid() || !reply.value().isValid()) {
        *failure = static_cast<int>(reply.error().type());
        AppLog::debug(AppLog::keepAwake(), QStringLiteral("[KeepAwake] logind Inhibit: %1").arg(reply.error().message()));
        return false;
    }
    // The reply owns its descriptor; the lock lasts as long as our own copy stays open.
    logindFd_ = fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    if (logindFd_ < 0) {
        *failure = errno;
        return false;
    }
    return true;
}

void InhibitPowerAssertion::hold(const QString& reason) {
    if (isHeld()) return;
    int failure = -1;
    if (holdWithPortal(reason, &failure) || holdWithLogind(reason, &failure)) {
        AppLog::info(AppLog::keepAwake(), QStringLiteral("[KeepAwake] NoIdleSleep assertion held (%1)").arg(reason));
        return;
    }
    AppLog::error(AppLog::keepAwake(), QStringLiteral("[KeepAwake] IOPMAssertionCreateWithName failed: %1").arg(failure));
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
    AppLog::info(AppLog::keepAwake(), QStringLiteral("[KeepAwake] assertion released"));
}

}  // namespace qbr
