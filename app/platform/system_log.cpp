#include "platform/system_log.h"

#include <systemd/sd-journal.h>
#include <unistd.h>

#include <string>

namespace qbr::SystemLog {

namespace {

const char* priorityName(Priority priority) {
    switch (priority) {
    case critical: return "critical";
    case error: return "error";
    case warning: return "warning";
    case notice: return "notice";
    case info: return "info";
    case debug: return "debug";
    }
    return "log";
}

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

bool journalAvailable() {
    static const bool available = ::access("/run/systemd/journal/socket", W_OK) == 0;
    return available;
}

void write(Priority priority, std::string_view category, std::string_view subsystem, std::string_view message) {
    if (journalAvailable()) {
        const std::string m(message), c(category), s(subsystem);
        sd_journal_send("MESSAGE=%s", m.c_str(), "PRIORITY=%d", static_cast<int>(priority),
                        "QT_CATEGORY=%s", c.c_str(), "QBR_SUBSYSTEM=%s", s.c_str(), nullptr);
        return;
    }
    // One write per line, so lines from several threads never interleave.
    std::string line;
    line.reserve(category.size() + message.size() + 16);
    line.append(category).append(" ").append(priorityName(priority)).append(": ").append(message).append("\n");
    writeAll(STDERR_FILENO, line);
}

}  // namespace qbr::SystemLog
