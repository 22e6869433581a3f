// Telling a long-poll that a proxy cut short from an outage, and learning the wait that ends
// before the cut.

#include "runtime/poll_cuts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qbr {
namespace {

TEST(PollCuts, OnlyAGatewayFailureAfterAHeldPollIsACut) {
    struct Case {
        int status;
        double held;
        bool cut;
    } cases[] = {
        {504, 5.0, true}, {502, 2.0, true}, {504, 60.0, true},
        {504, 1.9, false},  // answered at once: the proxy or the server is failing
        {502, 0.0, false}, {500, 5.0, false}, {503, 5.0, false}, {404, 5.0, false},
        {0, 5.0, false},    // no reply: refused, reset, timed out
    };
    for (const auto& c : cases) {
        PollCuts cuts;
        EXPECT_EQ(cuts.failed(c.status, c.held, 25).cut, c.cut) << c.status << " after " << c.held;
        EXPECT_EQ(cuts.wait(25), 25) << "one cut teaches nothing";
    }
}

TEST(PollCuts, TheSameCutTwiceTeachesAShorterWaitOnce) {
    struct Step {
        int status;
        double held;
        std::optional<std::string> learned;
        double waitAfter;  // for a wanted wait of 25 s
    };
    const std::vector<std::vector<Step>> runs = {
        {{504, 5.02, std::nullopt, 25},
         {504, 5.01, "a proxy ends held polls after about 5 s — waiting 4 s per poll", 0.8 * 5.01},
         // Cut again at the same time: nothing new to say, and the wait stays.
         {504, 5.03, std::nullopt, 0.8 * 5.01},
         {504, 5.0, std::nullopt, 0.8 * 5.01}},
        // A short cut still leaves a wait of a second.
        {{502, 2.1, std::nullopt, 25}, {502, 2.0, "a proxy ends held polls after about 2 s — waiting 1 s per poll", 1.6}},
        // Cut later than 25 s would have ended: nothing to shorten.
        {{504, 40, std::nullopt, 25}, {504, 40.2, std::nullopt, 25}},
        // Cuts of different lengths are no pattern yet; an outage in between leaves the count alone.
        {{504, 10, std::nullopt, 25},
         {504, 20, std::nullopt, 25},
         {0, 0, std::nullopt, 25},
         {504, 20.5, "a proxy ends held polls after about 20 s — waiting 16 s per poll", 16}},
        // A proxy that starts cutting sooner is learned again.
        {{504, 10, std::nullopt, 25},
         {504, 10, "a proxy ends held polls after about 10 s — waiting 8 s per poll", 8},
         {504, 5, std::nullopt, 8},
         {504, 5, "a proxy ends held polls after about 5 s — waiting 4 s per poll", 4}},
    };
    for (const auto& run : runs) {
        PollCuts cuts;
        for (const auto& step : run) {
            const PollCuts::Verdict verdict = cuts.failed(step.status, step.held, cuts.wait(25));
            EXPECT_EQ(verdict.learned, step.learned) << step.status << " after " << step.held;
            EXPECT_DOUBLE_EQ(cuts.wait(25), step.waitAfter) << step.status << " after " << step.held;
        }
        // A wait already shorter than the one learned is kept.
        EXPECT_EQ(cuts.wait(0.5), 0.5);
    }
}

}  // namespace
}  // namespace qbr
