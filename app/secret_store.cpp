#include "secret_store.h"

#include "keychain_error.h"

namespace qbr {

namespace {

bool isContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if (!isContinuationByte(static_cast<unsigned char>(text[i + k]))) return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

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
    if (!isValidUTF8(text)) return std::string(text.substr(text.size() - std::min(text.size(), count)));
    std::size_t start = text.size();
    std::size_t seen = 0;
    while (start > 0 && seen < count) {
        --start;
        if (!isContinuationByte(static_cast<unsigned char>(text[start]))) ++seen;
    }
    return std::string(text.substr(start));
}

}  // namespace qbr
