#pragma once

#include "secret_account.h"

#include <optional>
#include <string>
#include <string_view>

namespace qbr {

// Where the application keeps its two secrets (the driver token and the LLM key). The
// application uses the desktop's keyring (KeychainStore); tests use MemorySecretStore.
//
// A missing secret is never an error: read() gives none and remove() succeeds. Other failures
// throw KeychainError; a locked keyring is one (cause locked), never a missing secret. Only
// unlock() may ask the user anything. Secrets are shown and logged only in their masked form (mask(), last4()).
// Implementations are safe to call from any thread; the application makes every call off the main
// thread (KeyringQueue, and the unlock prompt's own thread), since each may wait on the service.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The stored secret, or none when there is none (or it is not UTF-8 text).
    virtual std::optional<std::string> read(SecretAccount account) = 0;
    // Replaces the secret; an empty value is stored as an empty secret.
    virtual void write(std::string_view value, SecretAccount account) = 0;
    // Removes the secret if there is one.
    virtual void remove(SecretAccount account) = 0;
    // Throws KeychainError (noService, noUsableKeyring, locked) when a write would fail or would
    // have to ask the user first. Never asks the user. A store without such states does nothing.
    virtual void requireWritable() {}
    // Asks the user to unlock the keyring, through the desktop's own prompt, and waits for the
    // answer: never call it on the main thread. Throws KeychainError when it stays locked.
    virtual void unlock() {}
    // Makes every call in progress on another thread that waits — on the user (an unlock prompt,
    // which is dismissed) or on a service that does not answer — give up soon, and every later one
    // fail at once: the owner calls it when it goes away. Any thread.
    virtual void cancelAll() {}

    // The masked secret ("····" and its last four characters), or none when it is missing,
    // empty or cannot be read.
    std::optional<std::string> last4(SecretAccount account);

    // "····" (four U+00B7) followed by the last four characters of `secret` (all of it when
    // shorter). Characters are Unicode code points; text that is not UTF-8 is cut by bytes.
    static std::string mask(std::string_view secret);
    // The last `count` characters of `text`, counted as for mask().
    static std::string lastCharacters(std::string_view text, std::size_t count);
};

}  // namespace qbr
