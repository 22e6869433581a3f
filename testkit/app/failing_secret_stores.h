/*
 * Keeps secrets in memory and throws a KeychainError when a chosen account is read or written. The
 * base class holds both sets of accounts and checks them before passing a call to the inner store,
 * while each derived class fills one set and leaves the other empty. The sets are fixed at
 * construction.
 */
#pragma once

#include "keychain_error.h"
#include "memory_secret_store.h"
#include "secret_store.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qbr::test {

// Secret stores in memory whose operations on the chosen accounts fail, as a locked keyring's
// would: reads (FailingReadsStore) or writes (FailingWritesStore).
class FailingSecretStore : public SecretStore {
public:
    std::optional<std::string> read(SecretAccount account) override {
        if (failingReads_.count(account)) throw lockedError();
        return inner_.read(account);
    }
    void write(std::string_view value, SecretAccount account) override {
        // Throws before the inner store is touched, so an earlier value of the account stays as it
        // was and can still be read.
        if (failingWrites_.count(account)) throw lockedError();
        inner_.write(value, account);
    }
    // Neither set is consulted here, so removal is passed on even for a failing account.
    void remove(SecretAccount account) override { inner_.remove(account); }

protected:
    FailingSecretStore(std::set<SecretAccount> failingReads, std::set<SecretAccount> failingWrites)
        : failingReads_(std::move(failingReads)), failingWrites_(std::move(failingWrites)) {}

private:
    static KeychainError lockedError() { return KeychainError(-25308, "User interaction is not allowed."); }

    const std::set<SecretAccount> failingReads_;
    const std::set<SecretAccount> failingWrites_;
    MemorySecretStore inner_;
};

class FailingReadsStore final : public FailingSecretStore {
public:
    explicit FailingReadsStore(std::set<SecretAccount> failing) : FailingSecretStore(std::move(failing), {}) {}
};

class FailingWritesStore final : public FailingSecretStore {
public:
    explicit FailingWritesStore(std::set<SecretAccount> failing) : FailingSecretStore({}, std::move(failing)) {}
};

}  // namespace qbr::test
