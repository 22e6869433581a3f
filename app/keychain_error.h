#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace qbr {

// A secret store refused an operation. `status` is the store's own error code and `message` its
// text for it (empty when it gave none). what() is the description shown to the user:
// "Keyring: <message> (<status>)", or "Keyring: OSStatus <status> (<status>)" without a message.
// `cause` tells apart the failures a user can mend without help: no Secret Service runs at all
// (noService), none of its keyrings is the default (noUsableKeyring: no "Login" keyring), or the
// keyring is locked (locked: the secret may well be stored, it cannot be read until unlocked).
// noAnswer: the service owns its name but did not answer in time (a hung daemon); like a locked
// keyring it says nothing of what is stored.
// A value: any thread.
class KeychainError : public std::exception {
public:
    // The status used for a value the store cannot take (a secret that is not UTF-8 text).
    static constexpr std::int32_t invalidParameter = -50;

    enum class Cause { other, noService, noUsableKeyring, locked, noAnswer };

    KeychainError(std::int32_t status, std::string message, Cause cause = Cause::other);
    std::int32_t status() const { return status_; }
    Cause cause() const { return cause_; }
    const std::string& message() const { return message_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::int32_t status_;
    Cause cause_;
    std::string message_;
    std::string description_;
};

}  // namespace qbr
