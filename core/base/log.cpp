#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace qbr {

StderrLogSink::StderrLogSink(std::optional<bool> color) : StderrLogSink(color, STDERR_FILENO) {}

StderrLogSink::StderrLogSink(std::optional<bool> color, int fd)
    : tty_(color.value_or(::isatty(fd) == 1)), fd_(fd) {}

void StderrLogSink::info(std::string_view message) { write(36, "\u00b7", message); }
void StderrLogSink::success(std::string_view message) { write(32, "\u2713", message); }
void StderrLogSink::warn(std::string_view message) { write(33, "!", message); }
void StderrLogSink::error(std::string_view message) { write(31, "\u2717", message); }

void StderrLogSink::write(int colorCode, std::string_view glyph, std::string_view message) {
    std::string line;
    line.reserve(message.size() + 16);
    if (tty_) {
        line += "\x1b[";
        line += std::to_string(colorCode);
        line += 'm';
        line += glyph;
        line += " \x1b[0m";
    } else {
        line += glyph;
        line += ' ';
    }
    line += message;
    line += '\n';

    std::lock_guard<std::mutex> guard(lock_);
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failing terminal: the rest of the line is dropped
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace qbr
