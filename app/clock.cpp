/*
 * Moves and compares wall-clock times in fractional seconds; moving drops whatever is finer than a
 * clock tick.
 */
#include "clock.h"

namespace qbr {

Date addSeconds(Date date, double seconds) {
    return date + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
}

double secondsBetween(Date earlier, Date later) {
    return std::chrono::duration<double>(later - earlier).count();
}

}  // namespace qbr
