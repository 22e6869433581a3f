#include "keyring_queue.h"

#include "app_log.h"
#include "secret_store.h"
#include "thread_name.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qbr {

namespace {
// How long going away waits for a call that was asked to give up. A cancelled D-Bus call returns
// at once; this only bounds a service or library that ignores the cancellation.
constexpr std::chrono::milliseconds giveUpWait(500);
}  // namespace

// What the thread shares with its owner; the thread holds it, so it outlives an owner that stops
// waiting for it.
struct KeyringQueue::Shared {
    explicit Shared(std::shared_ptr<SecretStore> store) : secrets(std::move(store)) {}

    const std::shared_ptr<SecretStore> secrets;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void(SecretStore&)>> tasks;  // guarded by lock
    bool closing = false;                                 // guarded by lock
    bool running = false;                                 // guarded by lock; a task is in the store
    bool exited = false;                                  // guarded by lock
};

KeyringQueue::KeyringQueue(std::shared_ptr<SecretStore> secrets)
    : shared_(std::make_shared<Shared>(std::move(secrets))) {}

KeyringQueue::~KeyringQueue() {
    alive_.reset();
    std::thread thread = std::move(thread_);
    bool running = false;
    {
        std::lock_guard<std::mutex> guard(shared_->lock);
        shared_->closing = true;
        shared_->tasks.clear();
        running = shared_->running;
    }
    shared_->wake.notify_all();
    if (!thread.joinable()) return;
    if (running) shared_->secrets->cancelAll();
    std::unique_lock<std::mutex> guard(shared_->lock);
    const bool exited = shared_->wake.wait_for(guard, giveUpWait, [this] { return shared_->exited; });
    guard.unlock();
    if (exited) {
        thread.join();
    } else {
        thread.detach();  // still inside the store; it holds its own share of everything it uses
    }
}

bool KeyringQueue::attempt(const std::function<void()>& work) {
    try {
        work();
        return true;
    } catch (const std::exception& e) {
        AppLog::error(AppLog::keychain(), QStringLiteral("[KeyringQueue] keyring work failed: ") + QString::fromUtf8(e.what()));
    }
    return false;
}

void KeyringQueue::enqueue(std::function<void(SecretStore&)> task) {
    std::lock_guard<std::mutex> guard(shared_->lock);
    shared_->tasks.push_back(std::move(task));
    shared_->wake.notify_all();
    if (thread_.joinable()) return;
    // Started with the first piece of work: a model that never touches the keyring has no thread.
    thread_ = std::thread([shared = shared_] {
        setCurrentThreadName("qbr-keyring");
        std::unique_lock<std::mutex> held(shared->lock);
        for (;;) {
            shared->wake.wait(held, [&shared] { return shared->closing || !shared->tasks.empty(); });
            if (shared->closing) break;
            auto next = std::move(shared->tasks.front());
            shared->tasks.pop_front();
            shared->running = true;
            held.unlock();
            next(*shared->secrets);
            next = nullptr;  // its captures go here, not under the lock
            held.lock();
            shared->running = false;
        }
        shared->exited = true;
        shared->wake.notify_all();
    });
}

}  // namespace qbr
