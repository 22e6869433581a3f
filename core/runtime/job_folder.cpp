#include "runtime/job_folder.h"

#include "base/errors.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <filesystem>
#include <system_error>
#include <utility>

namespace qbr {

namespace {

constexpr const char* folderPrefix = "qbr-";
constexpr std::size_t uniqueLength = 6;  // mkdtemp's six characters

int openFolder(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The folder at path is still the one fd holds: neither removed nor replaced.
bool stillThere(int fd, const std::string& path) {
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || held.st_nlink == 0) return false;
    return ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// The kernel's start time of process pid (field 22 of its stat line), or absent when it is gone.
std::optional<unsigned long long> startTime(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line)) return std::nullopt;
    // The command name (field 2) may hold spaces and parentheses; the fields after it may not.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int n = 3; n < 22 && fields >> field; ++n) {
    }
    unsigned long long value = 0;
    if (!(fields >> value)) return std::nullopt;
    return value;
}

// Kills the group a stale folder records: "<group> <start time of its leader>". A leader that still
// runs must be the recorded one (a pid may have been reused since); with the leader gone, members
// left in the group keep its id from being reused, so the signal reaches only them.
void killRecordedGroup(int folderFD) {
    const int fd = ::openat(folderFD, JobFolder::groupRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    char text[64] = {};
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    const ssize_t n = regular ? ::read(fd, text, sizeof text - 1) : -1;
    ::close(fd);
    if (n <= 0) return;
    long long group = 0;
    unsigned long long started = 0;
    if (std::sscanf(text, "%lld %llu", &group, &started) != 2 || group <= 1 || group > INT32_MAX) return;
    const auto leader = static_cast<pid_t>(group);
    if (const auto now = startTime(leader); now && *now != started) return;
    ::kill(-leader, SIGKILL);
}

void removeTree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace

bool JobFolder::isFolderName(const std::string& name) {
    if (name.size() != std::char_traits<char>::length(folderPrefix) + uniqueLength) return false;
    if (!name.starts_with(folderPrefix)) return false;
    for (std::size_t i = name.size() - uniqueLength; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

JobFolder JobFolder::create(const std::string& root) {
    // Another engine's sweep may take a folder for a stale one in the moment between its making
    // and its locking; the loser of that race makes another.
    for (int attempt = 0;; ++attempt) {
        std::string dir = root + "/" + folderPrefix + std::string(uniqueLength, 'X');
        if (!::mkdtemp(dir.data())) throw PyError("OSError", "mkdtemp failed: " + errnoText(errno));
        const int fd = openFolder(dir);
        int code = fd < 0 ? errno : 0;
        if (fd >= 0) {
            // A file system without locks still stages; its folders are only never swept.
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) code = EWOULDBLOCK;
            if (code == 0 && stillThere(fd, dir)) return JobFolder(dir, fd);
            if (code == 0) code = ENOENT;
            ::close(fd);
        }
        const bool lostToASweep = code == EWOULDBLOCK || code == ENOENT;
        if (!lostToASweep) ::rmdir(dir.c_str());
        if (!lostToASweep || attempt == 4) {
            throw osError(code, dir);
        }
    }
}

JobFolder::~JobFolder() {
    if (fd_ >= 0) ::close(fd_);
}

JobFolder::JobFolder(JobFolder&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

JobFolder& JobFolder::operator=(JobFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void JobFolder::remove() {
    if (fd_ < 0) return;
    // Removed under the lock, so no sweep starts on it half-way. The name may no longer lead to the
    // folder (a job can move it and put a link in its place), so what goes is what the descriptor
    // holds, reached through the descriptor itself; the folder then goes by whichever name it has
    // now, only ever as an empty folder. A link left in its place is not a folder of ours: the
    // sweep leaves it alone too.
    const std::string held = "/proc/self/fd/" + std::to_string(fd_);
    std::error_code failed;
    for (std::filesystem::directory_iterator entry(held, failed), end; !failed && entry != end;
         entry.increment(failed)) {
        removeTree(entry->path());
    }
    if (stillThere(fd_, path_)) {
        ::rmdir(path_.c_str());
    } else {
        char target[4096];
        const ssize_t n = ::readlink(held.c_str(), target, sizeof target - 1);
        if (n > 0 && stillThere(fd_, std::string(target, static_cast<std::size_t>(n)))) {
            ::rmdir(std::string(target, static_cast<std::size_t>(n)).c_str());
        }
    }
    ::close(std::exchange(fd_, -1));
}

void JobFolder::recordGroup(pid_t group) const {
    if (fd_ < 0) return;
    const auto started = startTime(group);
    if (!started) return;
    const std::string text = std::to_string(group) + " " + std::to_string(*started) + "\n";
    const int fd = ::openat(fd_, groupRecordName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

std::size_t JobFolder::removeStale(const std::string& root) {
    std::size_t removed = 0;
    DIR* listing = ::opendir(root.c_str());
    if (!listing) return 0;
    const uid_t self = ::geteuid();
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (!isFolderName(name)) continue;
        const std::string path = root + "/" + name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != self) continue;
        const int fd = openFolder(path);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && stillThere(fd, path)) {
            killRecordedGroup(fd);
            removeTree(path);
            ++removed;
        }
        ::close(fd);
    }
    ::closedir(listing);
    return removed;
}

void JobFolder::removeHeldByThisProcess(const std::string& root) {
    // The folders this process holds are the ones its descriptors have open, named as the kernel
    // names them: with every link resolved.
    std::error_code failed;
    const std::filesystem::path canonicalRoot = std::filesystem::weakly_canonical(root, failed);
    if (failed) return;
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return;
    while (const dirent* entry = ::readdir(fds)) {
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[4096];
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string path(target, static_cast<std::size_t>(n));
        const std::filesystem::path held(path);
        if (held.parent_path() != canonicalRoot || !isFolderName(held.filename().string())) continue;
        removeTree(path);
    }
    ::closedir(fds);
}

}  // namespace qbr
