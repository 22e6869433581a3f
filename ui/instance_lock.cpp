#include "instance_lock.h"

#include "app_info.h"

#include <QDir>
#include <QLockFile>
#include <QStandardPaths>

namespace qbr {

InstanceLock::InstanceLock(QString directory)
    : path_(QDir(directory).filePath(AppInfo::bundleID() + QStringLiteral(".lock"))) {}

InstanceLock::~InstanceLock() = default;

QString InstanceLock::defaultDirectory() { return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation); }

bool InstanceLock::anotherInstanceRunning() {
    if (lock_ && lock_->isLocked()) return false;
    lock_ = std::make_unique<QLockFile>(path_);
    // The application holds its lock for days; only a dead owner makes a lock stale, never its age.
    lock_->setStaleLockTime(0);
    if (lock_->tryLock(0)) return false;
    // A lock that cannot be made at all (no runtime folder, no permission) must not keep the
    // application from running: only a lock held by another process counts.
    const bool held = lock_->error() == QLockFile::LockFailedError;
    lock_.reset();
    return held;
}

}  // namespace qbr
