/*
 * Feeds hand-written JSON replies to Greeting::from and ServerSettings::from and compares each
 * parsed field with the value expected of it. A missing or unusable field should come back as a
 * placeholder or as nothing, not as an exception.
 */
#include "protocol/greeting.h"

#include <gtest/gtest.h>

namespace qbr {
namespace {

using nlohmann::json;

TEST(GreetingFrom, ReadsProtocolUserAndVersionWithPythonsRules) {
    struct Case {
        json reply;
        // At most one of protocol and unreadable is set: " 3 " is trimmed and read as 3, "two"
        // lands in unreadable, and a null or absent protocol leaves both empty.
        std::optional<std::int64_t> protocol;
        // Holds the text Python would print for the value, hence "True" for a JSON true.
        std::optional<std::string> unreadable;
        std::string username;
        std::string userIdText;
        // The number behind userIdText, cut to a whole one: an id of 2.5 keeps the text "2.5" but
        // gives 2 here.
        std::int64_t userId;
        std::string driverVersion;
    } cases[] = {
        {json::object(), std::nullopt, std::nullopt, "?", "?", 0, ""},
        {{{"protocol", nullptr}}, std::nullopt, std::nullopt, "?", "?", 0, ""},
        {{{"protocol", 2}, {"user", {{"username", "ada"}, {"id", 7}}}, {"driver_version", "1.2.0"}},
         2, std::nullopt, "ada", "7", 7, "1.2.0"},
        {{{"protocol", " 3 "}, {"user", {{"id", "12"}}}}, 3, std::nullopt, "?", "12", 12, ""},
        {{{"protocol", "two"}}, std::nullopt, "two", "?", "?", 0, ""},
        {{{"protocol", true}}, std::nullopt, "True", "?", "?", 0, ""},
        {{{"protocol", json::array()}}, std::nullopt, "[]", "?", "?", 0, ""},
        {{{"user", "ada"}, {"driver_version", 2}}, std::nullopt, std::nullopt, "?", "?", 0, "2"},
        {{{"user", {{"username", 5}, {"id", 2.5}}}}, std::nullopt, std::nullopt, "5", "2.5", 2, ""},
    };
    for (const auto& c : cases) {
        const Greeting greeting = Greeting::from(c.reply);
        EXPECT_EQ(greeting.protocol, c.protocol) << c.reply.dump();
        EXPECT_EQ(greeting.unreadableProtocol, c.unreadable) << c.reply.dump();
        EXPECT_EQ(greeting.username, c.username) << c.reply.dump();
        EXPECT_EQ(greeting.userIdText, c.userIdText) << c.reply.dump();
        EXPECT_EQ(greeting.userId, c.userId) << c.reply.dump();
        EXPECT_EQ(greeting.driverVersion, c.driverVersion) << c.reply.dump();
    }
}

TEST(ServerSettingsFrom, KeepsOnlyWhatItCanUse) {
    // Numbers may come as text, and true counts as 1; "soon" is no number and is dropped.
    const ServerSettings read = ServerSettings::from({{"idle_close_seconds", "60"},
                                                      {"reap_interval_seconds", true},
                                                      {"cleanup_timeout_seconds", "soon"},
                                                      {"space_pattern", 0},
                                                      {"max_jobs", "4"}});
    EXPECT_EQ(read.idleClose, 60.0);
    EXPECT_EQ(read.reapInterval, 1.0);
    EXPECT_EQ(read.cleanupTimeout, std::nullopt);
    EXPECT_EQ(read.spacePattern, std::nullopt);
    EXPECT_EQ(read.maxJobs, 4);
    // A non-zero number becomes the pattern's text, while the 0 above counts as unset.
    EXPECT_EQ(ServerSettings::from({{"space_pattern", 5}}).spacePattern, "5");
    // A reply that is no object yields empty settings.
    EXPECT_EQ(ServerSettings::from(json::array()).maxJobs, std::nullopt);
}

}  // namespace
}  // namespace qbr
