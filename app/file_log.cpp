#include "file_log.h"

#include "app_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <system_error>

#include <QDir>

namespace qbr {

namespace fs = std::filesystem;

namespace {

std::system_error osError(const std::string& what, const fs::path& path) {
    return std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// "yyyy-MM-dd HH:mm:ss" in local time; localtime_r keeps this safe on any thread.
std::string stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, n);
}

bool pathExists(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// mkdir -p where every folder it creates is private to the user.
void createPrivateDirectories(const fs::path& directory) {
    fs::path partial;
    for (const fs::path& part : directory) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) == 0) continue;
        if (errno != EEXIST) throw osError("cannot create", partial);
    }
    struct stat st{};
    if (::stat(directory.c_str(), &st) != 0) throw osError("cannot inspect", directory);
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        throw osError("not a folder:", directory);
    }
}

void writeAll(int fd, const std::string& data, const fs::path& path) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw osError("cannot write", path);
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

FileLog::FileLog(fs::path directory, std::int64_t maxBytes, int keep)
    : directory_(std::move(directory)), filePath_(directory_ / "driver.log"), maxBytes_(maxBytes), keep_(keep) {}

FileLog::~FileLog() { closeHandle(); }

fs::path FileLog::defaultDirectory() {
    const char* state = std::getenv("XDG_STATE_HOME");
    fs::path base;
    if (state != nullptr && fs::path(state).is_absolute()) {
        base = state;
    } else {
        base = fs::path(QDir::homePath().toStdString()) / ".local" / "state";
    }
    return base / "QBR Driver";
}

QUrl FileLog::fileURL() const { return QUrl::fromLocalFile(QString::fromStdString(filePath_.string())); }

void FileLog::write(std::string_view line) {
    std::string data = stamp();
    data.reserve(data.size() + line.size() + 2);
    data.append(" ").append(line).append("\n");
    const auto size = static_cast<std::int64_t>(data.size());

    std::lock_guard<std::mutex> guard(lock_);
    try {
        if (fd_ < 0) open();
        // An empty file is never rotated away: a single line longer than the limit then stands
        // alone in a fresh file instead of pushing an empty one into the history.
        if (bytes_ > 0 && bytes_ + size + (lineOpen_ ? 1 : 0) > maxBytes_) rotate();
        if (lineOpen_) data.insert(data.begin(), '\n');
        try {
            writeAll(fd_, data, filePath_);
        } catch (...) {
            // Part of the line may have landed: cut it off again (shortening a file needs no free
            // space). Reopening recounts the file's true size and sees whether it ends inside a line.
            if (::ftruncate(fd_, bytes_) != 0) {
                AppLog::error(AppLog::lifecycle(), QStringLiteral("[FileLog] cannot cut a partial line off"));
            }
            closeHandle();
            throw;
        }
        bytes_ += static_cast<std::int64_t>(data.size());
        lineOpen_ = false;
    } catch (const std::exception& e) {
        AppLog::error(AppLog::lifecycle(), QStringLiteral("[FileLog] write failed: %1").arg(QString::fromUtf8(e.what())));
    }
}

void FileLog::writeMarked(std::string_view marker, std::string_view message) {
    std::string line;
    line.reserve(marker.size() + message.size());
    line.append(marker).append(message);
    write(line);
}

void FileLog::info(std::string_view message) { writeMarked("· ", message); }
void FileLog::success(std::string_view message) { writeMarked("✓ ", message); }
void FileLog::warn(std::string_view message) { writeMarked("! ", message); }
void FileLog::error(std::string_view message) { writeMarked("✗ ", message); }

void FileLog::open() {
    createPrivateDirectories(directory_);
    // O_EXCL: a file created here starts out 0600 rather than getting there after a chmod.
    // O_NOFOLLOW: a link planted in place of the log (the jobs run as the same user) must not send
    // its lines, nor the chmod below, to a file elsewhere; O_NONBLOCK: nor may a planted FIFO hang
    // the writer.
    // Read and write: the last byte tells whether the file ends inside a line.
    constexpr int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(filePath_.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) fd = ::open(filePath_.c_str(), flags);
    if (fd < 0) throw osError("cannot open", filePath_);
    struct stat st{};
    const int statError = ::fstat(fd, &st) == 0 ? 0 : errno;
    if (statError != 0 || !S_ISREG(st.st_mode)) {
        errno = statError != 0 ? statError : EINVAL;
        const std::system_error failure = osError("not a regular file:", filePath_);
        ::close(fd);
        throw failure;
    }
    // Also when it already existed: the user may have loosened it since.
    if (::fchmod(fd, 0600) != 0) {
        const std::system_error failure = osError("cannot set the permissions of", filePath_);
        ::close(fd);
        throw failure;
    }
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) {
        const std::system_error failure = osError("cannot seek in", filePath_);
        ::close(fd);
        throw failure;
    }
    char last = '\n';
    if (end > 0 && ::pread(fd, &last, 1, end - 1) != 1) last = '\n';  // unreadable: assume a whole line
    fd_ = fd;
    bytes_ = end;
    lineOpen_ = last != '\n';
}

void FileLog::rotate() {
    closeHandle();
    const fs::path oldest = rotated(keep_);
    if (pathExists(oldest) && ::unlink(oldest.c_str()) != 0) throw osError("cannot delete", oldest);
    for (int n = keep_ - 1; n >= 1; --n) {
        const fs::path from = rotated(n);
        if (pathExists(from) && ::rename(from.c_str(), rotated(n + 1).c_str()) != 0) throw osError("cannot rename", from);
    }
    if (keep_ >= 1) {
        if (pathExists(filePath_) && ::rename(filePath_.c_str(), rotated(1).c_str()) != 0) {
            throw osError("cannot rename", filePath_);
        }
    } else if (pathExists(filePath_) && ::unlink(filePath_.c_str()) != 0) {
        throw osError("cannot delete", filePath_);
    }
    open();
}

void FileLog::closeHandle() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    bytes_ = 0;
    lineOpen_ = false;
}

fs::path FileLog::rotated(int n) const { return directory_ / ("driver.log." + std::to_string(n)); }

}  // namespace qbr
