#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace qbr {

// One job's folder in the staging root ("qbr-" and six unique characters), made private (0700)
// and locked for as long as this object lives: the lock (flock on the folder itself) tells every
// engine's start-up sweep that a running engine holds the folder, and it goes with the process
// however the process ends, so a folder left by an engine that crashed or was killed is found and
// removed by the next start.
//
// Movable, not copyable; owned by one thread at a time. Dropping it lets go of the lock and leaves
// the folder in place; remove() removes it.
class JobFolder {
public:
    // Makes and locks a fresh folder in root (which must exist). Throws PyError "OSError".
    static JobFolder create(const std::string& root);

    ~JobFolder();
    JobFolder(JobFolder&& other) noexcept;
    JobFolder& operator=(JobFolder&& other) noexcept;
    JobFolder(const JobFolder&) = delete;
    JobFolder& operator=(const JobFolder&) = delete;

    const std::string& path() const { return path_; }
    // The folder, opened without following a link; -1 once removed or moved from.
    int fd() const { return fd_; }
    // Removes the folder it holds and everything in it, then lets go of the lock; the folder it
    // made, even when its name has been moved or replaced by a link since. Never fails.
    void remove();

    // Records in the folder the process group of the job's executor, so that a sweep after this
    // engine died can end what the executor left running. Never fails.
    void recordGroup(pid_t group) const;
    // The record's name inside the folder; staged files never take it.
    static constexpr const char* groupRecordName = ".executor-group";

    // The start-up sweep: removes every job folder in root that this user owns and no engine holds
    // (a folder whose lock can be taken), first killing the process group it records when that
    // group is still the one the record names. Anything else in root, links included, is left
    // alone. Returns how many folders went. Never fails.
    static std::size_t removeStale(const std::string& root);
    // Removes every job folder in root that this process holds; for a host that exits at once,
    // without waiting for its jobs to end. Never fails.
    static void removeHeldByThisProcess(const std::string& root);
    // Whether name has the form of a job folder's name.
    static bool isFolderName(const std::string& name);

private:
    JobFolder(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

    std::string path_;
    int fd_ = -1;
};

}  // namespace qbr
