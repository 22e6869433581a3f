#include "protocol/busy_lanes.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace qbr {
namespace {

// What a poll sent before the text was kept: the lanes in order, comma-joined, quoted as a whole.
std::string encodedFromScratch(const std::set<std::string>& lanes) {
    std::string joined;
    for (const std::string& lane : lanes) {
        if (!joined.empty()) joined += ',';
        joined += lane;
    }
    return BusyLanes::quote(joined);
}

TEST(BusyLanes, ChangesInPlaceMatchTheTextEncodedFromScratch) {
    struct Step {
        bool add;
        std::string lane;
        std::string query;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"first, middle and last places",
         {{true, "m", "m"}, {true, "a", "a%2Cm"}, {true, "z", "a%2Cm%2Cz"}, {true, "f", "a%2Cf%2Cm%2Cz"}}},
        {"removals from every place",
         {{true, "a", "a"}, {true, "b", "a%2Cb"}, {true, "c", "a%2Cb%2Cc"}, {true, "d", "a%2Cb%2Cc%2Cd"},
          {false, "b", "a%2Cc%2Cd"}, {false, "a", "c%2Cd"}, {false, "d", "c"}, {false, "c", ""}}},
        {"a lane twice, a lane not held",
         {{true, "llm-1", "llm-1"}, {true, "llm-1", "llm-1"}, {false, "llm-2", "llm-1"}}},
        // A comma inside a lane is encoded like the separator, so the text cannot be split on it.
        {"lanes with commas and bytes to quote",
         {{true, "a,b", "a%2Cb"}, {true, "a", "a%2Ca%2Cb"}, {true, "\xc3\xa9 x", "a%2Ca%2Cb%2C%C3%A9%20x"},
          {false, "a", "a%2Cb%2C%C3%A9%20x"}, {false, "a,b", "%C3%A9%20x"}}},
        // Byte order, not the order of the encodings: "0" sorts before ":", though "%3A" sorts
        // before "0".
        {"order of the lanes, not of their encodings",
         {{true, "a:", "a%3A"}, {true, "a0", "a0%2Ca%3A"}, {true, "a", "a%2Ca0%2Ca%3A"}}},
    };
    for (const auto& c : cases) {
        BusyLanes busy;
        for (const auto& step : c.steps) {
            if (step.add) {
                busy.add(step.lane);
            } else {
                busy.remove(step.lane);
            }
            EXPECT_EQ(busy.query(), step.query) << c.name << ", after " << (step.add ? "adding " : "removing ")
                                                << step.lane;
            EXPECT_EQ(busy.empty(), step.query.empty()) << c.name;
        }
    }
}

TEST(BusyLanes, LongRunsOfStartsAndEndsKeepTheTextExact) {
    // Jobs come and go in any order; the kept text is always what encoding the lanes anew gives.
    std::mt19937 random(25);
    const std::vector<std::string> names = {"llm-1", "llm-10", "llm-2", "apply-1", "a b", "x,y", "é", "~/"};
    BusyLanes busy;
    std::set<std::string> model;
    for (int step = 0; step < 2000; ++step) {
        const std::string& lane = names[random() % names.size()];
        if (random() % 2) {
            busy.add(lane);
            model.insert(lane);
        } else {
            busy.remove(lane);
            model.erase(lane);
        }
        ASSERT_EQ(busy.query(), encodedFromScratch(model)) << "step " << step;
        ASSERT_EQ(busy.size(), model.size());
    }
}

}  // namespace
}  // namespace qbr
