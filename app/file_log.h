#pragma once

#include "base/log.h"

#include <QUrl>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace qbr {

// The user-visible log file, "driver.log", which the user opens from the popover. It receives the
// engine's lines (the app hands this object to every run as its LogSink) and the application's
// own milestone lines, which start with "» ".
//
// Each line is "yyyy-MM-dd HH:mm:ss <text>\n" in local time. The engine's four levels prepend
// their marker to the text: "· " info, "✓ " success, "! " warn, "✗ " error.
//
// Before a line would push the file past maxBytes, the file rotates: "driver.log" becomes
// "driver.log.1", ".1" becomes ".2" and so on, and only `keep` old files remain. The folder is
// created 0700 and the file is kept 0600, since engine lines can name the user's jobs; the file is
// never opened through a link, and anything but a regular file in its place fails the write.
//
// A log that cannot be written never disturbs its caller: the line is dropped, one error goes to
// the app log ("[FileLog] write failed: ..."), and the next write tries again. A line that only
// partly landed (a full disk) is cut off again, and a file found ending inside a line (a cut that
// failed, a crash) gets a line feed before the next line, so every line stays whole.
//
// Thread-safe: engine threads and the main thread write concurrently; every write, including its
// open and rotation, happens under one lock, so lines never interleave.
class FileLog final : public LogSink {
public:
    static constexpr std::int64_t defaultMaxBytes = 5 * 1024 * 1024;
    static constexpr int defaultKeep = 3;

    // Opens nothing yet; the first write does.
    FileLog(std::filesystem::path directory, std::int64_t maxBytes = defaultMaxBytes, int keep = defaultKeep);
    ~FileLog() override;
    FileLog(const FileLog&) = delete;
    FileLog& operator=(const FileLog&) = delete;

    // $XDG_STATE_HOME/QBR Driver, or ~/.local/state/QBR Driver when that variable is unset or
    // not an absolute path.
    static std::filesystem::path defaultDirectory();

    // Appends one stamped line; `line` carries its own marker. Any thread.
    void write(std::string_view line);

    void info(std::string_view message) override;
    void success(std::string_view message) override;
    void warn(std::string_view message) override;
    void error(std::string_view message) override;

    const std::filesystem::path& directory() const { return directory_; }
    // directory() / "driver.log".
    const std::filesystem::path& filePath() const { return filePath_; }
    QUrl fileURL() const;

private:
    void writeMarked(std::string_view marker, std::string_view message);
    // Both need lock_ held; both throw std::system_error.
    void open();
    void rotate();
    void closeHandle();
    std::filesystem::path rotated(int n) const;

    // Fixed after construction.
    const std::filesystem::path directory_;
    const std::filesystem::path filePath_;
    const std::int64_t maxBytes_;
    const int keep_;

    std::mutex lock_;
    int fd_ = -1;             // guarded by lock_; the current file, -1 until opened
    std::int64_t bytes_ = 0;  // guarded by lock_; size of the current file
    bool lineOpen_ = false;   // guarded by lock_; the current file ends inside a line
};

}  // namespace qbr
