#include "runtime/env_file.h"

#include "base/errors.h"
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

std::string readAll(int fd, const std::string& path) {
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw osError(errno, path);
        }
        text.append(buffer, static_cast<std::size_t>(n));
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

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw osError(errno, path);
    std::string text;
    try {
        // The file may have been replaced since it was checked: judge the one actually opened.
        if (::fstat(fd, &status) != 0) throw osError(errno, path);
        if (sharedWithOthers(status.st_mode)) throw InsecureError(path);
        text = readAll(fd, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    requireUtf8(text);
    return parse(text);
}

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
