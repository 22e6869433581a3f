#pragma once

#include <QString>

#include <string>

namespace qbr {

// Connection details as the user typed them or as pairing delivered them, before they are
// checked. An empty token or key means "keep using the stored one".
// A value: any thread.
struct ConnectDraft {
    QString serverURL;
    std::string token;
    std::string llmKey;
    bool allowInsecure = false;
};

}  // namespace qbr
