/*
 * Checks the two layers of the application's log. AppLog's calls go through Qt's logging
 * categories, where a LogCapture collects them with type, category and text. SystemLog is tested
 * on its own at the end by putting a pipe in place of standard error, which works only where no
 * journal takes the messages.
 */
#include "app_log.h"
#include "platform/system_log.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <regex>

#include <unistd.h>

#include <string>

namespace qbr {
namespace {

TEST(AppLog, EachAreaHasItsCategory) {
    struct Case {
        // A reference, because a QLoggingCategory cannot be copied.
        const QLoggingCategory& category;
        const char* name;
    } cases[] = {
        {AppLog::lifecycle(), "lifecycle"}, {AppLog::supervisor(), "supervisor"}, {AppLog::keychain(), "keychain"},
        {AppLog::settings(), "settings"},   {AppLog::menuBar(), "menuBar"},       {AppLog::update(), "update"},
        {AppLog::migration(), "migration"}, {AppLog::keepAwake(), "keepAwake"},   {AppLog::loginItem(), "loginItem"},
        {AppLog::connect(), "connect"},
    };
    for (const Case& c : cases) EXPECT_STREQ(c.category.categoryName(), c.name);
}

// One message per level, in order. Qt has no notice type, so a notice is expected as QtWarningMsg
// and an error as QtCriticalMsg. The percent signs in the third text would be altered if it were
// ever used as a format string.
TEST(AppLog, LevelsTravelAsQtMessageTypesAndTextsArriveIntact) {
    test::LogCapture capture;
    AppLog::debug(AppLog::supervisor(), QStringLiteral("[Supervisor] d"));
    AppLog::info(AppLog::keychain(), QStringLiteral("[KeychainStore] i"));
    AppLog::notice(AppLog::migration(), QStringLiteral("[Migration] 100% %s %d done"));
    AppLog::error(AppLog::lifecycle(), QStringLiteral("[FileLog] write failed: e"));
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].type, QtDebugMsg);
    EXPECT_EQ(entries[1].type, QtInfoMsg);
    EXPECT_EQ(entries[2].type, QtWarningMsg);
    EXPECT_EQ(entries[3].type, QtCriticalMsg);
    EXPECT_EQ(entries[1].category, QStringLiteral("keychain"));
    EXPECT_EQ(entries[2].message, QStringLiteral("[Migration] 100% %s %d done"));
}

TEST(AppLog, DebugLinesAreOffUnlessTheRulesAskForThem) {
    test::LogCapture capture;
    // Empty rules remove those set before, so that the categories' own defaults decide.
    QLoggingCategory::setFilterRules(QString());
    AppLog::debug(AppLog::supervisor(), QStringLiteral("[Supervisor] hidden"));
    AppLog::info(AppLog::supervisor(), QStringLiteral("[Supervisor] shown"));
    EXPECT_EQ(capture.messages("supervisor"), std::vector<QString>{QStringLiteral("[Supervisor] shown")});
}

TEST(SystemLog, WithoutAJournalWritesOneLinePerMessageToStandardError) {
    if (SystemLog::journalAvailable()) GTEST_SKIP() << "a journal runs here: messages go there";
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // Kept so that standard error can be put back before the checks; a failure message written in
    // between would land in the pipe.
    const int savedStderr = ::dup(STDERR_FILENO);
    ::dup2(pipeFds[1], STDERR_FILENO);
    // Both messages are short enough for the pipe's buffer, so writing them blocks nobody although
    // the reading starts later.
    SystemLog::write(SystemLog::notice, "supervisor", "com.qbr.QBRDriver", "[Supervisor] exit 1 after 3s — retry in 30s");
    SystemLog::write(SystemLog::error, "keychain", "com.qbr.QBRDriver", "[KeychainStore] read llm-key failed: 2");
    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);
    ::close(pipeFds[1]);
    std::string text;
    char buffer[512];
    // read() returns 0 only when no write end is open any more. Restoring standard error and
    // closing pipeFds[1] above are both needed, or this loop would wait forever.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    // Each line carries its time, since nothing else stamps standard error.
    static const std::regex lines(
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} supervisor notice: \\[Supervisor\\] exit 1 after 3s — retry in 30s\n"
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} keychain error: \\[KeychainStore\\] read llm-key failed: 2\n");
    // regex_match must cover the whole text, so an extra line or a missing newline fails as well.
    EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

}  // namespace
}  // namespace qbr
