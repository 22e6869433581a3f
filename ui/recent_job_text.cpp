/*
 * Turns one job record into the strings that a list row displays. detail builds on the other
 * helpers: inZone converts both the start and the current time to the same zone, and duration
 * words the run time. Nothing is kept between calls, so the text depends on the arguments alone.
 */
#include "recent_job_text.h"

#include "recent_jobs.h"

#include <QDateTime>

#include <chrono>
#include <cmath>

namespace qbr::RecentJobText {

namespace {
// The count is cut to whole milliseconds and read as time since 1970 UTC, so Date's clock has to
// use that epoch.
QDateTime inZone(Date date, const QTimeZone& zone) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, zone);
}
}  // namespace

QString title(const RecentJob& job) {
    const QString what = job.kind.isEmpty() ? QStringLiteral("job %1").arg(job.id) : job.kind;
    return what + QStringLiteral(" · ") + job.lane;
}

QString duration(double seconds) {
    // NaN, infinity, zero and negative values become 0 before llround, whose result for a
    // non-finite value is unspecified. Rounding comes before the unit is chosen, so 59.6 gives 60
    // and reads "1 min 0 s", not "60 s".
    const long long whole = std::isfinite(seconds) && seconds > 0 ? std::llround(seconds) : 0;
    if (whole < 60) return QStringLiteral("%1 s").arg(whole);
    if (whole < 3600) return QStringLiteral("%1 min %2 s").arg(whole / 60).arg(whole % 60);
    // From an hour up the seconds are dropped, not rounded: 7325 leaves 125 after 2 hours, and 125
    // / 60 gives "2 h 2 min".
    return QStringLiteral("%1 h %2 min").arg(whole / 3600).arg(whole % 3600 / 60);
}

QString detail(const RecentJob& job, Date now, const QTimeZone& zone) {
    const QDateTime started = inZone(job.started, zone);
    // Calendar days are compared, not elapsed time: a job started at 23:50 already shows its date
    // at 00:10.
    const bool today = started.date() == inZone(now, zone).date();
    const QString when = started.toString(today ? QStringLiteral("HH:mm") : QStringLiteral("d MMM HH:mm"));
    const QString end = job.error ? QStringLiteral("failed: ") + *job.error : QStringLiteral("exit %1").arg(job.exitCode);
    return when + QStringLiteral(" · ran ") + duration(job.seconds) + QStringLiteral(" · ") + end;
}

}  // namespace qbr::RecentJobText
