/*
 * Checks the list of finished jobs that RecentJobs keeps in memory and mirrors to a JSON file.
 * Tests report starts and ends, read the list, then open a second RecentJobs on the same path to
 * see what reached the disk. Others plant a damaged file first or block the folder, and check that
 * the list in memory goes on working. The file itself is examined too: how it is replaced, and
 * with what permissions.
 */
#include "recent_jobs.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace qbr {
namespace {

// A fixed moment in whole seconds, from which the tests count their starts and ends, so that no
// result depends on the time of the run.
const Date t0 = Date(std::chrono::seconds(1788516000));

class RecentJobsTest : public testing::Test {
protected:
    QString path() const { return dir_.filePath(QStringLiteral("state/recent-jobs.json")); }
    // The file is closed, and so fully written, when this returns. A failed ASSERT leaves only
    // this helper, not the test that called it.
    void plant(const QByteArray& bytes) const {
        QDir().mkpath(dir_.filePath("state"));
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    // A file that cannot be opened gives the same empty result as an empty one, so callers that
    // need content check for it.
    QByteArray fileBytes() const {
        QFile file(path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static std::vector<std::int64_t> ids(const RecentJobs& store) {
        std::vector<std::int64_t> out;
        for (const RecentJob& job : store.jobs()) out.push_back(job.id);
        return out;
    }

    QTemporaryDir dir_;
};

// Of 25 jobs the last 20 stay, so ids 25 down to 6 are left. The inner block ends the first store
// before the file is opened again.
TEST_F(RecentJobsTest, KeepsTheLastTwentyNewestFirstAcrossARestart) {
    {
        RecentJobs store(path());
        for (int id = 1; id <= 25; ++id) {
            const Date at = addSeconds(t0, id * 10);
            store.jobStarted(id, "lane-a", "browser", at);
            store.jobFinished(id, "lane-a", 0, std::nullopt, addSeconds(at, 2));
        }
        // ASSERT, because front() and back() on an empty list would be undefined.
        ASSERT_EQ(store.jobs().size(), RecentJobs::capacity);
        EXPECT_EQ(store.jobs().front().id, 25);
        EXPECT_EQ(store.jobs().back().id, 6);
    }
    RecentJobs reopened(path());
    std::vector<std::int64_t> expected;
    for (int id = 25; id >= 6; --id) expected.push_back(id);
    EXPECT_EQ(ids(reopened), expected);

    // Jobs are listed in the order they end, not the order they start.
    reopened.jobStarted(100, "lane-a", "browser", t0);
    reopened.jobStarted(101, "lane-b", "llm", t0);
    reopened.jobFinished(101, "lane-b", 0, std::nullopt, addSeconds(t0, 1));
    reopened.jobFinished(100, "lane-a", 0, std::nullopt, addSeconds(t0, 5));
    EXPECT_EQ(ids(reopened)[0], 100);
    EXPECT_EQ(ids(reopened)[1], 101);
    EXPECT_EQ(ids(reopened).size(), RecentJobs::capacity);
    EXPECT_EQ(ids(RecentJobs(path())), ids(reopened));
}

TEST_F(RecentJobsTest, AnEntrySaysWhatRanWhenForHowLongAndHowItEnded) {
    RecentJobs store(path());
    store.jobStarted(7, "lane-a", "browser", t0);
    store.jobFinished(7, "lane-a", 3, std::nullopt, addSeconds(t0, 65.5));
    store.jobStarted(8, "lane-b", "llm", addSeconds(t0, 70));
    store.jobFinished(8, "lane-b", 127, QString(500, QChar('x')), addSeconds(t0, 71));
    // Its start went to an earlier copy of the application.
    store.jobFinished(9, "lane-c", 0, QString(), addSeconds(t0, 80));

    // The duration is the end minus the start: 65.5 seconds for job 7, and 71 - 70 = 1 for job 8,
    // whose 500-character error is cut to maxErrorLength. Job 9 has no known start, so its end
    // serves as the start, with no kind, a duration of 0 and its null error text read as none.
    const RecentJob browser{7, "browser", "lane-a", t0, 65.5, 3, std::nullopt};
    const RecentJob llm{8, "llm", "lane-b", addSeconds(t0, 70), 1, 127, QString(RecentJobs::maxErrorLength, QChar('x'))};
    const RecentJob unseen{9, "", "lane-c", addSeconds(t0, 80), 0, 0, std::nullopt};
    const std::vector<RecentJob> expected{unseen, llm, browser};
    EXPECT_EQ(store.jobs(), expected);
    EXPECT_EQ(RecentJobs(path()).jobs(), expected);
}

// The new list is written beside the old file and renamed over it: a reader holding the old file
// (here, a second name for it) still sees the old list whole, and no temporary file is left.
TEST_F(RecentJobsTest, ReplacesTheFileWholeInsteadOfRewritingIt) {
    RecentJobs store(path());
    store.jobFinished(1, "lane-a", 0, std::nullopt, t0);
    const QByteArray first = fileBytes();
    ASSERT_FALSE(first.isEmpty());
    const QString old = dir_.filePath("old.json");
    // A hard link is a second name for the same data. Writing in place would change old.json as
    // well, while a rename leaves it with the first list. It lies outside the state folder so that
    // the listing below does not count it.
    ASSERT_EQ(::link(QFile::encodeName(path()).constData(), QFile::encodeName(old).constData()), 0);

    store.jobFinished(2, "lane-a", 1, std::nullopt, addSeconds(t0, 5));
    QFile kept(old);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), first);
    EXPECT_NE(fileBytes(), first);
    // Hidden files are listed too, so a leftover temporary file whose name starts with a dot would
    // show up.
    EXPECT_EQ(QDir(dir_.filePath("state")).entryList(QDir::Files | QDir::Hidden), QStringList{"recent-jobs.json"});
    // The folder it made and the file are the user's alone.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &info), 0);
    // The mask keeps the permission bits and drops those for the file type.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(dir_.filePath("state")).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// A file the store cannot use is left out of the list, not fatal; the next finished job writes
// a good one in its place.
TEST_F(RecentJobsTest, IgnoresAFileItCannotUse) {
    const QByteArray good =
        R"({"jobs":[{"id":"4","kind":"browser","lane":"lane-a","started":"2026-09-04T10:00:00.000Z","seconds":2,"exitCode":0}]})";
    // Still valid JSON, as spaces may follow the value, so size is the only ground for refusing
    // it.
    QByteArray oversized = good;
    oversized.append(QByteArray(int(RecentJobs::maxFileBytes), ' '));
    // Most entries break one thing in an otherwise usable file, so each check in the reader is met
    // by itself. The binary case gives its length because its first byte is zero and would
    // otherwise end the text.
    struct Case {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"not JSON", "jobs: 1, 2, 3"},
        {"cut short", good.left(good.size() / 2)},
        {"binary", QByteArray("\x00\xff\xfe{", 4)},
        {"no list", R"({"jobs":3})"},
        {"a list of something else", R"([1,2,3])"},
        {"an entry without its lane", R"({"jobs":[{"id":"4","kind":"browser","started":"2026-09-04T10:00:00Z","seconds":2,"exitCode":0}]})"},
        {"a date that is none", R"({"jobs":[{"id":"4","kind":"b","lane":"l","started":"yesterday","seconds":2,"exitCode":0}]})"},
        {"a negative duration", R"({"jobs":[{"id":"4","kind":"b","lane":"l","started":"2026-09-04T10:00:00Z","seconds":-2,"exitCode":0}]})"},
        {"a fractional exit code", R"({"jobs":[{"id":"4","kind":"b","lane":"l","started":"2026-09-04T10:00:00Z","seconds":2,"exitCode":0.5}]})"},
        {"larger than the limit", oversized},
    };
    for (const Case& c : cases) {
        plant(c.bytes);
        RecentJobs store(path());
        EXPECT_TRUE(store.jobs().empty()) << c.name;
        // Finishing a job must replace the planted bytes: a fresh store then reads exactly this
        // one entry.
        store.jobFinished(5, "lane-a", 0, std::nullopt, t0);
        EXPECT_EQ(ids(RecentJobs(path())), std::vector<std::int64_t>{5}) << c.name;
    }

    // The counterpart to the cases above: the unaltered text is accepted, so the shortened and the
    // enlarged copies fail because of what was done to them.
    plant(good);
    EXPECT_EQ(ids(RecentJobs(path())), std::vector<std::int64_t>{4}) << "the good file itself";
}

TEST_F(RecentJobsTest, AFolderThatCannotBeWrittenLosesTheFileNotTheList) {
    // A plain file where the state folder should be: no folder can be made there.
    QFile blocker(dir_.filePath("state"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    RecentJobs store(path());
    // The write fails because state is a file, yet the job stays in this store's list. A new store
    // on the same path finds nothing to read.
    store.jobFinished(1, "lane-a", 0, std::nullopt, t0);
    EXPECT_EQ(ids(store), std::vector<std::int64_t>{1});
    EXPECT_TRUE(RecentJobs(path()).jobs().empty());
}

}  // namespace
}  // namespace qbr
