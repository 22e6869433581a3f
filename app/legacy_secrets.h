#pragma once

#include "keep_awake_mode.h"

#include <QString>

#include <optional>
#include <string>

namespace qbr {

// The Terminal driver's env file values, for an import. An empty value counts as absent.
// A value: any thread.
struct LegacySecrets {
    std::optional<QString> server;       // QBR_SERVER_URL
    std::optional<std::string> token;    // QBR_DRIVER_TOKEN
    std::optional<std::string> llmKey;   // QBR_LLM_API_KEY
    std::optional<QString> llmBase;      // QBR_LLM_BASE_URL
    // QBR_CAFFEINATE: "job" is whileJobRuns, any other value always; absent without the key.
    std::optional<KeepAwakeMode> keepAwakeMode;

    bool operator==(const LegacySecrets&) const = default;
};

}  // namespace qbr
