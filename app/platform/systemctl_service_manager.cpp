/*
 * Asks the user's systemd about a unit, or disables it, by running one short-lived process per
 * call. Both public methods go through run(), which turns every way of not getting an answer into
 * -1, so a caller tells that apart from an exit status the program gave itself. isLoaded() then
 * reads the printed properties, while disable() passes the status on.
 */
#include "platform/systemctl_service_manager.h"

#include "app_log.h"

#include <QFileInfo>
#include <QProcess>

#include <map>

namespace qbr {

SystemctlServiceManager::SystemctlServiceManager(QString program) : program_(std::move(program)) {}

int SystemctlServiceManager::run(const QStringList& arguments, QByteArray* output) const {
    const QFileInfo program(program_);
    if (!program.isFile() || !program.isExecutable()) return -1;

    QProcess process;
    process.setStandardErrorFile(QProcess::nullDevice());
    // Nobody reads the output in this case, so it goes to the null device instead of being
    // buffered.
    if (!output) process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program_, QStringList{QStringLiteral("--user")} + arguments, QIODevice::ReadOnly);
    if (!process.waitForStarted()) {
        AppLog::error(AppLog::migration(), QStringLiteral("[Migration] systemctl failed to run: ") + process.errorString());
        return -1;
    }
    if (!process.waitForFinished(timeoutMs)) {
        // Logged before kill(), which would replace the timeout's error text with that of a crash.
        AppLog::error(AppLog::migration(), QStringLiteral("[Migration] systemctl failed to run: ") + process.errorString());
        process.kill();
        process.waitForFinished(1000);
        return -1;
    }
    if (output) *output = process.readAllStandardOutput();
    // A program ended by a signal has no exit code of its own, so it also counts as -1.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// True for a loaded unit that is enabled or running: loaded, disabled and active gives true;
// loaded, disabled and inactive gives false. A failed query also gives false.
bool SystemctlServiceManager::isLoaded(const QString& unit) const {
    QByteArray output;
    const QStringList arguments = {QStringLiteral("show"), QStringLiteral("-p"),
                                   QStringLiteral("LoadState,UnitFileState,ActiveState"), unit};
    if (run(arguments, &output) != 0) return false;
    std::map<QByteArray, QByteArray> properties;
    for (const QByteArray& line : output.split('\n')) {
        // Skips lines without a name before the equals sign, such as the empty piece after the
        // last newline.
        const qsizetype equals = line.indexOf('=');
        if (equals > 0) properties[line.left(equals)] = line.mid(equals + 1).trimmed();
    }
    // A property that was not printed reads as an empty value here and matches none of the states
    // below.
    const QByteArray unitFileState = properties["UnitFileState"];
    const QByteArray activeState = properties["ActiveState"];
    const bool enabled = unitFileState == "enabled" || unitFileState == "enabled-runtime";
    const bool active = activeState == "active" || activeState == "activating" || activeState == "reloading";
    return properties["LoadState"] == "loaded" && (enabled || active);
}

int SystemctlServiceManager::disable(const QString& unit) const {
    return run({QStringLiteral("disable"), QStringLiteral("--now"), unit});
}

}  // namespace qbr
