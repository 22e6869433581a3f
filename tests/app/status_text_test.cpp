/*
 * Checks the words shown to the user when a run ends. StatusText::describe() takes the exit
 * reason, the masked end of the key and the seconds until a retry, and returns a title, a detail
 * and the action to offer. The table goes through the reasons with and without a message and with
 * the optional values present or absent.
 */
#include "status_text.h"

#include <gtest/gtest.h>

namespace qbr {
namespace {

using Action = StatusText::Action;

TEST(StatusText, DescribesEveryWayARunEnds) {
    // A reason's own message usually takes the place of the standard detail. An unreachable server
    // joins both, so "boom" with 5 seconds becomes "boom — retrying in 5 s". A revoked token and a
    // rejected key keep their fixed text whatever the message says.
    struct Case {
        ExitReason reason;
        // Used only in the title for a rejected key. It already carries its dots; without it the
        // title shows the four dots alone.
        std::optional<QString> keyLast4;
        // Without a number the text says just "retrying". Other reasons ignore it, as the clean
        // end with 3 seconds shows.
        std::optional<int> retryIn;
        StatusText expected;
    } cases[] = {
        {ExitReason::serverUnreachable(""), std::nullopt, 30, {"Server unreachable", "retrying in 30 s", Action::fixServer}},
        {ExitReason::serverUnreachable(""), std::nullopt, std::nullopt, {"Server unreachable", "retrying", Action::fixServer}},
        {ExitReason::serverUnreachable("GET /api/driver/hello -> timed out"), std::nullopt, std::nullopt,
         {"Server unreachable", "GET /api/driver/hello -> timed out — retrying", Action::fixServer}},
        {ExitReason::serverUnreachable("boom"), std::nullopt, 5, {"Server unreachable", "boom — retrying in 5 s", Action::fixServer}},
        {ExitReason::badConfig(""), std::nullopt, std::nullopt,
         {"Check the setup", "The server URL or token is missing.", Action::fixServer}},
        {ExitReason::badConfig("no driver token"), std::nullopt, std::nullopt, {"Check the setup", "no driver token", Action::fixServer}},
        {ExitReason::tokenRevoked("token rejected: 401"), std::nullopt, std::nullopt,
         {"Disconnected", "The website no longer accepts this computer — press Connect to website in Setup to pair again.",
          Action::fixToken}},
        {ExitReason::outOfDate(""), std::nullopt, std::nullopt,
         {"App out of date", "The server speaks a newer driver protocol — download the new QBR Driver.", Action::downloadUpdate}},
        {ExitReason::outOfDate("upgrade now"), std::nullopt, std::nullopt, {"App out of date", "upgrade now", Action::downloadUpdate}},
        {ExitReason::llmKeyRejected("rejected"), QStringLiteral("····wxyz"), std::nullopt,
         {"DeepSeek rejected the key ····wxyz", "Nothing saved — check the key and try again.", Action::fixKey}},
        {ExitReason::llmKeyRejected("rejected"), std::nullopt, std::nullopt,
         {"DeepSeek rejected the key ····", "Nothing saved — check the key and try again.", Action::fixKey}},
        {ExitReason::noExecutor(""), std::nullopt, std::nullopt,
         {"ego lite not found", "Install ego lite and log in to LinkedIn there once.", Action::installEgo}},
        {ExitReason::noExecutor("executor not found: ego-browser"), std::nullopt, std::nullopt,
         {"ego lite not found", "executor not found: ego-browser", Action::installEgo}},
        {ExitReason::clean(), std::nullopt, 3, {"Done", "The driver finished its run.", Action::none}},
        {ExitReason::stopped(), QStringLiteral("····wxyz"), std::nullopt, {"Stopped", "The driver is not running.", Action::none}},
    };
    for (const Case& c : cases) {
        const StatusText text = StatusText::describe(c.reason, c.keyLast4, c.retryIn);
        // The three parts are compared one by one, so a failure tells which of them is wrong. The
        // action check prints the expected title, since several reasons carry an empty message.
        EXPECT_EQ(text.title, c.expected.title) << c.reason.message();
        EXPECT_EQ(text.detail, c.expected.detail) << c.reason.message();
        EXPECT_EQ(text.action, c.expected.action) << c.expected.title.toStdString();
    }
}

}  // namespace
}  // namespace qbr
