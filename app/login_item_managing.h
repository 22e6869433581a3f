#pragma once

namespace qbr {

// Whether the application starts by itself when the user logs in. Failures are logged, never
// returned: the setting keeps the user's choice and the next change or start tries again.
// Main thread only.
class LoginItemManaging {
public:
    virtual ~LoginItemManaging() = default;
    virtual bool isEnabled() const = 0;
    virtual void setEnabled(bool on) = 0;
    // The desktop's own autostart switch turned the item off (it is there, marked off): the user's
    // choice, which a start never overrides.
    virtual bool isSwitchedOff() const { return false; }
};

}  // namespace qbr
