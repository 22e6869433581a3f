#pragma once

#include "legacy_install.h"
#include "legacy_secrets.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <map>
#include <optional>

namespace qbr {

// Finds and takes apart the Terminal driver: the engine run from a terminal install as a systemd
// user service, with its settings and secrets in a plain-text env file. Its layout, under the home
// folder: the unit "~/.config/systemd/user/com.qbr.driver.service", the env file
// "~/.config/qbr/driver.env" and the program folder "~/.local/share/qbr".
//
// The decisions — when to import, whether to remove, what to tell the user — are the app model's;
// it imports through the connect flow, so nothing is written unless the server accepts the token.
// The env file is removed only by deleteEnvFile(), never as part of removing the service.
//
// The service manager is asked through its command-line program (a field, so tests can put a
// script in its place). Two questions are asked of it: "print" — is the unit loaded and enabled or
// active — and "bootout" — disable and stop it. A program that is missing or cannot start counts as
// a unit that is not loaded.
//
// Synchronous: detect() and removeAgent() each run the program once and block while it runs.
// No mutable state.
class LegacyDriverMigration {
public:
    static constexpr const char* unitName = "com.qbr.driver.service";
    // The longest the service manager may take to answer before it counts as not answering.
    static constexpr int serviceManagerTimeoutMs = 30000;

    // The application passes the user's home folder and "/usr/bin/systemctl".
    LegacyDriverMigration(std::filesystem::path home, QString systemctlPath);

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
    bool agentLoaded() const;
    // Runs the service manager with `arguments`: its exit status, or -1 when it is not an
    // executable file, cannot start, or does not finish in time. Standard error is discarded;
    // standard output is kept in `output` when given, else discarded.
    int systemctl(const QStringList& arguments, QByteArray* output = nullptr) const;

    const std::filesystem::path home_;
    const QString systemctlPath_;
};

}  // namespace qbr
