/*
 * Writes log entries to the systemd journal, or to standard error when the journal's socket is not
 * writable. Once routeQtMessages() has run, Qt's own messages pass through handleMessage() into
 * the same write() that direct callers use. The destination is settled at the first entry and kept
 * for the life of the process.
 */
#include "platform/system_log.h"

#include "app_info.h"

#include <QtGlobal>

// The code location every entry would carry is this file's write() and the build's absolute path:
// it says nothing about where a message came from, so the entries go without one.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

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
    // Reached for a value that matches no case above.
    return "log";
}

Priority priorityOf(QtMsgType type) {
    switch (type) {
    case QtDebugMsg: return debug;
    case QtInfoMsg: return info;
    // Qt's warnings are entered one step lower, as notice.
    case QtWarningMsg: return notice;
    case QtCriticalMsg: return error;
    case QtFatalMsg: return critical;
    }
    return notice;
}

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // Built at the first message; the language makes this initialization thread-safe, which
    // matters because Qt may call the handler from several threads.
    static const std::string subsystem = AppInfo::bundleID().toStdString();
    const char* category = context.category != nullptr ? context.category : "default";
    write(priorityOf(type), category, subsystem, message.toStdString());
}

// "yyyy-MM-dd HH:mm:ss.zzz " in local time: standard error, unlike the journal, stamps nothing itself.
std::string stamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Keeps the part below one second: 5042 ms since the epoch leaves 42, printed as ".042".
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[40];
    // Returns 19 for a four-digit year, and the milliseconds then overwrite the terminating null
    // at that position.
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ".%03d ", static_cast<int>(millis));
    return text;
}

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // The call may accept only part of the text. If it takes 50 of 80 bytes, the next round
        // offers the remaining 30. An interrupted call is repeated; after another error the rest
        // of the line is dropped.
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
        // The %s formats need null-terminated text, which a string_view does not promise, hence
        // the copies.
        const std::string m(message), c(category), s(subsystem);
        // The message is passed as an argument and not as the format, so percent signs in it stay
        // literal.
        sd_journal_send("MESSAGE=%s", m.c_str(), "PRIORITY=%d", static_cast<int>(priority),
                        "QT_CATEGORY=%s", c.c_str(), "QBR_SUBSYSTEM=%s", s.c_str(), nullptr);
        return;
    }
    // One write per line, so lines from several threads never interleave.
    std::string line = stamp();
    // The 16 spare bytes cover the separators, the newline and the longest priority name: 1 + 8 +
    // 2 + 1 = 12.
    line.reserve(line.size() + category.size() + message.size() + 16);
    line.append(category).append(" ").append(priorityName(priority)).append(": ").append(message).append("\n");
    writeAll(STDERR_FILENO, line);
}

// Applies to the whole process, and the handler installed before is not kept.
void routeQtMessages() { qInstallMessageHandler(handleMessage); }

}  // namespace qbr::SystemLog
