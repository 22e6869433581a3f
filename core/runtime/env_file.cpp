#include "runtime/env_file.h"

#include "base/errors.h"
#include "base/py_json.h"
#include "base/text.h"
#include "base/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qbr::EnvFile {

namespace {

// Any permission for the group or for others: the file holds the driver token.
bool sharedWithOthers(mode_t mode) { return (mode & (S_IRWXG | S_IRWXO)) != 0; }

PyError tooLarge(const std::string& path) {
    return PyError("OSError", "larger than " + std::to_string(maxBytes / 1024) + " KiB: " + PyJSON::pyRepr(path));
}

// Fails the way Python's strict UTF-8 decoder does, naming the offending byte and its position.
void requireUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const UTF8Step step = decodeUTF8(text, i);
        if (step.wellFormed()) {
            i += step.length;
            continue;
        }
        if (step.fault == UTF8Step::Fault::truncated && step.length > 1) {
            throw PyError("UnicodeDecodeError", "'utf-8' codec can't decode bytes in position " + std::to_string(i) +
                                                    "-" + std::to_string(i + step.length - 1) +
                                                    ": unexpected end of data");
        }
        const char* reason = step.fault == UTF8Step::Fault::badLead     ? "invalid start byte"
                             : step.fault == UTF8Step::Fault::truncated ? "unexpected end of data"
                                                                        : "invalid continuation byte";
        char buffer[128];
        std::snprintf(buffer, sizeof buffer, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                      static_cast<unsigned char>(text[i]), i, reason);
        throw PyError("UnicodeDecodeError", buffer);
    }
}

// The file's bytes, at most maxBytes of them; one more is asked for, so that a file that grew past
// the bound since its size was taken is still refused.
std::string readBounded(int fd, const std::string& path) {
    std::string text;
    char buffer[8192];
    while (text.size() <= maxBytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw osError(errno, path);
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    throw tooLarge(path);
}

// The text of the regular file at `path`. The open never waits: a FIFO in the file's place would
// otherwise hold the caller until some writer came, with no signal able to end the wait where the
// caller blocks them. Everything is judged on the file actually opened, which may have been
// replaced since its path was looked at.
std::string readRegularFile(const std::string& path, bool requirePrivate) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw osError(errno, path);
    try {
        struct stat status {};
        if (::fstat(fd, &status) != 0) throw osError(errno, path);
        if (S_ISDIR(status.st_mode)) throw osError(EISDIR, path);
        if (!S_ISREG(status.st_mode)) throw PyError("OSError", "not a regular file: " + PyJSON::pyRepr(path));
        if (requirePrivate && sharedWithOthers(status.st_mode)) throw InsecureError(path);
        if (status.st_size > static_cast<off_t>(maxBytes)) throw tooLarge(path);
        std::string text = readBounded(fd, path);
        ::close(fd);
        return text;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace

InsecureError::InsecureError(std::string path)
    : path_(std::move(path)), message_(path_ + " is readable by others — fix it first:  chmod 600 " + path_) {}

std::map<std::string, std::string> read(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return {};
        throw osError(errno, path);
    }
    if (sharedWithOthers(status.st_mode)) throw InsecureError(path);

    const std::string text = readRegularFile(path, /*requirePrivate=*/true);
    requireUtf8(text);
    return parse(text);
}

std::string readText(const std::string& path) { return readRegularFile(path, /*requirePrivate=*/false); }

std::map<std::string, std::string> parse(std::string_view text) {
    // A byte-order mark would otherwise become part of the first key.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::map<std::string, std::string> values;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view line = trimUnicodeWhiteSpace(text.substr(0, newline));
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);

        if (line.empty() || line.front() == '#') continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = trimmed(line.substr(0, equals));
        const std::string_view value = trimmed(trimmed(line.substr(equals + 1)), "\"'");
        values[std::string(key)] = std::string(value);
    }
    return values;
}

}  // namespace qbr::EnvFile
