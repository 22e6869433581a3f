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
};

// Stands in where the model must run without touching the desktop: it only remembers.
class NoopLoginItemManager final : public LoginItemManaging {
public:
    bool isEnabled() const override { return enabled; }
    void setEnabled(bool on) override { enabled = on; }

    bool enabled = false;
};

}  // namespace qbr
