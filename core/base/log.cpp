#include "base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qbr {

namespace {

// True when JOURNAL_STREAM names the file behind fd: the service manager connected it to the
// journal, and a process that passes its stderr on to a terminal or a file keeps the variable but
// not the stream, so the device and inode must match.
bool isJournalStream(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    std::uintmax_t device = 0, inode = 0;
    char tail = 0;
    if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX "%c", &device, &inode, &tail) != 2) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return static_cast<std::uintmax_t>(st.st_dev) == device && static_cast<std::uintmax_t>(st.st_ino) == inode;
}

}  // namespace

StderrLogSink::StderrLogSink(std::optional<bool> color) : StderrLogSink(color, STDERR_FILENO) {}

StderrLogSink::StderrLogSink(std::optional<bool> color, int fd)
    : tty_(color.value_or(::isatty(fd) == 1)), fd_(fd), journal_(isJournalStream(fd)) {}

void StderrLogSink::info(std::string_view message) { write(36, "\u00b7", "<6>", message); }
void StderrLogSink::success(std::string_view message) { write(32, "\u2713", "<6>", message); }
void StderrLogSink::warn(std::string_view message) { write(33, "!", "<4>", message); }
void StderrLogSink::error(std::string_view message) { write(31, "\u2717", "<3>", message); }

void StderrLogSink::write(int colorCode, std::string_view glyph, std::string_view priority, std::string_view message) {
    std::string line;
    line.reserve(message.size() + 16);
    if (journal_) line += priority;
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
