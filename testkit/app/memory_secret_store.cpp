#include "memory_secret_store.h"

namespace qbr {

std::optional<std::string> MemorySecretStore::read(SecretAccount account) {
    std::lock_guard<std::mutex> guard(lock_);
    if (failure_) throw *failure_;
    const auto it = values_.find(account);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void MemorySecretStore::write(std::string_view value, SecretAccount account) {
    std::lock_guard<std::mutex> guard(lock_);
    if (failure_) throw *failure_;
    values_[account] = std::string(value);
}

void MemorySecretStore::remove(SecretAccount account) {
    std::lock_guard<std::mutex> guard(lock_);
    if (failure_) throw *failure_;
    values_.erase(account);
}

void MemorySecretStore::setFailure(std::optional<KeychainError> failure) {
    std::lock_guard<std::mutex> guard(lock_);
    failure_ = std::move(failure);
}

}  // namespace qbr
