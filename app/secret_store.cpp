#include "secret_store.h"

#include "keychain_error.h"

#include "base/utf8.h"

#include <algorithm>

namespace qbr {

std::optional<std::string> SecretStore::last4(SecretAccount account) {
    std::optional<std::string> secret;
    try {
        secret = read(account);
    } catch (const KeychainError&) {
        return std::nullopt;  // the store has logged it; to the user the secret is simply not there
    }
    if (!secret || secret->empty()) return std::nullopt;
    return mask(*secret);
}

std::string SecretStore::mask(std::string_view secret) { return "····" + lastCharacters(secret, 4); }

std::string SecretStore::lastCharacters(std::string_view text, std::size_t count) {
    // Text that is not UTF-8 (never from the keyring itself) is cut by bytes, as before.
    if (!isValidUTF8(text)) return std::string(text.substr(text.size() - std::min(text.size(), count)));
    return std::string(utf8Suffix(text, count));
}

}  // namespace qbr
