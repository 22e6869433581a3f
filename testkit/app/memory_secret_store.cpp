/*
 * Keeps secrets in a map behind one mutex and plays a keyring that can fail, be locked, hang or
 * prompt. Reads, writes, removals and requireWritable() pass through enter(), which throws before
 * the map is touched. Hanging calls and unlock() wait on the same condition variable, which gives
 * up the mutex, so another thread must end the wait. A cancellation is never reset.
 */
#include "memory_secret_store.h"

#include <pthread.h>

namespace qbr {

namespace {
KeychainError lockedError() { return KeychainError(2, "the keyring is locked", KeychainError::Cause::locked); }

std::string currentThreadName() {
    // Linux limits a thread name to 16 bytes with its terminator, so it fits.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}
}  // namespace

// A set failure wins over the locked state.
void MemorySecretStore::throwIfUnusable() {
    if (failure_) throw *failure_;
    if (locked_) throw lockedError();
}

void MemorySecretStore::enter(std::unique_lock<std::mutex>& guard, const char* operation, SecretAccount account) {
    if (operation != nullptr) {
        calls_.push_back(std::string(operation) + " " + std::string(rawValue(account)) + " on " + currentThreadName());
    }
    if (hanging_) {
        ++hangingCalls_;
        answered_.notify_all();
        // Clearing the hang ends the wait in any case; a cancellation ends it only while
        // `ignoreCancel_` is false.
        answered_.wait(guard, [this] { return !hanging_ || (unlockCancelled_ && !ignoreCancel_); });
        --hangingCalls_;
        // Still hanging here means the cancellation ended the wait; after a cleared hang the call
        // goes on normally.
        if (hanging_) throw KeychainError(-1, "the call was cancelled");
    }
    // Checked after the wait, so a failure or lock set during the hang counts.
    throwIfUnusable();
}

std::optional<std::string> MemorySecretStore::read(SecretAccount account) {
    std::unique_lock<std::mutex> guard(lock_);
    enter(guard, "read", account);
    const auto it = values_.find(account);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void MemorySecretStore::write(std::string_view value, SecretAccount account) {
    std::unique_lock<std::mutex> guard(lock_);
    enter(guard, "write", account);
    values_[account] = std::string(value);
}

void MemorySecretStore::remove(SecretAccount account) {
    std::unique_lock<std::mutex> guard(lock_);
    enter(guard, "remove", account);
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
    std::unique_lock<std::mutex> guard(lock_);
    // With no operation name the call is not recorded, and the account goes unused.
    enter(guard, nullptr, SecretAccount::driverToken);
}

void MemorySecretStore::unlock() {
    std::unique_lock<std::mutex> guard(lock_);
    // Recorded before the locked check, so an unlock() that finds the store unlocked is listed
    // too.
    unlockThreads_.push_back(currentThreadName());
    if (!locked_) return;
    unlockWaiting_ = true;
    // Drops the answer to an earlier prompt, which would otherwise end this wait at once.
    answer_.reset();
    answered_.wait(guard, [this] { return answer_.has_value() || unlockCancelled_; });
    unlockWaiting_ = false;
    // Comes before the answer is read, as `answer_` may be empty after a cancellation.
    if (unlockCancelled_) throw lockedError();
    if (!*answer_) throw lockedError();
    locked_ = false;
}

void MemorySecretStore::cancelAll() {
    std::lock_guard<std::mutex> guard(lock_);
    unlockCancelled_ = true;
    answered_.notify_all();
}

void MemorySecretStore::answerUnlock(bool unlock) {
    std::lock_guard<std::mutex> guard(lock_);
    // An answer given before unlock() waits is dropped, so callers need unlockWaiting() to be true
    // first.
    if (!unlockWaiting_) return;
    answer_ = unlock;
    answered_.notify_all();
}

bool MemorySecretStore::unlockWaiting() {
    std::lock_guard<std::mutex> guard(lock_);
    return unlockWaiting_;
}

void MemorySecretStore::setHanging(bool hanging, bool ignoreCancel) {
    std::lock_guard<std::mutex> guard(lock_);
    hanging_ = hanging;
    ignoreCancel_ = ignoreCancel;
    answered_.notify_all();
}

int MemorySecretStore::hangingCalls() {
    std::lock_guard<std::mutex> guard(lock_);
    return hangingCalls_;
}

// Returns a copy, so the caller can go through it while other threads add calls.
std::vector<std::string> MemorySecretStore::calls() {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
}

std::vector<std::string> MemorySecretStore::unlockThreads() {
    std::lock_guard<std::mutex> guard(lock_);
    return unlockThreads_;
}

}  // namespace qbr
