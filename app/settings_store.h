#pragma once

#include "keep_awake_mode.h"

#include <QObject>
#include <QString>

#include <memory>

class QSettings;

namespace qbr {

// The application's user preferences, each saved the moment it is written. Observable: every
// write emits the property's signal and then changed(), also when the value stays the same
// (subscribers that want changes only compare for themselves). Secrets are never kept here.
//
// Keys and the values read when a key is missing: "serverURL" (empty), "launchAtLogin" (false),
// "keepAwakeMode" (always; only the exact text "whileJobRuns" reads as whileJobRuns),
// "autoStart" (true: a missing key is not read as false), "allowInsecure" (false), and
// "llmBaseURL" (empty: the default LLM provider). The sixth, llmBaseURL, is the provider the
// stored LLM key belongs to: a key imported from the Terminal driver keeps the provider it was
// configured with there, so it is never sent to another one. "notifications" (true: a missing
// key is not read as false) lets the desktop be told of the states that need the user.
//
// Beside them, the pause: "pausedUntil" (empty: not paused; "untilResumed", or the pause's end as
// ISO 8601 UTC text — see PauseSchedule) and "pauseOnBattery" (false).
//
// Main thread only.
class SettingsStore : public QObject {
    Q_OBJECT
public:
    // Reads the six values from `defaults`, which the store then owns.
    explicit SettingsStore(std::unique_ptr<QSettings> defaults, QObject* parent = nullptr);
    ~SettingsStore() override;

    // The application's settings file: "$XDG_CONFIG_HOME/QBR Driver/settings.ini" (INI format;
    // ~/.config when the variable is unset).
    static QString standardPath();
    static std::unique_ptr<QSettings> standardDefaults();

    const QString& serverURL() const { return serverURL_; }
    bool launchAtLogin() const { return launchAtLogin_; }
    KeepAwakeMode keepAwakeMode() const { return keepAwakeMode_; }
    bool autoStart() const { return autoStart_; }
    bool allowInsecure() const { return allowInsecure_; }
    const QString& llmBaseURL() const { return llmBaseURL_; }
    const QString& pausedUntil() const { return pausedUntil_; }
    bool pauseOnBattery() const { return pauseOnBattery_; }
    bool notifications() const { return notifications_; }

    void setServerURL(const QString& value);
    void setLaunchAtLogin(bool value);
    void setKeepAwakeMode(KeepAwakeMode value);
    void setAutoStart(bool value);
    void setAllowInsecure(bool value);
    void setLLMBaseURL(const QString& value);
    void setPausedUntil(const QString& value);
    void setPauseOnBattery(bool value);
    void setNotifications(bool value);

signals:
    void serverURLChanged(const QString& value);
    void launchAtLoginChanged(bool value);
    void keepAwakeModeChanged(qbr::KeepAwakeMode value);
    void autoStartChanged(bool value);
    void allowInsecureChanged(bool value);
    void llmBaseURLChanged(const QString& value);
    void pausedUntilChanged(const QString& value);
    void pauseOnBatteryChanged(bool value);
    void notificationsChanged(bool value);
    // After any of the above.
    void changed();

private:
    void save(const char* key, const QVariant& stored, const QString& shown);
    void setFlag(bool SettingsStore::*field, const char* key, bool value, void (SettingsStore::*notify)(bool));

    std::unique_ptr<QSettings> defaults_;
    QString serverURL_;
    bool launchAtLogin_ = false;
    KeepAwakeMode keepAwakeMode_ = KeepAwakeMode::always;
    bool autoStart_ = true;
    bool allowInsecure_ = false;
    QString llmBaseURL_;
    QString pausedUntil_;
    bool pauseOnBattery_ = false;
    bool notifications_ = true;
};

}  // namespace qbr
