#pragma once

#include "power_assertion.h"

#include <QDBusConnection>
#include <QString>

namespace qbr {

// Linux's idle-sleep assertion. First the desktop portal's Inhibit with the Suspend flag only
// (GNOME and KDE then skip automatic suspend, the screen still blanks and locks, and a suspend the
// user asks for still works); without a portal, or when it refuses, logind's
// Inhibit("idle", …, "block"), whose lock is the descriptor it hands back. The portal refuses a
// caller whose /proc entry it cannot open, so the application must stay dumpable.
// When neither answers, hold() fails softly: it logs the D-Bus error name of the refusal, and the
// next hold() tries again.
// Main thread only; the calls are synchronous with a short time-out.
class InhibitPowerAssertion final : public PowerAssertion {
public:
    // The application passes the session and the system bus; tests pass private buses.
    InhibitPowerAssertion(QDBusConnection sessionBus = QDBusConnection::sessionBus(),
                          QDBusConnection systemBus = QDBusConnection::systemBus());
    ~InhibitPowerAssertion() override;
    InhibitPowerAssertion(const InhibitPowerAssertion&) = delete;
    InhibitPowerAssertion& operator=(const InhibitPowerAssertion&) = delete;

    bool isHeld() const override { return !portalHandle_.isEmpty() || logindFd_ >= 0; }
    void hold(const QString& reason) override;
    void release() override;

private:
    bool holdWithPortal(const QString& reason, QString* failure);
    bool holdWithLogind(const QString& reason, QString* failure);

    QDBusConnection sessionBus_;
    QDBusConnection systemBus_;
    QString portalHandle_;  // the portal's request object while held through the portal
    int logindFd_ = -1;     // logind's lock while held through logind
};

}  // namespace qbr
