#include "memory_secret_store.h"

#include <pthread.h>

namespace qbr {

namespace {
KeychainError lockedError() { return KeychainError(2, "the keyring is locked", KeychainError::Cause::locked); }
}  // namespace

void MemorySecretStore::throwIfUnusable() {
    if (failure_) throw *failure_;
    if (locked_) throw lockedError();
}

std::optional<std::string> MemorySecretStore::read(SecretAccount account) {
    std::lock_guard<std::mutex> guard(lock_);
    throwIfUnusable();
    const auto it = values_.find(account);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void MemorySecretStore::write(std::string_view value, SecretAccount account) {
    std::lock_guard<std::mutex> guard(lock_);
    throwIfUnusable();
    values_[account] = std::string(value);
}

void MemorySecretStore::remove(SecretAccount account) {
    std::lock_guard<std::mutex> guard(lock_);
    throwIfUnusable();
    values_.erase(account);
}

void MemorySecretStore::setFailure(std::optional<KeychainError> failure) {
    std::lock_guard<std::mutex> guard(lock_);
    failure_ = std::move(failure);
}

void MemorySecretStore::setLocked(bool locked) {
    std::lock_guard<std::mutex> guard(lock_);
    locked_ = locked;
}

void MemorySecretStore::requireWritable() {
    std::lock_guard<std::mutex> guard(lock_);
    throwIfUnusable();
}

void MemorySecretStore::unlock() {
    std::unique_lock<std::mutex> guard(lock_);
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    unlockThreads_.push_back(name);
    if (!locked_) return;
    unlockWaiting_ = true;
    answer_.reset();
    answered_.wait(guard, [this] { return answer_.has_value() || unlockCancelled_; });
    unlockWaiting_ = false;
    if (unlockCancelled_) throw lockedError();
    if (!*answer_) throw lockedError();
    locked_ = false;
}

void MemorySecretStore::cancelUnlock() {
    std::lock_guard<std::mutex> guard(lock_);
    unlockCancelled_ = true;
    answered_.notify_all();
}

void MemorySecretStore::answerUnlock(bool unlock) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!unlockWaiting_) return;
    answer_ = unlock;
    answered_.notify_all();
}

bool MemorySecretStore::unlockWaiting() {
    std::lock_guard<std::mutex> guard(lock_);
    return unlockWaiting_;
}

std::vector<std::string> MemorySecretStore::unlockThreads() {
    std::lock_guard<std::mutex> guard(lock_);
    return unlockThreads_;
}

}  // namespace qbr
