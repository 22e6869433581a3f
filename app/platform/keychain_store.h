#pragma once

#include "secret_store.h"

#include <string>

typedef struct _GCancellable GCancellable;

namespace qbr {

// The SecretStore of the desktop session: items of the Secret Service (GNOME Keyring, KWallet)
// through libsecret's synchronous calls, in the default collection (the login keyring).
//
// Each secret is one item with the attributes service = `service` and account = the account's
// raw value ("driver-token", "llm-key"), labelled "QBR Driver " + the account. Lookups match those
// two attributes only, whichever tool stored the item. A write replaces the item in one step, so
// the account is never left empty in between.
//
// Failures of the service (no session bus, no Secret Service, a locked or missing keyring) throw
// KeychainError with the service's code and message and are logged in the keychain category;
// neither the secret nor more than its mask is ever logged. A locked keyring is never unlocked on
// the way: read(), write() and remove() fail at once with cause locked, and only unlock() shows
// the desktop's prompt. The calls block until the service answers, which a hung one may never do, unlock()
// until the user does; cancelAll() ends them all. Any thread; nothing but the cancellation is shared.
class KeychainStore final : public SecretStore {
public:
    // The schema name stored with each item; other tools may look the items up by it.
    static constexpr const char* schemaName = "com.qbr.QBRDriver.Secret";
    static constexpr const char* serviceAttribute = "service";
    static constexpr const char* accountAttribute = "account";

    explicit KeychainStore(std::string service);
    ~KeychainStore() override;
    KeychainStore(const KeychainStore&) = delete;
    KeychainStore& operator=(const KeychainStore&) = delete;

    const std::string& service() const { return service_; }

    std::optional<std::string> read(SecretAccount account) override;
    // Throws KeychainError(invalidParameter) for a value that is not UTF-8 text.
    void write(std::string_view value, SecretAccount account) override;
    void remove(SecretAccount account) override;
    void requireWritable() override;
    void unlock() override;
    void cancelAll() override;

private:
    const std::string service_;
    // Passed to every call; once cancelled it stays so. GCancellable is thread-safe.
    GCancellable* const cancellable_;
};

}  // namespace qbr
