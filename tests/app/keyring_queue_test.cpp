// The keyring's own thread: work lands in the order asked, off the main thread, results come back
// on the main thread, and going away never waits on a keyring that does not answer.
#include "keyring_queue.h"

#include "main_thread.h"
#include "memory_secret_store.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qbr {
namespace {

void processEvents() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

TEST(KeyringQueue, WorkLandsInTheOrderAskedOffTheMainThreadAndResultsComeBackOnIt) {
    auto store = std::make_shared<MemorySecretStore>();
    // Held at first, so every piece of work is queued behind the first before any runs.
    store->setHanging(true);
    KeyringQueue queue(store);
    std::vector<std::string> results;
    std::vector<bool> onMainThread;
    const auto record = [&](std::string what) {
        results.push_back(std::move(what));
        onMainThread.push_back(isMainThread());
    };
    queue.run([](SecretStore& s) { s.write("first", SecretAccount::driverToken); }, [&] { record("saved"); });
    ASSERT_TRUE(test::waitUntil([&] { return store->hangingCalls() == 1; }));
    queue.run([](SecretStore& s) { s.remove(SecretAccount::driverToken); }, [&] { record("removed"); });
    queue.run([](SecretStore& s) { s.write("second", SecretAccount::llmKey); }, [&] { record("key saved"); });
    queue.run([](SecretStore& s) { return s.read(SecretAccount::driverToken); },
              [&](const std::optional<std::string>& token) { record("token " + token.value_or("none")); });
    EXPECT_TRUE(queue.busy());
    processEvents();
    EXPECT_TRUE(results.empty()) << "nothing comes back while the keyring does not answer";

    store->setHanging(false);
    ASSERT_TRUE(test::waitUntil([&] { return !queue.busy(); }));
    EXPECT_EQ(results, (std::vector<std::string>{"saved", "removed", "key saved", "token none"}));
    EXPECT_EQ(onMainThread, (std::vector<bool>{true, true, true, true}));
    EXPECT_EQ(store->calls(), (std::vector<std::string>{"write driver-token on qbr-keyring",
                                                        "remove driver-token on qbr-keyring",
                                                        "write llm-key on qbr-keyring",
                                                        "read driver-token on qbr-keyring"}));
}

// Going away while the keyring hangs: the call in progress is cancelled, what is queued behind it
// never runs, and no result reaches the main thread. A call that ignores the cancellation is left
// to its thread, which finishes later without reaching the queue.
TEST(KeyringQueue, GoingAwayNeverWaitsOnAKeyringThatDoesNotAnswer) {
    for (const bool ignoresCancel : {false, true}) {
        SCOPED_TRACE(ignoresCancel ? "the call ignores the cancellation" : "the call is cancelled");
        auto store = std::make_shared<MemorySecretStore>();
        store->setHanging(true, ignoresCancel);
        bool delivered = false;
        {
            KeyringQueue queue(store);
            queue.run([](SecretStore& s) { return s.read(SecretAccount::driverToken); },
                      [&](const std::optional<std::string>&) { delivered = true; });
            queue.run([](SecretStore& s) { s.write("late", SecretAccount::driverToken); }, [&] { delivered = true; });
            ASSERT_TRUE(test::waitUntil([&] { return store->hangingCalls() == 1; }));
        }  // would block here for as long as the keyring hangs
        store->setHanging(false);
        ASSERT_TRUE(test::waitUntil([&] { return store->hangingCalls() == 0; }));
        processEvents();
        EXPECT_FALSE(delivered);
        EXPECT_EQ(store->read(SecretAccount::driverToken), std::nullopt) << "queued work behind it never ran";
    }
}

TEST(KeyringQueue, AQueueThatWasNeverUsedHasNoThreadAndAnIdleOneIsNotCancelled) {
    auto store = std::make_shared<MemorySecretStore>();
    { KeyringQueue unused(store); }
    {
        KeyringQueue queue(store);
        bool done = false;
        queue.run([](SecretStore& s) { s.write("x", SecretAccount::llmKey); }, [&] { done = true; });
        ASSERT_TRUE(test::waitUntil([&] { return done; }));
    }
    // The store stays usable for its next owner: the idle queue's end asked nothing to give up.
    store->setLocked(true);
    std::thread prompt([&] {
        try {
            store->unlock();
        } catch (const std::exception&) {
        }
    });
    ASSERT_TRUE(test::waitUntil([&] { return store->unlockWaiting(); }));
    store->answerUnlock(true);
    prompt.join();
    EXPECT_EQ(store->read(SecretAccount::llmKey), "x");
}

}  // namespace
}  // namespace qbr
