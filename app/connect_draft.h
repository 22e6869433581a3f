#pragma once

#include <QString>

#include <string>
#include <utility>

namespace qbr {

// Connection details as the user typed them, as pairing delivered them or as the Terminal
// driver's env file holds them, before they are checked. An empty token or key means "keep using
// the stored one". `llmBaseURL` is the provider a given key is for (empty: the default provider);
// without a key it is not used: the stored key goes to the provider stored with it.
// A value: any thread.
struct ConnectDraft {
    ConnectDraft() = default;
    // The provider is named only where the key comes from somewhere else than the panel's field,
    // which asks for a key of the default provider.
    ConnectDraft(QString server, std::string typedToken, std::string typedKey, bool insecure, QString keyBaseURL = {})
        : serverURL(std::move(server)),
          token(std::move(typedToken)),
          llmKey(std::move(typedKey)),
          allowInsecure(insecure),
          llmBaseURL(std::move(keyBaseURL)) {}

    QString serverURL;
    std::string token;
    std::string llmKey;
    bool allowInsecure = false;
    QString llmBaseURL;
};

}  // namespace qbr
