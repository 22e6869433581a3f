#pragma once

#include "keychain_error.h"

#include <QString>

#include <optional>

namespace qbr::KeyringAdvice {

// What a user can do about a keyring that cannot take a secret, in one sentence: what to install
// or start when no Secret Service runs, what to create or unlock otherwise, naming the desktop's
// own keyring tool where it has a known one (GNOME's "Passwords and Keys", KDE's KWalletManager)
// and no tool elsewhere. None for a failure the user cannot mend (Cause::other). Pure.
std::optional<QString> forCause(KeychainError::Cause cause, const QString& desktop);

// The session's desktop names, as XDG_CURRENT_DESKTOP lists them ("GNOME", "KDE", "ubuntu:GNOME").
QString currentDesktop();

}  // namespace qbr::KeyringAdvice
