/*
 * Runs the migration away from an installed driver against a temporary home folder, with a shell
 * script answering in place of systemctl. The first test feeds text straight to the env-file
 * parser; the others lay out files, set what the script prints or returns, and then call a newly
 * built migration object. Results are judged by the returned values, the files left on disk, the
 * script's record of its calls and the captured log. Script answers live in files beside the
 * script and last until overwritten, so they have to be set before the call that reads them.
 */
#include "legacy_driver_migration.h"

#include "platform/systemctl_service_manager.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace qbr {
namespace {

// Where a key repeats, the first value stays: a token given as a and then b reads as a. A value
// loses at most one double pair and then one single pair, in that order, so "'x'" becomes x while
// '"x"' keeps its double quotes. A lone quote is no pair and stays.
TEST(ParseEnvFile, KeepsTheFirstValueAndOnePairOfEachQuote) {
    using Map = std::map<QString, QString>;
    // The later rows fix how lines are split: CR, CRLF, vertical tab, form feed, U+0085, U+2028
    // and U+2029 end a line just as LF does. Only the first = divides key from value, so D=a=b
    // gives a=b. A line without = is dropped, but one starting with = is kept under an empty key.
    struct Case { QString text; Map expected; } cases[] = {
        {"QBR_DRIVER_TOKEN=a\nQBR_DRIVER_TOKEN=b\n", {{"QBR_DRIVER_TOKEN", "a"}}},
        {"K=\"'x'\"", {{"K", "x"}}},
        {"K=\"", {{"K", "\""}}},
        {"K=\"x", {{"K", "\"x"}}},
        {"K=x'", {{"K", "x'"}}},
        {"K='\"x\"'", {{"K", "\"x\""}}},
        {"K=\"\"x\"\"", {{"K", "\"x\""}}},
        {"K=''", {{"K", ""}}},
        {"  A = 1 \t\n# comment\n\nNOVALUE\nD=a=b\n=empty key\n", {{"A", "1"}, {"D", "a=b"}, {"", "empty key"}}},
        {"export K=v", {{"export K", "v"}}},
        {"A=1\r\nB=2\rC=3\vD=4\fE=5", {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}, {"E", "5"}}},
        {QString("A=1") + QChar(0x2028) + "B=2" + QChar(0x2029) + "C=3" + QChar(0x0085) + "D=4",
         {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(LegacyDriverMigration::parseEnvFile(c.text), c.expected) << c.text.toStdString();
}

// A temporary home with the Terminal driver's layout, and a stand-in for systemctl: a script
// that records its arguments, answers "show" with the properties the test sets, and exits with
// the status the test sets for each command.
class MigrationTest : public testing::Test {
protected:
    void SetUp() override {
        // The home is a subfolder, so the script, its answers and its call record stay outside the
        // tree that the removal tests delete from.
        home_ = dir_.filePath("home");
        QDir().mkpath(home_);
        tool_ = dir_.filePath("systemctl");
        // The script finds its own folder through $0 and takes the verb from $2, because $1 is
        // --user. With exit.disable holding 5, "--user disable --now ..." is recorded and ends
        // with status 5; without such a file the status is 0. Output for show is printed before
        // the exit status is looked up, so a failing show can still print properties.
        write(tool_,
              "#!/bin/sh\n"
              "d=$(dirname \"$0\")\n"
              "echo \"$*\" >> \"$d/calls\"\n"
              "verb=$2\n"
              "[ \"$verb\" = show ] && [ -f \"$d/show.out\" ] && cat \"$d/show.out\"\n"
              "[ -f \"$d/exit.$verb\" ] && exit $(cat \"$d/exit.$verb\")\n"
              "exit 0\n");
        ::chmod(tool_.toLocal8Bit().constData(), 0755);
        // The starting answer is an unknown unit, so a test that says nothing more gets a service
        // that is not loaded.
        properties("LoadState=not-found\nUnitFileState=\nActiveState=inactive\n");
    }

    // Missing parent folders are made first, and old content is replaced. The ASSERT leaves only
    // this helper when it fails; the calling test runs on.
    static void write(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    void properties(const QByteArray& text) { write(dir_.filePath("show.out"), text); }
    // The status stays in force for later calls of the same verb, so a loop over cases has to set
    // it on every pass, including back to 0.
    void exitWith(const char* verb, int status) { write(dir_.filePath(QStringLiteral("exit.") + verb), QByteArray::number(status)); }
    // Gives one string per run of the script, its arguments joined by spaces. No record file means
    // the script never ran, which reads as an empty list.
    QStringList calls() const {
        QFile file(dir_.filePath("calls"));
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    QString inHome(const char* relative) const { return home_ + "/" + relative; }
    // This writes the unit file only. Whether the service counts as loaded depends on the script's
    // answer to show, so the two can be set independently.
    void installUnit() { write(inHome(".config/systemd/user/com.qbr.driver.service"), "[Service]\nExecStart=qbr-driver\n"); }
    void installProgram() { write(inHome(".local/share/qbr/bin/qbr-driver"), "#!/bin/sh\n"); }
    void installEnv(const QByteArray& text) { write(inHome(".config/qbr/driver.env"), text); }

    // Builds a new object for each call, so a test that changes files between two calls is not
    // looking at what an earlier object had read.
    LegacyDriverMigration migration() const {
        return LegacyDriverMigration(home_.toStdString(), std::make_shared<SystemctlServiceManager>(tool_));
    }

    QTemporaryDir dir_;
    QString home_;
    QString tool_;
};

TEST_F(MigrationTest, ReadSecretsTakesTheFourKeysAndTheKeepAwakeMode) {
    // The empty QBR_LLM_API_KEY and the unknown OTHER leave no trace: the expected value never
    // sets a key. Quotes around the token and the base URL are gone, and a keep-awake value of 0
    // still means always.
    installEnv("QBR_SERVER_URL=https://qbr.example\nQBR_DRIVER_TOKEN=\"tok-1234\"\nQBR_LLM_API_KEY=\n"
               "QBR_LLM_BASE_URL='https://llm.example'\nQBR_CAFFEINATE=0\nOTHER=x\n");
    LegacySecrets expected;
    expected.server = "https://qbr.example";
    expected.token = "tok-1234";
    expected.llmBase = "https://llm.example";
    expected.keepAwakeMode = KeepAwakeMode::always;
    EXPECT_EQ(migration().readSecrets(), expected);

    // Only the exact lower-case word job selects the mode tied to running jobs. Any other value
    // tried here, even an empty one or Job, means always, while a missing line leaves the mode
    // unset.
    struct Case { const char* text; std::optional<KeepAwakeMode> mode; } modes[] = {
        {"QBR_CAFFEINATE=job", KeepAwakeMode::whileJobRuns},
        {"QBR_CAFFEINATE=", KeepAwakeMode::always},
        {"QBR_CAFFEINATE=Job", KeepAwakeMode::always},
        {"QBR_SERVER_URL=x", std::nullopt},
    };
    for (const auto& c : modes) {
        installEnv(c.text);
        EXPECT_EQ(migration().readSecrets().keepAwakeMode, c.mode) << c.text;
    }

    installEnv("QBR_DRIVER_TOKEN=\xff\xfe");
    EXPECT_EQ(migration().readSecrets(), LegacySecrets{}) << "text that is not UTF-8 reads as empty";
    // A missing env file gives the same result as an empty one, not an error.
    QFile::remove(inHome(".config/qbr/driver.env"));
    EXPECT_EQ(migration().readSecrets(), LegacySecrets{});
}

// The check runs on the main thread: a FIFO where the env file belongs must not hold it waiting for
// a writer, nor a huge file fill memory; either reads as no settings, and detection goes on.
TEST_F(MigrationTest, AnEnvFileThatIsNoSmallRegularFileReadsAsEmpty) {
    test::LogCapture capture;
    installUnit();
    const QString envFile = inHome(".config/qbr/driver.env");
    // mkfifo does not create parent folders, so the config folder has to exist first.
    QDir().mkpath(QFileInfo(envFile).absolutePath());
    ASSERT_EQ(::mkfifo(envFile.toLocal8Bit().constData(), 0600), 0);
    EXPECT_EQ(migration().readSecrets(), LegacySecrets{});
    const auto found = migration().detect();
    ASSERT_TRUE(found);
    // Existence is reported separately from content: the FIFO counts as an env file that is there,
    // though nothing is read from it.
    EXPECT_TRUE(found->envFileExists);
    EXPECT_EQ(found->tokenLast4, std::nullopt);
    EXPECT_TRUE(capture.contains("[Migration] env file unreadable: not a regular file: '" + envFile + "'"));

    // The FIFO must go before a regular file is written at the same path: opening it for writing
    // would wait for a reader.
    ASSERT_TRUE(QFile::remove(envFile));
    installEnv("QBR_DRIVER_TOKEN=abc\n");
    // The size becomes 512 * 2^20 = 536870912 bytes, far over the 64 KiB limit, while the first 21
    // bytes still hold a good token line. The empty result therefore shows that an oversized file
    // is refused whole, not cut at the limit and parsed.
    ASSERT_TRUE(QFile::resize(envFile, qint64{512} << 20));  // sparse: no disk is spent
    EXPECT_EQ(migration().readSecrets(), LegacySecrets{});
    EXPECT_TRUE(capture.contains("[Migration] env file unreadable: larger than 64 KiB: '" + envFile + "'"));
}

TEST_F(MigrationTest, AnEnvFileAloneIsNoLegacyDriver) {
    test::LogCapture capture;
    installEnv("QBR_DRIVER_TOKEN=abc\n");
    EXPECT_EQ(migration().detect(), std::nullopt);
    EXPECT_TRUE(capture.contains("[Migration] no legacy driver"));
    // Detection asks systemctl exactly once, for all three properties together. The list
    // comparison also fails if another call is added.
    EXPECT_EQ(calls(), QStringList{"--user show -p LoadState,UnitFileState,ActiveState com.qbr.driver.service"});
}

TEST_F(MigrationTest, DetectionDescribesTheInstallWithMaskedSecrets) {
    test::LogCapture capture;
    installUnit();
    installEnv("QBR_SERVER_URL=https://qbr.example\nQBR_DRIVER_TOKEN=ab\nQBR_LLM_API_KEY=sk-12345678\nQBR_CAFFEINATE=job\n");

    const auto found = migration().detect();
    ASSERT_TRUE(found);
    LegacyInstall expected;
    expected.plistPath = inHome(".config/systemd/user/com.qbr.driver.service");
    expected.envFilePath = inHome(".config/qbr/driver.env");
    expected.appDirPath = inHome(".local/share/qbr");
    expected.plistExists = true;
    // The unit file exists while the script still says not-found, so this install is found through
    // its file alone.
    expected.agentLoaded = false;
    expected.envFileExists = true;
    expected.server = "https://qbr.example";
    // The mask is four dots followed by at most the last four characters: sk-12345678 ends in
    // 5678, while the token ab has only two characters to show.
    expected.tokenLast4 = QString::fromUtf8("····ab");
    expected.keyLast4 = QString::fromUtf8("····5678");
    expected.keepAwakeMode = KeepAwakeMode::whileJobRuns;
    EXPECT_EQ(*found, expected);
    // The log line carries only yes or no for the token and the key, not even their masked form.
    EXPECT_TRUE(capture.contains("[Migration] legacy driver found: unit=true loaded=false env=true token=true key=true"));
}

TEST_F(MigrationTest, TheUnitCountsAsLoadedWhenEnabledOrActive) {
    // Enabled or active is enough, and so is activating. The third row puts ActiveState first to
    // show that the properties are found by name and not by position. In the fifth row the output
    // says enabled and active, but exit status 1 makes the answer count as not loaded.
    struct Case { const char* properties; int exit; bool loaded; } cases[] = {
        {"LoadState=loaded\nUnitFileState=enabled\nActiveState=inactive\n", 0, true},
        {"LoadState=loaded\nUnitFileState=disabled\nActiveState=active\n", 0, true},
        {"ActiveState=activating\nLoadState=loaded\nUnitFileState=disabled\n", 0, true},
        {"LoadState=loaded\nUnitFileState=disabled\nActiveState=inactive\n", 0, false},
        {"LoadState=loaded\nUnitFileState=enabled\nActiveState=active\n", 1, false},
        {"LoadState=not-found\nUnitFileState=\nActiveState=inactive\n", 0, false},
        {"LoadState=masked\nUnitFileState=masked\nActiveState=inactive\n", 0, false},
    };
    for (const auto& c : cases) {
        properties(c.properties);
        // Written on every pass because the status file persists: the 1 of the fifth row would
        // otherwise still apply to the rows after it.
        exitWith("show", c.exit);
        const auto found = migration().detect();
        // No unit file is ever written in this test, so an install is found exactly when the
        // service counts as loaded.
        EXPECT_EQ(found.has_value(), c.loaded) << c.properties;
        if (found) {
            EXPECT_TRUE(found->agentLoaded);
            EXPECT_FALSE(found->plistExists);
            EXPECT_FALSE(found->envFileExists);
            EXPECT_EQ(found->tokenLast4, std::nullopt);
            EXPECT_EQ(found->keepAwakeMode, std::nullopt);
        }
    }
}

TEST_F(MigrationTest, AMissingServiceManagerCountsAsNotLoaded) {
    test::LogCapture capture;
    installUnit();
    const LegacyDriverMigration withoutTool(home_.toStdString(),
                                            std::make_shared<SystemctlServiceManager>(dir_.filePath("no-such-systemctl")));
    const auto found = withoutTool.detect();
    // The unit file is enough for a find even when systemctl cannot be asked.
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->agentLoaded);
    // A tool that does not exist is treated as a plain "not loaded", without the error line that a
    // tool failing to start gets in the next test.
    EXPECT_FALSE(capture.containsPart("failed to run"));
}

TEST_F(MigrationTest, AServiceManagerThatCannotStartIsLoggedAndCountsAsNotLoaded) {
    test::LogCapture capture;
    installUnit();
    // Executable but no program: without "#!" the kernel refuses to run it.
    const QString broken = dir_.filePath("broken-systemctl");
    write(broken, "not a program\n");
    ::chmod(broken.toLocal8Bit().constData(), 0755);

    const auto found = LegacyDriverMigration(home_.toStdString(), std::make_shared<SystemctlServiceManager>(broken)).detect();
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->agentLoaded);
    // The failure has to be the first migration line, since the checks below look at index 0.
    const auto lines = capture.messages("migration");
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].startsWith("[Migration] systemctl failed to run: ")) << lines[0].toStdString();
    // Only the presence of text after the prefix is checked, since its wording comes from
    // elsewhere.
    EXPECT_GT(lines[0].size(), QString("[Migration] systemctl failed to run: ").size()) << "carries the reason";
    EXPECT_EQ(capture.find(lines[0])->type, QtCriticalMsg);
}

TEST_F(MigrationTest, RemoveAgentWhenNotLoadedStillDeletesTheUnitAndTheProgramFolder) {
    test::LogCapture capture;
    installUnit();
    installProgram();
    installEnv("QBR_DRIVER_TOKEN=abc\n");
    // Status 5 from disable stands for a service that was not loaded. It is logged, but the
    // deletions below must still go ahead.
    exitWith("disable", 5);

    migration().removeAgent();
    EXPECT_FALSE(QFileInfo::exists(inHome(".config/systemd/user/com.qbr.driver.service")));
    EXPECT_FALSE(QFileInfo::exists(inHome(".local/share/qbr")));
    EXPECT_TRUE(QFileInfo::exists(inHome(".config/qbr/driver.env"))) << "the env file is never removed here";
    // Compared before detect() runs further down, because that adds a show call to the same
    // record.
    EXPECT_EQ(calls(), QStringList{"--user disable --now com.qbr.driver.service"});
    EXPECT_TRUE(capture.contains(QString::fromUtf8("[Migration] systemctl --user disable --now → 5")));
    EXPECT_TRUE(capture.contains("[Migration] removed the user service and " + inHome(".local/share/qbr")));

    // With the unit file and the program folder gone, the env file that remains does not make an
    // install.
    EXPECT_EQ(migration().detect(), std::nullopt);
}

TEST_F(MigrationTest, RemoveAgentWithNothingInstalledLogsAndSucceeds) {
    test::LogCapture capture;
    const LegacyDriverMigration withoutTool(home_.toStdString(),
                                            std::make_shared<SystemctlServiceManager>(dir_.filePath("no-such-systemctl")));
    withoutTool.removeAgent();
    // A tool that could not be run is logged as status -1, and the removal goes on as with any
    // other status. Files that are already absent do not make it throw either.
    EXPECT_TRUE(capture.contains(QString::fromUtf8("[Migration] systemctl --user disable --now → -1")));
    EXPECT_TRUE(capture.contains("[Migration] removed the user service and " + inHome(".local/share/qbr")));
}

TEST_F(MigrationTest, AFailedDeletionIsThrown) {
    // A non-empty directory where the unit file belongs cannot be removed as a file.
    write(inHome(".config/systemd/user/com.qbr.driver.service/inner"), "x");
    installProgram();
    EXPECT_THROW(migration().removeAgent(), std::filesystem::filesystem_error);
    // The unit file is deleted before the program folder, so the exception leaves the folder
    // untouched. Reversing that order would make this check fail.
    EXPECT_TRUE(QFileInfo::exists(inHome(".local/share/qbr"))) << "the removal stops at the first failure";
}

TEST_F(MigrationTest, DeleteEnvFileRemovesOnlyTheEnvFile) {
    test::LogCapture capture;
    installUnit();
    installEnv("QBR_DRIVER_TOKEN=abc\n");
    migration().deleteEnvFile();
    EXPECT_FALSE(QFileInfo::exists(inHome(".config/qbr/driver.env")));
    EXPECT_TRUE(QFileInfo::exists(inHome(".config/systemd/user/com.qbr.driver.service")));
    EXPECT_TRUE(capture.contains("[Migration] removed " + inHome(".config/qbr/driver.env")));
    // Deleting again finds no file and must not throw, so the call can be repeated.
    EXPECT_NO_THROW(migration().deleteEnvFile());
}

}  // namespace
}  // namespace qbr
