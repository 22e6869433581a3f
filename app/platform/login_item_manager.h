#pragma once

#include "login_item_managing.h"

#include <QString>

namespace qbr {

// The login item as an XDG autostart entry, "<autostart folder>/<bundle id>.desktop", whose Exec
// is the installed application binary. The entry counts as enabled when the file exists, its
// Hidden is not true and its X-GNOME-Autostart-enabled is not false.
// Main thread only, as every LoginItemManaging.
class LoginItemManager final : public LoginItemManaging {
public:
    enum class Status { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

    // The application's own entry: $XDG_CONFIG_HOME/autostart (default ~/.config/autostart) and
    // the running binary.
    LoginItemManager();
    // Tests choose the folder and the binary.
    LoginItemManager(QString autostartDir, QString executable, QString bundleID);

    bool isEnabled() const override { return status() == Status::enabled; }
    // The entry exists with Hidden=true or X-GNOME-Autostart-enabled=false, as the desktop's
    // autostart settings write it.
    bool isSwitchedOff() const override;
    void setEnabled(bool on) override;

    Status status() const;
    QString entryPath() const;

private:
    bool registerEntry(QString* error) const;
    bool unregisterEntry(QString* error) const;

    const QString autostartDir_;
    const QString executable_;
    const QString bundleID_;
};

}  // namespace qbr
