#pragma once

#include "clock.h"
#include "connection.h"
#include "driver_supervisor.h"
#include "status_text.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace qbr::StatusHeaderText {

// The texts of the popover's status header, as functions of what it shows. Pure.

// "Server unreachable" in a backoff; the status text's title for a stopped driver; otherwise the
// connection's word ("online · busy", ...) — followed by " · " and the user name, in lower case,
// when online or busy with a known user, else with its first letter in upper case.
QString headline(const DriverSupervisor::State& state, Connection connection, const std::optional<QString>& username,
                 const std::optional<QString>& keyLast4);

// Whole seconds from `tick` to `until`, rounded (halves away from zero), never below 0.
int secondsLeft(Date tick, Date until);

// What the header's detail line needs besides the state.
struct DetailFacts {
    bool isConfigured = false;
    QString serverURL;  // the stored one, else the build's default; empty when there is neither
    QStringList busyLanes;
    std::int64_t servedCount = 0;
    std::optional<QString> retryMessage;
    std::optional<QString> keyLast4;
};

// The line under the headline: the retry countdown of a backoff (counted from `tick`), the
// status text's detail for a stopped driver, the hint for an idle one, "Saying hello to <server>…"
// while starting, and "idle" or "busy: <lanes>" with " · served <n>" (and the engine's retry
// notice on a second line) while running.
QString detail(const DriverSupervisor::State& state, Date tick, const DetailFacts& facts);

// What a screen reader reads for the header as a whole: the headline, ". " and the detail — in a
// backoff the detail without its countdown ("refused — retrying"), so that the name changes
// with the state and not every second.
QString regionName(const QString& headline, const DriverSupervisor::State& state, const QString& detail);

// "app v<app> · driver v<driver>", then " · server v<server>" when the server's version is known.
QString versions(const QString& appVersion, const QString& driverVersion, const std::optional<QString>& serverVersion);

// The status text's action for a stopped driver; none in every other state.
StatusText::Action action(const DriverSupervisor::State& state, const std::optional<QString>& keyLast4);

// The button of an action: "Install ego lite", "Download the new QBR Driver", "Open setup"; empty
// for none.
QString actionTitle(StatusText::Action action);

// The header while the keyring is locked: "Keyring locked", what that means (or that its prompt is
// open), and the title of the button that asks to unlock it.
QString keyringLockedHeadline();
QString keyringLockedDetail(bool unlocking);

// The line under a paused driver's headline: the jobs still finishing ("finishing: <lanes> — no
// new jobs"), or how the pause ends — on mains power for a battery pause, else with Resume.
QString pausedDetail(bool running, const QStringList& busyLanes, bool onBattery);
QString unlockTitle();
// While the launch's first read of the keyring is out: nothing is known of the token yet.
QString keyringReadingHeadline();
QString keyringReadingDetail();

// "UPDATE AVAILABLE — download QBR Driver " and the version offered (newer than this app); without
// one (an out-of-date verdict and no newer manifest) "UPDATE AVAILABLE — download the new QBR Driver".
QString updateLinkTitle(const std::optional<std::string>& appVersion);

}  // namespace qbr::StatusHeaderText
