/*
 * Chooses a sentence of advice from the cause of a keyring failure and the session's desktop
 * names. forCause() first reduces the names to one known desktop, then picks the wording by cause,
 * with toolNote() adding the desktop's tool. The environment is read only in currentDesktop(), so
 * the advice itself depends on the arguments alone.
 */
#include "keyring_advice.h"

#include <QStringList>

namespace qbr::KeyringAdvice {

namespace {

enum class Desktop { gnome, kde, other };

// The list is searched from the left and the first known name decides: "ubuntu:GNOME" passes over
// "ubuntu" and gives gnome. A name must match whole, in any letter case; an empty list gives
// other.
Desktop desktopOf(const QString& names) {
    for (const QString& name : names.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (name.compare(QLatin1String("GNOME"), Qt::CaseInsensitive) == 0) return Desktop::gnome;
        if (name.compare(QLatin1String("KDE"), Qt::CaseInsensitive) == 0) return Desktop::kde;
    }
    return Desktop::other;
}

// " (<tool> does <what>)" for a desktop whose keyring tool is known; nothing elsewhere.
QString toolNote(Desktop desktop, const char* what) {
    switch (desktop) {
    case Desktop::gnome: return QStringLiteral(" (Passwords and Keys does %1)").arg(QLatin1String(what));
    case Desktop::kde: return QStringLiteral(" (KWalletManager does %1)").arg(QLatin1String(what));
    case Desktop::other: return {};
    }
    return {};
}

}  // namespace

std::optional<QString> forCause(KeychainError::Cause cause, const QString& desktopNames) {
    const Desktop desktop = desktopOf(desktopNames);
    switch (cause) {
    case KeychainError::Cause::noService:
        // Every desktop but KDE, an unknown one included, gets the gnome-keyring wording.
        return desktop == Desktop::kde
                   ? QStringLiteral("No keyring service is running — turn on KWallet and its Secret Service integration, "
                                    "then try again.")
                   : QStringLiteral("No keyring service is running — install gnome-keyring (the Debian package "
                                    "gnome-keyring) and log in again, or start gnome-keyring-daemon, then try again.");
    case KeychainError::Cause::noUsableKeyring:
        return QStringLiteral("Unlock or create a keyring named Login") + toolNote(desktop, "both") +
               QStringLiteral(", then try again.");
    case KeychainError::Cause::locked:
        return QStringLiteral("Unlock the keyring") + toolNote(desktop, "it") + QStringLiteral(", then try again.");
    // A service that did not answer in time gets no advice, just like an unclassified failure.
    case KeychainError::Cause::noAnswer:
    case KeychainError::Cause::other:
        return std::nullopt;
    }
    return std::nullopt;
}

QString currentDesktop() { return qEnvironmentVariable("XDG_CURRENT_DESKTOP"); }

}  // namespace qbr::KeyringAdvice
