#include "runtime/job_folder.h"

#include "base/errors.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qbr {
namespace {

namespace fs = std::filesystem;

// Whether some other open of the folder could take its lock now, as another engine's sweep would.
bool lockable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return taken;
}

TEST(JobFolder, IsPrivateAndHeldUntilRemovedOrDropped) {
    testkit::TempDir root("qbr-root");
    std::string path;
    {
        JobFolder folder = JobFolder::create(root.path().string());
        path = folder.path();
        EXPECT_EQ(fs::path(path).parent_path(), root.path());
        EXPECT_TRUE(JobFolder::isFolderName(fs::path(path).filename().string())) << path;
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_FALSE(lockable(path));

        JobFolder moved = std::move(folder);
        EXPECT_EQ(folder.fd(), -1);
        EXPECT_FALSE(lockable(path));
    }
    // Dropped: the folder stays, no longer held.
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(lockable(path));

    JobFolder removed = JobFolder::create(root.path().string());
    std::ofstream(removed.path() + "/cv.pdf") << "x";
    const std::string gone = removed.path();
    removed.remove();
    removed.remove();
    EXPECT_FALSE(fs::exists(gone));
}

// What the start-up sweep takes: folders of the job folders' form that nobody holds. Held ones,
// other names, and links (even to a folder of that form) stay.
TEST(JobFolder, TheSweepRemovesOnlyFoldersNoEngineHolds) {
    testkit::TempDir root("qbr-root");
    testkit::TempDir elsewhere("qbr-elsewhere");
    const std::string r = root.path().string();
    const std::string stale = r + "/qbr-Ab3xYz";
    fs::create_directories(stale + "/deep");
    std::ofstream(stale + "/deep/file") << "left by an engine that died";
    JobFolder held = JobFolder::create(r);
    fs::create_directories(r + "/other");
    fs::create_directories(r + "/qbr-toolongname");
    std::ofstream(r + "/qbr-fILE01") << "a file, not a folder";
    const std::string target = elsewhere / "qbr-target";
    fs::create_directories(target);
    fs::create_symlink(target, r + "/qbr-link01");

    // A folder another process holds (as a running engine would) is not stale either.
    const std::string otherEngine = r + "/qbr-other1";
    fs::create_directories(otherEngine);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int fd = ::open(otherEngine.c_str(), O_RDONLY | O_DIRECTORY);
        ::flock(fd, LOCK_EX);
        [[maybe_unused]] auto n = ::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    EXPECT_EQ(JobFolder::removeStale(r), 1u);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::is_directory(held.path()));
    EXPECT_TRUE(fs::is_directory(otherEngine));
    EXPECT_TRUE(fs::is_directory(r + "/other"));
    EXPECT_TRUE(fs::is_directory(r + "/qbr-toolongname"));
    EXPECT_TRUE(fs::is_regular_file(r + "/qbr-fILE01"));
    EXPECT_TRUE(fs::is_symlink(r + "/qbr-link01"));
    EXPECT_TRUE(fs::is_directory(target));

    // Once that engine is gone, its folder is stale.
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(JobFolder::removeStale(r), 1u);
    EXPECT_FALSE(fs::exists(otherEngine));
    EXPECT_TRUE(fs::is_directory(held.path()));
    EXPECT_EQ(JobFolder::removeStale(r + "/missing"), 0u);
}

// A host that exits at once removes the folders its own jobs hold, and only those.
TEST(JobFolder, TheSweepEndsTheGroupAStaleFolderRecords) {
    testkit::TempDir root("qbr-root");
    // Stand-ins for what executors left running, each leading its own group.
    const auto startGroup = [] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            for (;;) ::pause();
        }
        ::setpgid(pid, pid);
        return pid;
    };
    const pid_t recorded = startGroup(), reused = startGroup();
    {
        JobFolder stale = JobFolder::create(root.path().string());
        stale.recordGroup(recorded);
        JobFolder forged = JobFolder::create(root.path().string());
        forged.recordGroup(reused);
        // The record of a group whose pid now names another process: its start time differs.
        const std::string record = forged.path() + "/" + JobFolder::groupRecordName;
        std::ifstream in(record);
        long long group = 0;
        unsigned long long started = 0;
        in >> group >> started;
        std::ofstream(record, std::ios::trunc) << group << " " << started + 1 << "\n";
    }  // both dropped: stale, as after the engine that held them was killed
    EXPECT_EQ(JobFolder::removeStale(root.path().string()), 2u);

    int raw = 0;
    ASSERT_EQ(::waitpid(recorded, &raw, 0), recorded);
    EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL);
    EXPECT_EQ(::waitpid(reused, &raw, WNOHANG), 0) << "a group the record does not name is left alone";
    ::kill(reused, SIGKILL);
    ::waitpid(reused, &raw, 0);
}

TEST(JobFolder, ThisProcessRemovesTheFoldersItHolds) {
    testkit::TempDir root("qbr-root");
    const std::string r = root.path().string();
    JobFolder first = JobFolder::create(r);
    JobFolder second = JobFolder::create(r);
    std::ofstream(second.path() + "/cv.pdf") << "x";
    const std::string unheld = r + "/qbr-nobody";
    fs::create_directories(unheld);
    testkit::TempDir otherRoot("qbr-root");
    JobFolder elsewhere = JobFolder::create(otherRoot.path().string());

    // Through a link to the root, as a home folder behind a link names it.
    testkit::TempDir links("qbr-links");
    const std::string linked = links / "root";
    fs::create_symlink(root.path(), linked);
    JobFolder::removeHeldByThisProcess(linked);
    EXPECT_FALSE(fs::exists(first.path()));
    EXPECT_FALSE(fs::exists(second.path()));
    EXPECT_TRUE(fs::is_directory(unheld));
    EXPECT_TRUE(fs::is_directory(elsewhere.path()));
}

}  // namespace
}  // namespace qbr
