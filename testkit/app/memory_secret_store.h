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
    // until cancelAll() (which also ends every later one at once); only an answer of true unlocks.
    // Records the calling thread's name.
    void unlock() override;
    void cancelAll() override;
    void answerUnlock(bool unlock);
    // An unlock() is waiting for its answer.
    bool unlockWaiting();
    // Names of the threads unlock() was called on.
    std::vector<std::string> unlockThreads();

    // A service that owns its name and never answers: while set, reads, writes, removals and
    // requireWritable() wait until it is cleared, or until cancelAll(), after which they fail with
    // KeychainError(other) — also every later one that would wait. `ignoreCancel` stands for a
    // call that does not honour the cancellation: only clearing ends the wait.
    void setHanging(bool hanging, bool ignoreCancel = false);
    // Calls waiting in a hang.
    int hangingCalls();
    // Every read, write and removal that reached the store, in order, as "write driver-token",
    // "remove llm-key", "read driver-token", each followed by " on " and the calling thread's name.
    std::vector<std::string> calls();

private:
    // Records the call, waits out a hang, then throws when the store is unusable. lock_ held.
    void enter(std::unique_lock<std::mutex>& guard, const char* operation, SecretAccount account);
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
    bool hanging_ = false;                         // guarded by lock_
    bool ignoreCancel_ = false;                    // guarded by lock_
    int hangingCalls_ = 0;                         // guarded by lock_
    std::vector<std::string> calls_;               // guarded by lock_
};

}  // namespace qbr
