#pragma once

#include "main_thread.h"

#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace qbr {

class SecretStore;

// The one thread that talks to the secret store, so that a keyring that answers slowly, or not
// at all, never holds the main thread: reads, writes and removals run there one at a time, in the
// order they were asked for (a save followed by a delete lands in that order), and each result
// comes back to the main thread.
//
// Going away never waits on the keyring: queued work is dropped, the call in progress is asked to
// give up (SecretStore::cancelAll()), and a thread that still does not come back within a moment
// is left to finish on its own: it holds its own share of the queue's state and of the store, and
// its result is dropped, so it reaches nothing that is gone.
//
// Owned and used on the main thread; the work runs on "qbr-keyring".
class KeyringQueue {
public:
    explicit KeyringQueue(std::shared_ptr<SecretStore> secrets);
    ~KeyringQueue();
    KeyringQueue(const KeyringQueue&) = delete;
    KeyringQueue& operator=(const KeyringQueue&) = delete;

    // Runs `work(store)` after everything queued before it, then `done(result)` on the main thread,
    // unless the queue is gone by then. `work` catches what the store throws; if anything escapes
    // it, it is logged and `done` is not called. `work` captures only values: it may outlive
    // everything but the store.
    template <typename Work, typename Done>
    void run(Work work, Done done) {
        using Result = std::invoke_result_t<Work&, SecretStore&>;
        ++outstanding_;
        std::weak_ptr<const bool> alive = alive_;
        enqueue([this, alive, work = std::move(work), done = std::move(done)](SecretStore& store) mutable {
            if constexpr (std::is_void_v<Result>) {
                const bool ran = attempt([&] { work(store); });
                postToMainThread([this, alive, ran, done = std::move(done)] {
                    if (finished(alive) && ran) done();
                });
            } else {
                std::shared_ptr<Result> result;
                attempt([&] { result = std::make_shared<Result>(work(store)); });
                postToMainThread([this, alive, done = std::move(done), result] {
                    if (finished(alive) && result) done(std::move(*result));
                });
            }
        });
    }

    // Work asked for whose result has not reached the main thread yet.
    bool busy() const { return outstanding_ > 0; }

private:
    struct Shared;
    void enqueue(std::function<void(SecretStore&)> task);
    // Runs `work` on the keyring's thread; false (and logged) when it threw.
    static bool attempt(const std::function<void()>& work);
    // On the main thread, as a result arrives: true when the queue is still there to take it.
    bool finished(const std::weak_ptr<const bool>& alive) {
        if (!alive.lock()) return false;
        --outstanding_;
        return true;
    }

    const std::shared_ptr<Shared> shared_;
    std::thread thread_;  // started by the first enqueue()
    int outstanding_ = 0;
    // Results check it on the main thread and are dropped once the queue is gone.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace qbr
