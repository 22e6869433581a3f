/*
 * Keeps the preferences in fields and mirrors them to a QSettings file. The constructor fills the
 * fields once, and the getters answer from them without touching the file again. A setter changes
 * its field, then calls save(), then emits its own signal and last changed(), so a subscriber
 * already reads the new value from the getter. The bool setters share this sequence through
 * setFlag().
 */
#include "settings_store.h"

#include "app_log.h"
#include "main_thread.h"

#include <QSettings>
#include <QStandardPaths>

namespace qbr {

namespace {
QString flagText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
}  // namespace

// `defaults` must not be null: it is dereferenced at once, and again by each save().
SettingsStore::SettingsStore(std::unique_ptr<QSettings> defaults, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)) {
    serverURL_ = defaults_->value("serverURL").toString();
    launchAtLogin_ = defaults_->value("launchAtLogin", false).toBool();
    keepAwakeMode_ = defaults_->value("keepAwakeMode").toString() == QLatin1String(rawValue(KeepAwakeMode::whileJobRuns))
                         ? KeepAwakeMode::whileJobRuns
                         : KeepAwakeMode::always;
    // A missing key gives an invalid QVariant, whose toBool() is false, so contains() is asked
    // first to let the default be true.
    autoStart_ = defaults_->contains("autoStart") ? defaults_->value("autoStart").toBool() : true;
    allowInsecure_ = defaults_->value("allowInsecure", false).toBool();
    llmBaseURL_ = defaults_->value("llmBaseURL").toString();
    pausedUntil_ = defaults_->value("pausedUntil").toString();
    pauseOnBattery_ = defaults_->value("pauseOnBattery", false).toBool();
    notifications_ = defaults_->contains("notifications") ? defaults_->value("notifications").toBool() : true;
}

// Defined here, where QSettings is a complete type; the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
SettingsStore::~SettingsStore() = default;

QString SettingsStore::standardPath() {
    // GenericConfigLocation carries no organisation or application name, so the folder is spelled
    // out here.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/QBR Driver/settings.ini");
}

std::unique_ptr<QSettings> SettingsStore::standardDefaults() {
    return std::make_unique<QSettings>(standardPath(), QSettings::IniFormat);
}

// Writes one value through to the file at once: sync() flushes it, and only after that does
// status() tell whether the write worked. A failure is logged and not reported to the caller, so
// the field keeps the new value and the signals still go out. `shown` is used for the log line
// alone.
void SettingsStore::save(const char* key, const QVariant& stored, const QString& shown) {
    requireMainThread("SettingsStore");
    defaults_->setValue(QString::fromLatin1(key), stored);
    defaults_->sync();
    if (defaults_->status() != QSettings::NoError) {
        AppLog::error(AppLog::settings(), QStringLiteral("[SettingsStore] could not save %1 to %2")
                                              .arg(QString::fromLatin1(key), defaults_->fileName()));
    }
    AppLog::debug(AppLog::settings(), QStringLiteral("[SettingsStore] %1 = %2").arg(QString::fromLatin1(key), shown));
}

void SettingsStore::setServerURL(const QString& value) {
    serverURL_ = value;
    save("serverURL", value, value);
    emit serverURLChanged(value);
    emit changed();
}

void SettingsStore::setLLMBaseURL(const QString& value) {
    llmBaseURL_ = value;
    // The placeholder goes to the log only; the stored value stays empty.
    save("llmBaseURL", value, value.isEmpty() ? QStringLiteral("(default provider)") : value);
    emit llmBaseURLChanged(value);
    emit changed();
}

void SettingsStore::setPausedUntil(const QString& value) {
    pausedUntil_ = value;
    save("pausedUntil", value, value.isEmpty() ? QStringLiteral("(not paused)") : value);
    emit pausedUntilChanged(value);
    emit changed();
}

// `field` and `notify` must belong to the same preference as `key`, since nothing here ties the
// three together.
void SettingsStore::setFlag(bool SettingsStore::*field, const char* key, bool value,
                            void (SettingsStore::*notify)(bool)) {
    this->*field = value;
    save(key, value, flagText(value));
    emit (this->*notify)(value);
    emit changed();
}

void SettingsStore::setLaunchAtLogin(bool value) {
    setFlag(&SettingsStore::launchAtLogin_, "launchAtLogin", value, &SettingsStore::launchAtLoginChanged);
}

void SettingsStore::setKeepAwakeMode(KeepAwakeMode value) {
    keepAwakeMode_ = value;
    // Stores the same text the constructor compares with, so the mode survives a restart.
    const QString raw = QString::fromLatin1(rawValue(value));
    save("keepAwakeMode", raw, raw);
    emit keepAwakeModeChanged(value);
    emit changed();
}

void SettingsStore::setAutoStart(bool value) {
    setFlag(&SettingsStore::autoStart_, "autoStart", value, &SettingsStore::autoStartChanged);
}

void SettingsStore::setAllowInsecure(bool value) {
    setFlag(&SettingsStore::allowInsecure_, "allowInsecure", value, &SettingsStore::allowInsecureChanged);
}

void SettingsStore::setPauseOnBattery(bool value) {
    setFlag(&SettingsStore::pauseOnBattery_, "pauseOnBattery", value, &SettingsStore::pauseOnBatteryChanged);
}

void SettingsStore::setNotifications(bool value) {
    setFlag(&SettingsStore::notifications_, "notifications", value, &SettingsStore::notificationsChanged);
}

}  // namespace qbr
