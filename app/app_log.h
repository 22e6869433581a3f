#pragma once

#include <QLoggingCategory>
#include <QString>

namespace qbr::AppLog {

// The application's diagnostic log: the systemd journal, or standard error where there is no
// journal (SystemLog::routeQtMessages, in platform/system_log.h, sends it there). The user does not normally read it; the user-visible log is FileLog.
//
// One logging category per area of the app. Each message begins with its component's tag
// ("[Supervisor] ...") and never carries a secret, only masked forms. Debug messages are off
// unless enabled with the usual Qt logging rules (QT_LOGGING_RULES="supervisor.debug=true").
const QLoggingCategory& lifecycle();   // the application's own start and stop, "[FileLog]" failures
const QLoggingCategory& supervisor();  // "[Supervisor]", wake and network kicks
const QLoggingCategory& keychain();    // "[KeychainStore]"
const QLoggingCategory& settings();    // "[SettingsStore]"
const QLoggingCategory& menuBar();     // "[MenuBar]", "[Notifier]"
const QLoggingCategory& update();      // "[UpdateChecker]"
const QLoggingCategory& migration();   // "[Migration]"
const QLoggingCategory& keepAwake();   // "[KeepAwake]"
const QLoggingCategory& loginItem();   // "[LoginItem]"
const QLoggingCategory& connect();     // "[ConnectFlow]", "[PairFlow]", "[PairingClient]", "[EgoLocator]"

// Message levels. Qt has no level between info and error, so `notice` travels as a Qt warning;
// the journal receives it with the notice priority (5), as it receives debug 7, info 6, error 3.
enum class Level { debug, info, notice, error };

// Logs `message` in `category` at `level`, through Qt's message machinery (so category filters
// and any installed handler see it). Callable from any thread.
void write(const QLoggingCategory& category, Level level, const QString& message);
inline void debug(const QLoggingCategory& c, const QString& m) { write(c, Level::debug, m); }
inline void info(const QLoggingCategory& c, const QString& m) { write(c, Level::info, m); }
inline void notice(const QLoggingCategory& c, const QString& m) { write(c, Level::notice, m); }
inline void error(const QLoggingCategory& c, const QString& m) { write(c, Level::error, m); }

}  // namespace qbr::AppLog
