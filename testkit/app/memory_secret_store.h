#pragma once

#include "keychain_error.h"
#include "secret_store.h"

#include <map>
#include <mutex>
#include <optional>

namespace qbr {

// A SecretStore in memory, for tests and wherever nothing should persist. Thread-safe: each
// operation locks the map.
class MemorySecretStore final : public SecretStore {
public:
    std::optional<std::string> read(SecretAccount account) override;
    void write(std::string_view value, SecretAccount account) override;
    void remove(SecretAccount account) override;

    // Tests of callers' failure paths: while set, every operation throws this error and
    // changes nothing. Unset (the default), no operation ever fails.
    void setFailure(std::optional<KeychainError> failure);

private:
    std::mutex lock_;
    std::map<SecretAccount, std::string> values_;  // guarded by lock_
    std::optional<KeychainError> failure_;         // guarded by lock_
};

}  // namespace qbr
