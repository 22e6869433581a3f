#pragma once

#include <cstddef>
#include <exception>
#include <map>
#include <string>
#include <string_view>

namespace qbr {

// The file-based way of giving the driver its settings and secrets: lines of KEY=value, by default
// in DriverConstants::envFile(). It holds the driver token, so a file that other users could read
// is refused rather than used. Pure functions of the file system, safe from any thread.
namespace EnvFile {

// The file grants some permission to its group or to others. what() is the message the user
// must act on: it names the path and the command that fixes it.
class InsecureError : public std::exception {
public:
    explicit InsecureError(std::string path);
    const std::string& path() const { return path_; }
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string path_;
    std::string message_;
};

// The most an env file may hold. A few settings take a few hundred bytes; the bound keeps a file
// put there by mistake (a log, a disk image) from costing its size in memory.
inline constexpr std::size_t maxBytes = 64 * 1024;

// The settings in the file at `path`; empty when there is no such file. Throws InsecureError for a
// file that its group or others may read, write or execute; PyError "OSError" when the file's status
// cannot be read or the file cannot be read, when it is not a regular file (a FIFO, a device: the
// open never waits for a writer) and when it holds more than maxBytes, each naming the path;
// PyError "UnicodeDecodeError" when it is not UTF-8.
std::map<std::string, std::string> read(const std::string& path);

// The bytes of the file at `path`, read as read() reads them but without judging its permissions
// or its text: for a reader with rules of its own, such as the application's import of the Terminal
// driver. Throws PyError "OSError" as read() does, a missing file included.
std::string readText(const std::string& path);

// The settings in `text`. Blank lines, "#" comments and lines without "=" are skipped; keys and
// values are trimmed, values lose every quote character at either end; a later key wins. There is
// no escaping, expansion, "export" or inline comment. Never fails.
std::map<std::string, std::string> parse(std::string_view text);

}  // namespace EnvFile

}  // namespace qbr
