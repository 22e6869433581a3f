/*
 * Computes, stores and words the end of a pause by converting between the clock's Date and Qt's
 * calendar types. Conversions go through whole milliseconds, and the stored text keeps only whole
 * seconds. The zone decides calendar days and displayed times, while the stored text is UTC and so
 * names the same moment after a zone change.
 */
#include "pause_schedule.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

#include <chrono>

namespace qbr::PauseSchedule {

namespace {

constexpr char untilResumedText[] = "untilResumed";

QDateTime toQDateTime(Date date, const QTimeZone& zone) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, zone);
}

Date fromQDateTime(const QDateTime& date) {
    return Date{std::chrono::duration_cast<Date::duration>(std::chrono::milliseconds(date.toMSecsSinceEpoch()))};
}

}  // namespace

Date tomorrowMorning(Date now, const QTimeZone& zone) {
    // Adds a calendar day, not 24 hours, so a 23- or 25-hour day still ends at 08:00. At 00:30 on
    // the 5th the result is 08:00 on the 6th.
    const QDate tomorrow = toQDateTime(now, zone).date().addDays(1);
    const QDateTime morning(tomorrow, QTime(morningHour, 0), zone);
    if (morning.time() == QTime(morningHour, 0)) return fromQDateTime(morning);
    // Qt moves a time in a gap forward by the gap's length; the gap's end is the first moment after it.
    const QTimeZone::OffsetData gapEnd = zone.previousTransition(morning.addSecs(1));
    return gapEnd.atUtc.isValid() ? fromQDateTime(gapEnd.atUtc) : fromQDateTime(morning);
}

QString stored(const std::optional<Pause>& pause) {
    if (!pause) return {};
    if (!pause->until) return QString::fromLatin1(untilResumedText);
    return toQDateTime(*pause->until, QTimeZone::utc()).toUTC().toString(Qt::ISODate);
}

std::optional<Pause> fromStored(const QString& text) {
    if (text.isEmpty()) return std::nullopt;
    if (text == QLatin1String(untilResumedText)) return Pause{};
    const QDateTime until = QDateTime::fromString(text, Qt::ISODate);
    if (!until.isValid()) return std::nullopt;
    return Pause{fromQDateTime(until)};
}

QString untilText(Date until, Date now, const QTimeZone& zone) {
    const QDateTime end = toQDateTime(until, zone);
    const QDate today = toQDateTime(now, zone).date();
    const QString time = end.time().toString(QStringLiteral("HH:mm"));
    if (end.date() == today) return time;
    if (end.date() == today.addDays(1)) return QStringLiteral("tomorrow ") + time;
    // The C locale keeps day and month names English whatever the system language is.
    return QLocale::c().toString(end, QStringLiteral("ddd d MMM HH:mm"));
}

}  // namespace qbr::PauseSchedule
