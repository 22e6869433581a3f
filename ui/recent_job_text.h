#pragma once

#include "clock.h"

#include <QString>
#include <QTimeZone>

namespace qbr {
struct RecentJob;
}

namespace qbr::RecentJobText {

// The texts of one entry in the panel's recent-jobs list. Pure.

// "<kind> · <lane>"; "job <id> · <lane>" when the kind is unknown.
QString title(const RecentJob& job);
// How long a job ran: "0 s", "42 s", "3 min 5 s", "2 h 10 min" (whole seconds, rounded).
QString duration(double seconds);
// "<start> · ran <duration> · exit <code>", or "· failed: <error>" in place of the exit code when
// the job ended with an error. The start reads "14:02" on the day of `now` in `zone`, else
// "3 Sep 14:02".
QString detail(const RecentJob& job, Date now, const QTimeZone& zone = QTimeZone::systemTimeZone());

}  // namespace qbr::RecentJobText
