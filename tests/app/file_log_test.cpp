#include "file_log.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qbr {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> linesOf(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

mode_t modeOf(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The text of a line once its "yyyy-MM-dd HH:mm:ss " stamp is checked and cut off.
std::string textOf(const std::string& line) {
    static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    return line.size() >= 20 ? line.substr(20) : std::string();
}

class FileLogTest : public testing::Test {
protected:
    fs::path root() const { return fs::path(dir_.path().toStdString()); }
    fs::path logDir() const { return root() / "state" / "QBR Driver"; }

    QTemporaryDir dir_;
};

TEST_F(FileLogTest, EachLevelWritesItsMarkerAfterTheStamp) {
    FileLog log(logDir());
    log.info("info text");
    log.success("success text");
    log.warn("warn text");
    log.error("error text");
    log.write("» app line");

    const std::vector<std::string> lines = linesOf(log.filePath());
    ASSERT_EQ(lines.size(), 5u);
    const char* expected[] = {"· info text", "✓ success text", "! warn text", "✗ error text", "» app line"};
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(textOf(lines[i]), expected[i]);
    EXPECT_EQ(readFile(log.filePath()).back(), '\n');
}

TEST_F(FileLogTest, CreatesAPrivateFolderAndFileOnFirstWriteOnly) {
    FileLog log(logDir());
    EXPECT_FALSE(fs::exists(logDir())) << "nothing is opened before the first write";
    log.write("» first");
    EXPECT_EQ(modeOf(root() / "state"), 0700u);
    EXPECT_EQ(modeOf(logDir()), 0700u);
    EXPECT_EQ(modeOf(log.filePath()), 0600u);
    EXPECT_EQ(log.filePath(), logDir() / "driver.log");
    EXPECT_EQ(log.fileURL().toLocalFile().toStdString(), log.filePath().string());
}

TEST_F(FileLogTest, AppendsToAnExistingFileCountingItsSize) {
    fs::create_directories(logDir());
    const std::string old = "2020-01-01 00:00:00 · from an earlier start\n";
    std::ofstream(logDir() / "driver.log") << old;

    // Room for the old content and exactly one more line of this length.
    const std::string line = "» next";
    const std::int64_t lineBytes = 19 + 1 + static_cast<std::int64_t>(line.size()) + 1;
    FileLog log(logDir(), static_cast<std::int64_t>(old.size()) + lineBytes, 3);
    log.write(line);
    EXPECT_EQ(readFile(log.filePath()).substr(0, old.size()), old);
    EXPECT_EQ(linesOf(log.filePath()).size(), 2u);
    EXPECT_FALSE(fs::exists(logDir() / "driver.log.1"));

    // Counting the old bytes, the second line no longer fits.
    log.write(line);
    EXPECT_EQ(readFile(logDir() / "driver.log.1").substr(0, old.size()), old);
    EXPECT_EQ(linesOf(log.filePath()).size(), 1u);
}

TEST_F(FileLogTest, FourRotationsKeepThreeOldFiles) {
    // Every line is longer than half the limit, so each write after the first rotates.
    FileLog log(logDir(), 60, 3);
    const std::string lines[] = {"» line A ..................", "» line B ..................",
                                 "» line C ..................", "» line D ..................",
                                 "» line E .................."};
    for (const std::string& line : lines) log.write(line);

    EXPECT_EQ(textOf(linesOf(logDir() / "driver.log").at(0)), lines[4]);
    EXPECT_EQ(textOf(linesOf(logDir() / "driver.log.1").at(0)), lines[3]);
    EXPECT_EQ(textOf(linesOf(logDir() / "driver.log.2").at(0)), lines[2]);
    EXPECT_EQ(textOf(linesOf(logDir() / "driver.log.3").at(0)), lines[1]);
    EXPECT_FALSE(fs::exists(logDir() / "driver.log.4"));
    int files = 0;
    for (const auto& entry : fs::directory_iterator(logDir())) {
        ++files;
        EXPECT_EQ(readFile(entry.path()).find("line A"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(files, 4);
}

TEST_F(FileLogTest, NeverExceedsTheLimitAndALongLineStandsAloneInAFreshFile) {
    FileLog log(logDir(), 100, 3);
    const std::string huge = "» " + std::string(150, 'x');
    log.write(huge);  // into the empty file: no empty file is pushed into the history
    EXPECT_FALSE(fs::exists(logDir() / "driver.log.1"));
    log.write("» short");
    EXPECT_EQ(textOf(linesOf(logDir() / "driver.log.1").at(0)), huge);
    EXPECT_EQ(linesOf(log.filePath()).size(), 1u);
    for (int i = 0; i < 20; ++i) log.write("» some more text");
    EXPECT_LE(fs::file_size(log.filePath()), 100u);
    EXPECT_LE(fs::file_size(logDir() / "driver.log.1"), 100u);
}

TEST_F(FileLogTest, ResetsLoosenedPermissionsWhenItOpensTheFile) {
    fs::create_directories(logDir());
    std::ofstream(logDir() / "driver.log") << "";
    ::chmod((logDir() / "driver.log").c_str(), 0644);
    FileLog log(logDir());
    log.write("» hello");
    EXPECT_EQ(modeOf(log.filePath()), 0600u);

    // A rotated-in file is created private too.
    FileLog small(logDir(), 10, 3);
    small.write("» first line that fills it");
    small.write("» second line");
    EXPECT_EQ(modeOf(small.filePath()), 0600u);
}

TEST_F(FileLogTest, TwoThreadsNeverInterleaveTheirLines) {
    // Small files and a long history, so that rotations race with appends too.
    FileLog log(logDir(), 4096, 1000);
    constexpr int perThread = 2000;
    auto writer = [&log](char tag) {
        for (int i = 0; i < perThread; ++i) log.info(std::string(1, tag) + " " + std::to_string(i) + " " + std::string(40, tag));
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();

    static const std::regex shape(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} · ([ab]) (\d+) ([ab]{40})$)");
    int counts[2] = {0, 0};
    for (const auto& entry : fs::directory_iterator(logDir())) {
        for (const std::string& line : linesOf(entry.path())) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
            ASSERT_EQ(m[3].str(), std::string(40, m[1].str()[0])) << line;
            ++counts[m[1].str()[0] - 'a'];
        }
        EXPECT_LE(fs::file_size(entry.path()), 4096u);
    }
    EXPECT_EQ(counts[0], perThread);
    EXPECT_EQ(counts[1], perThread);
}

TEST_F(FileLogTest, AFailedWriteIsDroppedAndReportedAndTheNextWriteRetries) {
    // A plain file where a folder must go: the folder cannot be created.
    const fs::path blocker = root() / "blocked";
    std::ofstream(blocker) << "not a folder";
    FileLog log(blocker / "QBR Driver");
    {
        test::LogCapture capture;
        EXPECT_NO_THROW(log.write("» lost"));
        const auto failures = capture.messages("lifecycle");
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_TRUE(failures[0].startsWith("[FileLog] write failed: ")) << failures[0].toStdString();
        EXPECT_EQ(capture.entries().at(0).type, QtCriticalMsg);
    }
    fs::remove(blocker);
    log.write("» kept");
    const std::vector<std::string> lines = linesOf(log.filePath());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(textOf(lines[0]), "» kept");
}

// A disk that fills up in the middle of a line, made with the file size limit: the write stops
// part way (EFBIG, as ENOSPC would), and the next line once there is room must not be glued to it.
TEST_F(FileLogTest, AfterAWriteThatStopsPartWayTheLogEndsOnAWholeLineAgain) {
    FileLog log(logDir());
    log.write("» first");
    const auto before = static_cast<rlim_t>(fs::file_size(log.filePath()));
    struct rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto savedSignal = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit full = saved;
    full.rlim_cur = before + 10;  // room for the stamp's first ten bytes only
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    {
        test::LogCapture capture;
        log.write("» cut short by the full disk");
        EXPECT_EQ(capture.messages("lifecycle").size(), 1u) << "the failure is reported";
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, savedSignal);
    log.write("» after");

    const std::string text = readFile(log.filePath());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = linesOf(log.filePath());
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(textOf(lines[0]), "» first");
    EXPECT_EQ(textOf(lines[1]), "» after");
}

// A file that already ends inside a line (a crash, or a cut that failed) gets its line feed first.
TEST_F(FileLogTest, AFileEndingInsideALineGetsItsLineFeedBeforeTheNextLine) {
    fs::create_directories(logDir());
    std::ofstream(logDir() / "driver.log", std::ios::binary) << "2026-01-01 00:00:00 » torn";
    FileLog log(logDir());
    log.write("» next");
    const std::vector<std::string> lines = linesOf(log.filePath());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(textOf(lines[0]), "» torn");
    EXPECT_EQ(textOf(lines[1]), "» next");
}

// The jobs run as the same user and may plant a link (or a FIFO) where the log goes: its lines
// and its chmod never reach a file elsewhere, and a FIFO never hangs the writer.
TEST_F(FileLogTest, APlantedLinkOrFifoIsNeverWrittenThrough) {
    const fs::path outside = root() / "outside";
    std::ofstream(outside) << "mine\n";
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
    } cases[] = {
        {"a link to a file elsewhere", [&](const fs::path& p) { fs::create_symlink(outside, p); }},
        {"a link to nowhere", [&](const fs::path& p) { fs::create_symlink(root() / "new", p); }},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        FileLog log(logDir());
        fs::create_directories(logDir());
        c.plant(log.filePath());
        {
            test::LogCapture capture;
            log.write("» must not land");
            ASSERT_EQ(capture.messages("lifecycle").size(), 1u) << c.what;
        }
        fs::remove(log.filePath());
        log.write("» kept");
        EXPECT_EQ(linesOf(log.filePath()).size(), 1u) << c.what;
        fs::remove(log.filePath());
    }
    EXPECT_EQ(readFile(outside), "mine\n");
    EXPECT_EQ(modeOf(outside), 0644u);
    EXPECT_FALSE(fs::exists(root() / "new"));
}

TEST(FileLogDefaults, LiveUnderTheStateFolder) {
    const QByteArray saved = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", "/somewhere/state");
    EXPECT_EQ(FileLog::defaultDirectory(), fs::path("/somewhere/state/QBR Driver"));
    qputenv("XDG_STATE_HOME", "relative/state");  // not absolute: ignored
    EXPECT_EQ(FileLog::defaultDirectory(), fs::path(QDir::homePath().toStdString()) / ".local/state/QBR Driver");
    qunsetenv("XDG_STATE_HOME");
    EXPECT_EQ(FileLog::defaultDirectory(), fs::path(QDir::homePath().toStdString()) / ".local/state/QBR Driver");
    if (!saved.isNull()) qputenv("XDG_STATE_HOME", saved);
    EXPECT_EQ(FileLog::defaultMaxBytes, 5242880);
    EXPECT_EQ(FileLog::defaultKeep, 3);
}

}  // namespace
}  // namespace qbr
