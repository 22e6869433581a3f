#pragma once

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

// The settings in the file at `path`; empty when there is no such file. Throws InsecureError for a
// file that its group or others may read, write or execute; PyError "OSError" when the file's status
// cannot be read or the file cannot be read; PyError "UnicodeDecodeError" when it is not UTF-8.
std::map<std::string, std::string> read(const std::string& path);

// The settings in `text`. Blank lines, "#" comments and lines without "=" are skipped; keys and
// values are trimmed, values lose every quote character at either end; a later key wins. There is
// no escaping, expansion, "export" or inline comment. Never fails.
std::map<std::string, std::string> parse(std::string_view text);

}  // namespace EnvFile

}  // namespace qbr
