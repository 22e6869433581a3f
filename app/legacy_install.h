#pragma once

#include "keep_awake_mode.h"

#include <QString>

#include <optional>

namespace qbr {

// What detection found of the Terminal driver: where its pieces are, which of them exist, and the
// connection details of its env file with the secrets masked ("····" and the last four
// characters). The secrets themselves are not kept here. Compared field by field.
// A value: any thread.
struct LegacyInstall {
    QString plistPath;    // the agent definition: the systemd user unit file
    QString envFilePath;
    QString appDirPath;   // the program folder
    bool plistExists = false;
    bool agentLoaded = false;  // the service manager has the unit enabled or running
    bool envFileExists = false;
    std::optional<QString> server;
    std::optional<QString> tokenLast4;
    std::optional<QString> keyLast4;
    std::optional<KeepAwakeMode> keepAwakeMode;

    bool operator==(const LegacyInstall&) const = default;
};

}  // namespace qbr
