/*
 * Defines the log categories and the one function that sends a message to Qt under them. The
 * category supplies both the name the message carries and the filter deciding whether it goes out.
 */
#include "app_log.h"

#include <QMessageLogger>

namespace qbr::AppLog {

// Debug lines stay off unless the logging rules ask for them.
Q_LOGGING_CATEGORY(lifecycleCategory, "lifecycle", QtInfoMsg)
Q_LOGGING_CATEGORY(supervisorCategory, "supervisor", QtInfoMsg)
Q_LOGGING_CATEGORY(keychainCategory, "keychain", QtInfoMsg)
Q_LOGGING_CATEGORY(settingsCategory, "settings", QtInfoMsg)
Q_LOGGING_CATEGORY(menuBarCategory, "menuBar", QtInfoMsg)
Q_LOGGING_CATEGORY(updateCategory, "update", QtInfoMsg)
Q_LOGGING_CATEGORY(migrationCategory, "migration", QtInfoMsg)
Q_LOGGING_CATEGORY(keepAwakeCategory, "keepAwake", QtInfoMsg)
Q_LOGGING_CATEGORY(loginItemCategory, "loginItem", QtInfoMsg)
Q_LOGGING_CATEGORY(connectCategory, "connect", QtInfoMsg)

const QLoggingCategory& lifecycle() { return lifecycleCategory(); }
const QLoggingCategory& supervisor() { return supervisorCategory(); }
const QLoggingCategory& keychain() { return keychainCategory(); }
const QLoggingCategory& settings() { return settingsCategory(); }
const QLoggingCategory& menuBar() { return menuBarCategory(); }
const QLoggingCategory& update() { return updateCategory(); }
const QLoggingCategory& migration() { return migrationCategory(); }
const QLoggingCategory& keepAwake() { return keepAwakeCategory(); }
const QLoggingCategory& loginItem() { return loginItemCategory(); }
const QLoggingCategory& connect() { return connectCategory(); }

// The logger gets no file, line or function, since those would point here and not at the caller.
void write(const QLoggingCategory& category, Level level, const QString& message) {
    // "%s" keeps a "%" inside the message from being read as a format directive.
    const QMessageLogger logger(nullptr, 0, nullptr, category.categoryName());
    // QMessageLogger's printf-style calls do not consult the category, so each case must test its
    // own switch; without that, the logging rules would have no effect on these messages.
    switch (level) {
    case Level::debug:
        // The UTF-8 buffer is a temporary that lives until the end of this statement, so its
        // pointer must not be kept.
        if (category.isDebugEnabled()) logger.debug("%s", qUtf8Printable(message));
        break;
    case Level::info:
        if (category.isInfoEnabled()) logger.info("%s", qUtf8Printable(message));
        break;
    case Level::notice:
        // Notices share the warning switch: a rule "supervisor.warning=false" silences them too.
        if (category.isWarningEnabled()) logger.warning("%s", qUtf8Printable(message));
        break;
    case Level::error:
        if (category.isCriticalEnabled()) logger.critical("%s", qUtf8Printable(message));
        break;
    }
}

}  // namespace qbr::AppLog
