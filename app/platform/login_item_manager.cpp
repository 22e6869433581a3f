/*
 * Switches start at login on and off by writing or deleting one desktop entry file, and reads the
 * state back from that same file. setEnabled() chooses between registerEntry() and
 * unregisterEntry(), and after a registration it asks status() what the file now says. No state is
 * cached: status() and isSwitchedOff() open the file on each call, so a change made by the
 * desktop's own settings shows up at the next query.
 */
#include "platform/login_item_manager.h"

#include "app_info.h"
#include "app_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace qbr {
namespace {

QString defaultAutostartDir() {
    // The generic location has no application name in it, which the shared autostart folder needs.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
}

// The Exec key's quoting: a path with blanks or reserved characters goes in double quotes with
// the four characters that stay special inside them escaped; "%" starts a field code, so it doubles.
QString quoteExec(const QString& path) {
    QString escaped;
    // For example, /opt/my app/50% becomes "/opt/my app/50%%" with the quotes, while /usr/bin/qbr
    // comes back unchanged.
    bool needsQuotes = false;
    for (const QChar c : path) {
        // A percent sign alone does not call for quotes, so this branch leaves needsQuotes as it
        // was.
        if (c == u'%') {
            escaped += QStringLiteral("%%");
            continue;
        }
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') {
            escaped += u'\\';
            needsQuotes = true;
        } else if (c.isSpace() || QStringLiteral("'><~|&;*?#()").contains(c)) {
            needsQuotes = true;
        }
        escaped += c;
    }
    return needsQuotes ? u'"' + escaped + u'"' : escaped;
}

// The value of `key` in the [Desktop Entry] group, or an empty string.
QString entryValue(const QString& text, const QString& key) {
    bool inEntry = false;
    for (const QString& raw : text.split(u'\n')) {
        const QString line = raw.trimmed();
        if (line.startsWith(u'[')) {
            // Each group header decides for the lines after it, so a Hidden=true under another
            // group, such as [Desktop Action new], does not count.
            inEntry = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        if (!inEntry) continue;
        const auto eq = line.indexOf(u'=');
        // The test eq > 0 drops lines without "=" (-1) and lines with an empty key (0). Blanks
        // around the sign are ignored, so "Hidden = true" gives "true", while "#Hidden=true" has
        // the key "#Hidden" and does not match. The first match wins.
        if (eq > 0 && line.left(eq).trimmed() == key) return line.mid(eq + 1).trimmed();
    }
    return {};
}

}  // namespace

// Needs an existing QCoreApplication, because applicationFilePath() depends on it.
LoginItemManager::LoginItemManager()
    : LoginItemManager(defaultAutostartDir(), QCoreApplication::applicationFilePath(), AppInfo::bundleID()) {}

LoginItemManager::LoginItemManager(QString autostartDir, QString executable, QString bundleID)
    : autostartDir_(std::move(autostartDir)), executable_(std::move(executable)), bundleID_(std::move(bundleID)) {}

QString LoginItemManager::entryPath() const { return autostartDir_ + u'/' + bundleID_ + QStringLiteral(".desktop"); }

namespace {
// Either key is enough to switch the entry off. A missing key reads as an empty string, which
// equals neither word, so an entry with neither key counts as on.
bool markedOff(const QString& text) {
    return entryValue(text, QStringLiteral("Hidden")).compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0 ||
           entryValue(text, QStringLiteral("X-GNOME-Autostart-enabled"))
                   .compare(QStringLiteral("false"), Qt::CaseInsensitive) == 0;
}
}  // namespace

LoginItemManager::Status LoginItemManager::status() const {
    QFile file(entryPath());
    // A file that cannot be opened is reported the same way as one that is marked off;
    // isSwitchedOff() tells the two apart.
    if (!file.open(QIODevice::ReadOnly)) return Status::notRegistered;
    return markedOff(QString::fromUtf8(file.readAll())) ? Status::notRegistered : Status::enabled;
}

bool LoginItemManager::isSwitchedOff() const {
    QFile file(entryPath());
    return file.open(QIODevice::ReadOnly) && markedOff(QString::fromUtf8(file.readAll()));
}

// Replaces whatever entry is there, even one the user switched off: the new text has no Hidden key
// and sets the GNOME key to true. The error pointer must not be null and is written only on
// failure.
bool LoginItemManager::registerEntry(QString* error) const {
    if (!QDir().mkpath(autostartDir_)) {
        *error = QStringLiteral("cannot create %1").arg(autostartDir_);
        return false;
    }
    // Written whole or not at all, so a crash never leaves a half entry that the session would run.
    // TryExec: the entry stays in the user's folder when the package is purged, and the session
    // then skips it instead of failing to start a missing program at every login.
    QSaveFile file(entryPath());
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    // Both values go in through a single arg() call, so a "%2" inside the executable's path is not
    // taken for the second placeholder. Exec gets the quoted path, TryExec the plain one.
    const QString entry = QStringLiteral(
                              "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=QBR Driver\n"
                              "Comment=Runs jobs from the website on this computer\n"
                              "Exec=%1\n"
                              "TryExec=%2\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n")
                              .arg(quoteExec(executable_), executable_);
    file.write(entry.toUtf8());
    // QSaveFile remembers a failed write and makes commit() return false, so the result of write()
    // above needs no check of its own.
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

bool LoginItemManager::unregisterEntry(QString* error) const {
    QFile file(entryPath());
    // An entry that is already gone counts as success, so switching off twice is harmless.
    if (!file.exists() || file.remove()) return true;
    *error = file.errorString();
    return false;
}

// Failures are not returned to the caller; they show only in the log and in what isEnabled() says
// next.
void LoginItemManager::setEnabled(bool on) {
    QString error;
    const char* action = on ? "register" : "unregister";
    if (!(on ? registerEntry(&error) : unregisterEntry(&error))) {
        AppLog::error(AppLog::loginItem(), QStringLiteral("[LoginItem] %1 failed: %2").arg(QLatin1String(action), error));
        return;
    }
    if (!on) {
        AppLog::info(AppLog::loginItem(), QStringLiteral("[LoginItem] disabled"));
        return;
    }
    switch (status()) {
    case Status::enabled:
        AppLog::info(AppLog::loginItem(), QStringLiteral("[LoginItem] enabled"));
        break;
    case Status::notRegistered:
        AppLog::error(AppLog::loginItem(), QStringLiteral("[LoginItem] register left it notRegistered"));
        break;
    case Status::requiresApproval:
        AppLog::notice(AppLog::loginItem(),
                       QStringLiteral("[LoginItem] requires approval in System Settings › General › Login Items"));
        break;
    case Status::notFound:
        AppLog::error(AppLog::loginItem(), QStringLiteral("[LoginItem] service not found"));
        break;
    }
}

}  // namespace qbr
