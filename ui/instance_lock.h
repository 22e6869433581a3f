#pragma once

#include <QString>

#include <memory>

class QLockFile;

namespace qbr {

// Keeps a second copy of the application from starting: the first copy holds a lock file in the
// user's runtime folder ($XDG_RUNTIME_DIR) for as long as it runs. A lock left behind by a copy
// that died is taken over (its process is gone), whatever its age.
// Main thread only.
class InstanceLock {
public:
    // `directory` holds the lock file "<bundle id>.lock"; the application passes defaultDirectory().
    explicit InstanceLock(QString directory);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // $XDG_RUNTIME_DIR, or the runtime folder Qt makes when the variable is not set.
    static QString defaultDirectory();

    // True when another live process holds the lock. Otherwise this object takes the lock (once)
    // and keeps it until it is destroyed, and the answer is false.
    bool anotherInstanceRunning();

    const QString& path() const { return path_; }

private:
    const QString path_;
    std::unique_ptr<QLockFile> lock_;
};

}  // namespace qbr
