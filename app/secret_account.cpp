/*
 * Maps each account to its storage name and back; the reverse lookup searches with rawValue(), so
 * the names are spelled in one place.
 */
#include "secret_account.h"

namespace qbr {

std::string_view rawValue(SecretAccount account) {
    switch (account) {
    case SecretAccount::driverToken: return "driver-token";
    case SecretAccount::llmKey: return "llm-key";
    }
    return {};
}

std::optional<SecretAccount> secretAccountFromRaw(std::string_view raw) {
    for (SecretAccount account : allSecretAccounts) {
        if (rawValue(account) == raw) return account;
    }
    return std::nullopt;
}

}  // namespace qbr
