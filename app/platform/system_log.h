#pragma once

#include <string_view>

namespace qbr::SystemLog {

// The operating system's leveled log: the systemd journal when one runs, else standard error.
// Callable from any thread (routeQtMessages from the main thread, before the application starts); a failure to log is silently ignored (there is nowhere else to say it).

// syslog priorities as the journal uses them.
enum Priority { critical = 2, error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// True when a journal socket is there to receive messages (decided once per process).
bool journalAvailable();

// One message with its category (the journal field QT_CATEGORY) and subsystem (QBR_SUBSYSTEM).
void write(Priority priority, std::string_view category, std::string_view subsystem, std::string_view message);

// Routes every Qt message of the process (ours and Qt's own) to write(), with the message's
// category and the bundle identifier as subsystem; Qt's warning travels as notice (see AppLog).
// The application's entry point calls it once, first.
void routeQtMessages();

}  // namespace qbr::SystemLog
