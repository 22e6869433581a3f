#pragma once

#include "keychain_error.h"
#include "secret_store.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qbr {

// A SecretStore in memory, for tests and wherever nothing should persist. Thread-safe: each
// operation locks the map.
class MemorySecretStore final : public SecretStore {
public:
    std::optional<std::string> read(SecretAccount account) override;
    void write(std::string_view value, SecretAccount account) override;
    void remove(SecretAccount account) override;

    // Tests of callers' failure paths: while set, every operation throws this error and
    // changes nothing. Unset (the default), no operation ever fails.
    void setFailure(std::optional<KeychainError> failure);

    // A keyring that is locked: reads, writes and removals throw KeychainError(locked) and
    // requireWritable() too, until unlocked by answerUnlock(true) or setLocked(false).
    void setLocked(bool locked);
    void requireWritable() override;
    // Stands for the desktop's prompt: waits until the test answers it with answerUnlock(), or
    // until cancelUnlock() (which also ends every later one at once); only an answer of true unlocks. Records the calling thread's name.
    void unlock() override;
    void cancelUnlock() override;
    void answerUnlock(bool unlock);
    // An unlock() is waiting for its answer.
    bool unlockWaiting();
    // Names of the threads unlock() was called on.
    std::vector<std::string> unlockThreads();

private:
    void throwIfUnusable();  // lock_ held

    std::mutex lock_;
    std::condition_variable answered_;
    std::map<SecretAccount, std::string> values_;  // guarded by lock_
    std::optional<KeychainError> failure_;         // guarded by lock_
    bool locked_ = false;                          // guarded by lock_
    bool unlockWaiting_ = false;                   // guarded by lock_
    bool unlockCancelled_ = false;                 // guarded by lock_
    std::optional<bool> answer_;                   // guarded by lock_; true unlocks, false dismisses
    std::vector<std::string> unlockThreads_;       // guarded by lock_
};

}  // namespace qbr
