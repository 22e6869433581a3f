#include "runtime/env_file.h"

#include "base/errors.h"
#include "base/py_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qbr::EnvFile {

namespace {

PyError osError(int error, const std::string& path) {
    return PyError("OSError", "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": " +
                                  PyJSON::pyRepr(path));
}

// Any permission for the group or for others: the file holds the driver token.
bool sharedWithOthers(mode_t mode) { return (mode & (S_IRWXG | S_IRWXO)) != 0; }

// The code point of the UTF-8 sequence at text[at] and its length in bytes; a malformed or cut-off
// sequence reads as one byte of U+FFFD, which is never whitespace.
char32_t decodeAt(std::string_view text, std::size_t at, std::size_t& length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    length = 1;
    if (lead < 0x80) return lead;
    const std::size_t expected = lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (expected == 0 || at + expected > text.size()) return 0xFFFD;
    char32_t cp = lead & (0x7F >> expected);
    for (std::size_t i = 1; i < expected; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    length = expected;
    return cp;
}

// Unicode's White_Space property: what a line is trimmed of at both ends.
bool isWhitespace(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

std::string_view trimWhitespace(std::string_view text) {
    std::size_t begin = 0;
    std::size_t length = 0;
    while (begin < text.size() && isWhitespace(decodeAt(text, begin, length))) begin += length;
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!isWhitespace(decodeAt(text, start, length)) || start + length != end) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string_view trimChars(std::string_view text, std::string_view chars) {
    const std::size_t begin = text.find_first_not_of(chars);
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(chars) - begin + 1);
}

// Fails the way a strict UTF-8 decoder does, naming the offending byte and its position.
void requireUtf8(std::string_view text) {
    const auto fail = [](unsigned char byte, std::size_t at, const char* reason) {
        char buffer[128];
        std::snprintf(buffer, sizeof buffer, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                      byte, at, reason);
        throw PyError("UnicodeDecodeError", buffer);
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // no overlong forms
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        } else {
            fail(lead, i, "invalid start byte");
        }
        for (std::size_t k = 1; k < length; ++k) {
            if (i + k >= text.size()) {
                if (k == 1) fail(lead, i, "unexpected end of data");
                throw PyError("UnicodeDecodeError", "'utf-8' codec can't decode bytes in position " +
                                                        std::to_string(i) + "-" + std::to_string(i + k - 1) +
                                                        ": unexpected end of data");
            }
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
                fail(lead, i, "invalid continuation byte");
            }
        }
        i += length;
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
        std::string_view line = trimWhitespace(text.substr(0, newline));
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);

        if (line.empty() || line.front() == '#') continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = trimChars(line.substr(0, equals), " \t");
        const std::string_view value = trimChars(trimChars(line.substr(equals + 1), " \t"), "\"'");
        values[std::string(key)] = std::string(value);
    }
    return values;
}

}  // namespace qbr::EnvFile
