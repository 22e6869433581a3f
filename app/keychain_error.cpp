/*
 * Builds the user-visible text once, at construction, so that what() only hands out a pointer into
 * a stored string.
 */
#include "keychain_error.h"

namespace qbr {

KeychainError::KeychainError(std::int32_t status, std::string message, Cause cause)
    : status_(status), cause_(cause), message_(std::move(message)) {
    const std::string code = std::to_string(status_);
    const std::string text = message_.empty() ? "OSStatus " + code : message_;
    description_ = "Keyring: " + text + " (" + code + ")";
}

}  // namespace qbr
