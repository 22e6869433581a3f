/*
 * Chooses the wording of the header's lines from the driver's state and a few facts passed in, and
 * keeps nothing between calls. For a stopped driver, headline(), detail() and action() go through
 * the same description of its exit reason, so title, explanation and button agree as long as they
 * are given the same state and keyLast4. The keyring and pause texts stand apart: the caller
 * decides when they replace the others.
 */
#include "status_header_text.h"

#include "lane_label.h"
#include "server_text.h"
#include "status_item_icon_renderer.h"

#include <cmath>

namespace qbr::StatusHeaderText {

namespace {

using Kind = DriverSupervisor::State::Kind;

// The state must have an exit reason, which is dereferenced unchecked here; each caller tests for
// it first. A stopped driver has no retry to count down, so no seconds are passed.
StatusText describeStopped(const DriverSupervisor::State& state, const std::optional<QString>& keyLast4) {
    return StatusText::describe(*state.exitReason(), keyLast4, std::nullopt);
}

}  // namespace

QString headline(const DriverSupervisor::State& state, Connection connection, const std::optional<QString>& username,
                 const std::optional<QString>& keyLast4) {
    if (state.kind() == Kind::backoff) return QStringLiteral("Server unreachable");
    // A stopped driver without an exit reason falls through to the connection's word.
    if (state.kind() == Kind::stopped && state.exitReason()) return describeStopped(state, keyLast4).title;
    const QString word = StatusItemIconRenderer::description(connection);
    if (username && (connection == Connection::online || connection == Connection::busy)) {
        return word + QStringLiteral(" · ") + *username;
    }
    // An empty word is returned as it is, because front() needs at least one character. Without a
    // user name "online · busy" becomes "Online · busy".
    return word.isEmpty() ? word : word.front().toUpper() + word.mid(1);
}

int secondsLeft(Date tick, Date until) {
    // Gaps of 29.6 and 0.4 seconds give 30 and 0; an `until` 3 seconds in the past gives -3 here
    // and 0 below.
    const double left = std::round(secondsBetween(tick, until));
    return left > 0 ? int(left) : 0;
}

QString detail(const DriverSupervisor::State& state, Date tick, const DetailFacts& facts) {
    switch (state.kind()) {
    case Kind::backoff:
        return StatusText::describe(ExitReason::serverUnreachable(state.reason().toStdString()), std::nullopt,
                                    secondsLeft(tick, state.until()))
            .detail;
    case Kind::stopped:
        return state.exitReason() ? describeStopped(state, facts.keyLast4).detail : QString();
    case Kind::idle:
        if (facts.isConfigured) return QStringLiteral("Driver not running — Restart starts it.");
        // "Connect to website" stays disabled until there is an address to connect to.
        if (facts.serverURL.trimmed().isEmpty()) {
            return QStringLiteral("Enter the server URL in Setup, then press Connect to website.");
        }
        return QStringLiteral("Press Connect to website in Setup — the browser does the rest.");
    case Kind::starting:
        return QStringLiteral("Saying hello to ") + facts.serverURL + QStringLiteral("…");
    case Kind::running: {
        // With no busy lanes and a served count of 12 the line reads "idle · served 12"; a retry
        // message goes on a line of its own below.
        const QString activity = facts.busyLanes.isEmpty() ? QStringLiteral("idle")
                                                           : QStringLiteral("busy: ") + LaneLabel::joined(facts.busyLanes);
        QString text = activity + QStringLiteral(" · served ") + QString::number(facts.servedCount);
        if (facts.retryMessage) text += QLatin1Char('\n') + *facts.retryMessage;
        return text;
    }
    }
    return {};
}

QString regionName(const QString& headline, const DriverSupervisor::State& state, const QString& detail) {
    // In a backoff the detail passed in is ignored and described again without the seconds. An
    // empty detail, as for a driver stopped without a reason, leaves the headline alone, with no
    // trailing ". ".
    const QString steady =
        state.kind() == Kind::backoff
            ? StatusText::describe(ExitReason::serverUnreachable(state.reason().toStdString())).detail
            : detail;
    return steady.isEmpty() ? headline : headline + QStringLiteral(". ") + steady;
}

QString versions(const QString& appVersion, const QString& driverVersion, const std::optional<QString>& serverVersion) {
    QStringList parts{QStringLiteral("app v") + appVersion, QStringLiteral("driver v") + driverVersion};
    if (serverVersion) parts.push_back(QStringLiteral("server v") + *serverVersion);
    return parts.join(QStringLiteral(" · "));
}

StatusText::Action action(const DriverSupervisor::State& state, const std::optional<QString>& keyLast4) {
    if (state.kind() != Kind::stopped || !state.exitReason()) return StatusText::Action::none;
    return describeStopped(state, keyLast4).action;
}

QString actionTitle(StatusText::Action action) {
    switch (action) {
    case StatusText::Action::none: return {};
    case StatusText::Action::installEgo: return QStringLiteral("Install ego lite");
    case StatusText::Action::downloadUpdate: return QStringLiteral("Download the new QBR Driver");
    // StatusHeader::runAction() expands the setup for all three, so they share one title.
    case StatusText::Action::fixToken:
    case StatusText::Action::fixKey:
    case StatusText::Action::fixServer: return QStringLiteral("Open setup");
    }
    return {};
}

QString updateLinkTitle(const std::optional<std::string>& appVersion) {
    if (!appVersion) return QStringLiteral("UPDATE AVAILABLE — download the new QBR Driver");
    // The manifest's version, which a server may make a megabyte long: the link wraps its text.
    return QStringLiteral("UPDATE AVAILABLE — download QBR Driver ") +
           ServerText::bounded(QString::fromStdString(*appVersion), ServerText::valueLimit);
}

QString keyringLockedHeadline() { return QStringLiteral("Keyring locked"); }

QString keyringLockedDetail(bool unlocking) {
    return unlocking ? QStringLiteral("Waiting for the keyring's unlock prompt…")
                     : QStringLiteral("The token is kept in the keyring, which is locked — unlock it and the driver starts.");
}

QString unlockTitle() { return QStringLiteral("Unlock"); }

QString keyringReadingHeadline() { return QStringLiteral("Reading the keyring…"); }

QString keyringReadingDetail() {
    return QStringLiteral("The token is kept in the keyring, which has not answered yet — the driver starts once it does.");
}

QString pausedDetail(bool running, const QStringList& busyLanes, bool onBattery) {
    // A run that is still going comes first, so a battery pause with busy lanes names the lanes,
    // and mains power is mentioned only once no run is left.
    if (running && !busyLanes.isEmpty()) {
        return QStringLiteral("finishing: ") + LaneLabel::joined(busyLanes) + QStringLiteral(" — no new jobs");
    }
    if (running) return QStringLiteral("Finishing — no new jobs");
    if (onBattery) return QStringLiteral("On battery — the driver starts again on mains power.");
    return QStringLiteral("No jobs are taken — Resume starts the driver again.");
}

}  // namespace qbr::StatusHeaderText
