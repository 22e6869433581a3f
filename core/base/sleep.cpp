/*
 * Blocks the calling thread; a NaN duration returns at once, like zero.
 */
#include "base/sleep.h"

#include <chrono>
#include <thread>

namespace qbr {

void sleepFor(double seconds) {
    if (!(seconds > 0)) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace qbr
