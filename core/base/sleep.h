#pragma once

namespace qbr {

// Sleeps this many seconds on the monotonic clock; zero or less returns at once. For the short
// fixed pauses that no stop needs to cut short (a kill's grace steps, the look for an exited
// executor, retries that keep their pace during a shutdown). A wait that a stop must end waits on
// the stopping Event instead.
void sleepFor(double seconds);

}  // namespace qbr
