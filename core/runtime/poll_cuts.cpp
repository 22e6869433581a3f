#include "runtime/poll_cuts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qbr {

namespace {

// Two cuts are the same one when their times differ by no more than this: a proxy's time-out plus
// the little the round trips add.
bool sameCut(double a, double b) { return std::abs(a - b) <= std::max(1.0, 0.2 * std::min(a, b)); }

}  // namespace

PollCuts::Verdict PollCuts::failed(int status, double held, double asked) {
    Verdict verdict;
    if ((status != 502 && status != 504) || held < kHeldAtLeast) return verdict;
    verdict.cut = true;
    const std::optional<double> before = lastCut_;
    lastCut_ = held;
    if (!before || !sameCut(*before, held)) return verdict;

    const double wait = std::max(kShortestWait, kWaitShare * std::min(*before, held));
    // Polls are asked for in whole seconds; only a wait that asks for less is news.
    if (std::floor(wait) >= std::floor(learned_.value_or(asked))) return verdict;
    learned_ = wait;
    char line[128];
    std::snprintf(line, sizeof line, "a proxy ends held polls after about %.0f s — waiting %.0f s per poll",
                  std::min(*before, held), std::floor(wait));
    verdict.learned = line;
    return verdict;
}

double PollCuts::wait(double wanted) const { return learned_ ? std::min(wanted, *learned_) : wanted; }

}  // namespace qbr
