#pragma once

#include "legacy_install.h"
#include "legacy_secrets.h"

#include <QString>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>

namespace qbr {

class ServiceManager;

// Finds and takes apart the Terminal driver: the engine run from a terminal install as a systemd
// user service, with its settings and secrets in a plain-text env file. Its layout, under the home
// folder: the unit "~/.config/systemd/user/com.qbr.driver.service", the env file
// "~/.config/qbr/driver.env" and the program folder "~/.local/share/qbr".
//
// The decisions — when to import, whether to remove, what to tell the user — are the app model's;
// it imports through the connect flow, so nothing is written unless the server accepts the token.
// The env file is removed only by deleteEnvFile(), never as part of removing the service.
//
// Two questions are asked of the user's service manager: "print" — is the unit loaded and enabled
// or active — and "bootout" — disable and stop it. A manager that cannot be asked counts as one
// that has not loaded the unit.
//
// Synchronous: detect() and removeAgent() each ask the service manager once and block while it
// answers. No mutable state; the application calls it from the main thread.
class LegacyDriverMigration {
public:
    static constexpr const char* unitName = "com.qbr.driver.service";

    // The application passes the user's home folder and `systemctl --user`.
    LegacyDriverMigration(std::filesystem::path home, std::shared_ptr<const ServiceManager> serviceManager);

    // Absent when there is no Terminal driver: neither a unit file nor a loaded unit (an env file
    // alone is not one).
    std::optional<LegacyInstall> detect() const;
    // Never fails: a missing or unreadable env file gives every field absent.
    LegacySecrets readSecrets() const;
    // Disables and stops the unit, then deletes the unit file and the program folder. Throws
    // std::filesystem::filesystem_error when a deletion fails; the service manager's answer does
    // not stop the removal.
    void removeAgent() const;
    // Deletes the env file if it exists. Throws std::filesystem::filesystem_error when that fails.
    void deleteEnvFile() const;

    // The env file's KEY=VALUE lines: lines split at every line break, blank and "#" lines
    // skipped, key and value trimmed of spaces and tabs, one pair of double quotes and then one
    // pair of single quotes taken off the value, and the first occurrence of a key kept. Pure.
    static std::map<QString, QString> parseEnvFile(const QString& text);

    std::filesystem::path unitFilePath() const;
    std::filesystem::path envFilePath() const;
    std::filesystem::path appDirPath() const;

private:
    const std::filesystem::path home_;
    const std::shared_ptr<const ServiceManager> serviceManager_;
};

}  // namespace qbr
