#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace qbr {

// The two secrets the application keeps. The raw value is the account name under which the
// secret is stored.
// A plain enumeration and pure functions: any thread.
enum class SecretAccount { driverToken, llmKey };

inline constexpr std::array<SecretAccount, 2> allSecretAccounts = {SecretAccount::driverToken, SecretAccount::llmKey};

// "driver-token" or "llm-key".
std::string_view rawValue(SecretAccount account);
// The account with that raw value; none for any other text.
std::optional<SecretAccount> secretAccountFromRaw(std::string_view raw);

}  // namespace qbr
