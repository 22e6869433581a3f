/*
 * Checks that one copy at a time holds the lock file in a folder. Several InstanceLock objects in
 * one process stand in for several copies, and a forked child plays the copy that died.
 */
#include "instance_lock.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QLockFile>
#include <QTemporaryDir>

#include <sys/wait.h>
#include <unistd.h>

namespace qbr {
namespace {

TEST(InstanceLock, TheFirstCopyHoldsTheLockUntilItEnds) {
    QTemporaryDir dir;
    auto first = std::make_unique<InstanceLock>(dir.path());
    EXPECT_FALSE(first->anotherInstanceRunning());
    EXPECT_TRUE(QFile::exists(first->path()));
    EXPECT_TRUE(first->path().endsWith("com.qbr.QBRDriver.lock"));
    EXPECT_FALSE(first->anotherInstanceRunning()) << "asking again keeps the lock";

    InstanceLock second(dir.path());
    EXPECT_TRUE(second.anotherInstanceRunning());

    // Ending the first object frees the lock; the second asked in vain and holds nothing.
    first.reset();
    InstanceLock third(dir.path());
    EXPECT_FALSE(third.anotherInstanceRunning());
}

TEST(InstanceLock, TakesOverTheLockOfACopyThatDied) {
    QTemporaryDir dir;
    // The temporary object serves to learn the path and is gone before the fork.
    const QString path = InstanceLock(dir.path()).path();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit runs no destructors, so QLockFile does not remove its file.
        QLockFile lock(path);
        // Dies holding the lock: the file stays behind with this process's id in it.
        _exit(lock.tryLock(0) ? 0 : 1);
    }
    int status = 0;
    // Reaping matters: until then the dead child's process id still exists and the lock would look
    // held.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(QFile::exists(path));

    InstanceLock lock(dir.path());
    EXPECT_FALSE(lock.anotherInstanceRunning());
}

TEST(InstanceLock, AFolderThatCannotHoldALockDoesNotStopTheApp) {
    InstanceLock lock("/nonexistent/qbr-runtime");
    EXPECT_FALSE(lock.anotherInstanceRunning());
}

}  // namespace
}  // namespace qbr
