#pragma once

#include "clock.h"

#include <QString>

#include <optional>

class QTimeZone;

namespace qbr {

// When a pause of the driver ends, and how that end is stored and shown. A pause either ends at
// a moment (`until`) or lasts until the user resumes (no `until`). Pure functions; any thread.
struct Pause {
    std::optional<Date> until;  // none: until resumed
    bool operator==(const Pause&) const = default;
};

namespace PauseSchedule {

// What "Pause for 1 hour" asks for.
inline constexpr double oneHour = 3600;
// The hour "Pause until tomorrow" ends at, local time.
inline constexpr int morningHour = 8;

// 08:00 on the local calendar day after the one `now` falls on, in `zone`. A day that skips
// 08:00 (a clock change at that hour) gets the first moment after the gap.
Date tomorrowMorning(Date now, const QTimeZone& zone);

// The stored form of a pause: "untilResumed", or its end as ISO 8601 UTC text
// ("2026-12-19T14:30:00Z"); the empty text is no pause.
QString stored(const std::optional<Pause>& pause);
// The pause a stored text holds: none for the empty text and for text that is neither form.
std::optional<Pause> fromStored(const QString& text);

// "14:30" when `until` falls on the local day of `now`, "tomorrow 08:00" on the next one, else
// "Sat 19 Dec 08:00"; local time in `zone`, 24-hour clock.
QString untilText(Date until, Date now, const QTimeZone& zone);

}  // namespace PauseSchedule

}  // namespace qbr
