#pragma once

#include <QString>

namespace qbr {

// The system's promise not to suspend for lack of user activity while the driver works. The
// application uses InhibitPowerAssertion (the desktop portal, else logind); tests record calls.
// Main thread only.
class PowerAssertion {
public:
    virtual ~PowerAssertion() = default;
    virtual bool isHeld() const = 0;
    // Takes the assertion with this reason, unless one is already held (it keeps its first reason).
    virtual void hold(const QString& reason) = 0;
    // Gives the assertion up, if one is held.
    virtual void release() = 0;
};

}  // namespace qbr
