#pragma once

#include <optional>
#include <string>

namespace qbr {

// What the serve loop learns from a reverse proxy or load balancer in front of the server that
// ends a held long-poll before the server answers it: the poll comes back 502 or 504 after it was
// held a while. That is no outage: the poll goes out again at once, and once the same cut repeats,
// the polls ask for a wait that ends before it (most of the time they were held, at least a
// second), so that they end by the server's answer again.
// A server or proxy that fails at once (refused, reset, a 5xx without holding) is an outage, which
// the loop's backoff handles.
// Not thread-safe: the serve loop's thread only.
class PollCuts {
public:
    // A poll held at least this long before a 502 or 504 was cut short, not refused.
    static constexpr double kHeldAtLeast = 2.0;
    // The share of the time the cut polls were held that the polls ask to wait.
    static constexpr double kWaitShare = 0.8;
    static constexpr double kShortestWait = 1.0;

    struct Verdict {
        bool cut = false;                    // poll again at once, no backoff
        std::optional<std::string> learned;  // the line to log: a (new) shorter wait was learned
    };
    // A poll that asked for a wait of `asked` seconds failed with this HTTP status (0 when no
    // reply came) after `held` seconds.
    Verdict failed(int status, double held, double asked);
    // The wait to ask for instead of `wanted`: no longer than the one learned.
    double wait(double wanted) const;

private:
    std::optional<double> lastCut_;  // how long the last cut poll was held
    std::optional<double> learned_;  // the wait learned
};

}  // namespace qbr
