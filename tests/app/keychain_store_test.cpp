// Against the real Secret Service: tests/app/run-in-session starts a private session bus with a
// throw-away, unlocked gnome-keyring for this binary.
#include "platform/keychain_schema.h"  // first: see there

#include "connect_flow.h"
#include "file_log.h"
#include "keychain_error.h"
#include "keyring_advice.h"
#include "keyring_queue.h"
#include "scripted_driver_factory.h"
#include "settings_store.h"
#include "platform/keychain_store.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>

#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QUuid>

#include <string>
#include <vector>

namespace qbr {
namespace {

// Runs KeychainStore against a live Secret Service and checks what it stores, reads back, masks,
// logs and refuses. This fixture gives a test its own service name and store, seeds or inspects
// items directly through libsecret where the store's own answers would prove too little, and
// removes what was stored at the end. The second fixture covers a session whose keyring is locked
// or absent, as chosen by QBR_KEYRING, and skips its tests otherwise. There the same failure is
// followed from the bare store up through ConnectFlow, whose result must carry the advice for the
// cause that the store threw.
class KeychainStoreTest : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so without a session bus there is
    // one clear message instead of a row of keyring errors. TearDown still runs after it.
    void SetUp() override {
        ASSERT_FALSE(qgetenv("DBUS_SESSION_BUS_ADDRESS").isEmpty())
            << "run this binary through tests/app/run-in-session, which provides the keyring";
    }
    // The try sits inside the loop so that a failure to remove one account does not leave the
    // others behind. Accounts the test did not write need no check, as removing a missing item
    // succeeds.
    void TearDown() override {
        for (SecretAccount account : allSecretAccounts) {
            try {
                store_.remove(account);
            } catch (const KeychainError&) {
            }
        }
    }

    // Labels of the items stored for one account of this test's service.
    std::vector<std::string> itemLabels(SecretAccount account) const {
        const std::string name(rawValue(account));
        GError* error = nullptr;
        // SECRET_SEARCH_ALL matters here: without it libsecret returns at most one match, and a
        // duplicate item would go unseen. The attributes are name and value pairs ended by a null
        // pointer.
        GList* items = secret_password_search_sync(
            keychainSchema(), SECRET_SEARCH_ALL, nullptr, &error,
            KeychainStore::serviceAttribute, service_.c_str(), KeychainStore::accountAttribute, name.c_str(), nullptr);
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
        // method returns the labels.
        EXPECT_EQ(error, nullptr) << (error ? error->message : "");
        if (error) g_error_free(error);
        std::vector<std::string> labels;
        for (GList* l = items; l != nullptr; l = l->next) {
            gchar* label = secret_retrievable_get_label(SECRET_RETRIEVABLE(l->data));
            labels.emplace_back(label ? label : "");
            g_free(label);
        }
        // The caller owns both the list nodes and a reference to each item, so both are released
        // here, once the labels have been copied.
        g_list_free_full(items, g_object_unref);
        return labels;
    }

    // Stores bytes under the same schema and attributes as the store but without going through its
    // write(), which refuses text that is not UTF-8. A failed assertion ends only this helper, not
    // the test that called it, so the caller has to confirm that the item exists.
    void plant(SecretAccount account, const std::string& bytes) const {
        const std::string name(rawValue(account));
        SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
        GError* error = nullptr;
        secret_password_store_binary_sync(keychainSchema(), SECRET_COLLECTION_DEFAULT, "planted", value, nullptr, &error,
                                          KeychainStore::serviceAttribute, service_.c_str(),
                                          KeychainStore::accountAttribute, name.c_str(), nullptr);
        // Released before the assertion, which returns early on failure.
        secret_value_unref(value);
        ASSERT_EQ(error, nullptr) << (error ? error->message : "");
    }

    // A fresh UUID for each fixture object keeps tests from seeing each other's items. It must
    // stay declared before store_, since members are initialised in declaration order and store_
    // is built from it.
    const std::string service_ = "com.qbr.QBRDriver.test." + QUuid::createUuid().toString(QUuid::Id128).toStdString();
    KeychainStore store_{service_};
};

TEST_F(KeychainStoreTest, ReadOfAMissingItemIsNone) {
    EXPECT_EQ(store_.read(SecretAccount::driverToken), std::nullopt);
    EXPECT_EQ(store_.last4(SecretAccount::driverToken), std::nullopt);
}

TEST_F(KeychainStoreTest, RemovingAMissingItemSucceedsAndLogsNothing) {
    test::LogCapture capture;
    EXPECT_NO_THROW(store_.remove(SecretAccount::llmKey));
    EXPECT_TRUE(capture.messages("keychain").empty());
}

TEST_F(KeychainStoreTest, WritingTwiceLeavesOneItemWithTheSecondValue) {
    store_.write("first-token-1111", SecretAccount::driverToken);
    store_.write("second-token-2222", SecretAccount::driverToken);
    EXPECT_EQ(store_.read(SecretAccount::driverToken), "second-token-2222");
    // One label means that the second write replaced the item. Reading the value alone could not
    // rule out a leftover duplicate.
    EXPECT_EQ(itemLabels(SecretAccount::driverToken), (std::vector<std::string>{"QBR Driver driver-token"}));
    EXPECT_EQ(store_.last4(SecretAccount::driverToken), "····2222");
}

TEST_F(KeychainStoreTest, AccountsAndServicesAreKeptApart) {
    store_.write("the-token", SecretAccount::driverToken);
    store_.write("sk-the-key", SecretAccount::llmKey);
    EXPECT_EQ(store_.read(SecretAccount::driverToken), "the-token");
    EXPECT_EQ(store_.read(SecretAccount::llmKey), "sk-the-key");
    EXPECT_EQ(itemLabels(SecretAccount::llmKey), (std::vector<std::string>{"QBR Driver llm-key"}));
    // Same account names under a different service, so only the service attribute can tell the
    // items apart.
    KeychainStore other(service_ + ".other");
    EXPECT_EQ(other.read(SecretAccount::driverToken), std::nullopt);

    store_.remove(SecretAccount::driverToken);
    EXPECT_EQ(store_.read(SecretAccount::driverToken), std::nullopt);
    EXPECT_EQ(store_.read(SecretAccount::llmKey), "sk-the-key");
}

TEST_F(KeychainStoreTest, KeepsUnicodeAndEmptyValues) {
    store_.write("tök€n ✓", SecretAccount::driverToken);
    EXPECT_EQ(store_.read(SecretAccount::driverToken), "tök€n ✓");
    // An empty value is still a stored one: it reads back as "" and not as nullopt, while last4
    // has no characters to show and gives nullopt.
    store_.write("", SecretAccount::llmKey);
    EXPECT_EQ(store_.read(SecretAccount::llmKey), "");
    EXPECT_EQ(store_.last4(SecretAccount::llmKey), std::nullopt);
}

TEST_F(KeychainStoreTest, DataThatIsNotUTF8ReadsAsNone) {
    // The explicit length counts three invalid bytes and the nine characters of " not text", 12 in
    // all.
    plant(SecretAccount::llmKey, std::string("\xff\xfe\x80 not text", 12));
    // Proves that the item is there, so the nullopt below comes from its content and not from its
    // absence.
    ASSERT_EQ(itemLabels(SecretAccount::llmKey).size(), 1u);
    EXPECT_EQ(store_.read(SecretAccount::llmKey), std::nullopt);
    EXPECT_EQ(store_.last4(SecretAccount::llmKey), std::nullopt);
}

TEST_F(KeychainStoreTest, RefusesToStoreAValueThatIsNotUTF8) {
    store_.write("kept-value", SecretAccount::driverToken);
    try {
        // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is "(" and no continuation byte, so the
        // pair is invalid.
        store_.write(std::string("\xc3\x28", 2), SecretAccount::driverToken);
        FAIL() << "a value that is not UTF-8 must be refused";
    } catch (const KeychainError& e) {
        EXPECT_EQ(e.status(), KeychainError::invalidParameter);
    }
    // The refusal must come before anything is overwritten, so the earlier value survives.
    EXPECT_EQ(store_.read(SecretAccount::driverToken), "kept-value");
}

TEST_F(KeychainStoreTest, LogsOnlyTheAccountAndTheMaskedValue) {
    test::LogCapture capture;
    store_.write("secret-token-9876", SecretAccount::driverToken);
    store_.write("", SecretAccount::llmKey);
    store_.remove(SecretAccount::driverToken);
    EXPECT_EQ(capture.messages("keychain"),
              (std::vector<QString>{QStringLiteral("[KeychainStore] stored driver-token (····9876)"),
                                    QStringLiteral("[KeychainStore] stored llm-key ((none))"),
                                    QStringLiteral("[KeychainStore] removed driver-token")}));
    EXPECT_FALSE(capture.containsPart(QStringLiteral("secret-token")));
}

// tests/app/run-in-session with QBR_KEYRING=none (no login keyring) or locked (the login keyring
// locked, and no prompter to unlock it): saving must say what to do, in plain words, once.
// A store whose owner went away gives up on every call instead of waiting on the service: each
// one fails, none reads or changes anything.
TEST_F(KeychainStoreTest, AfterCancelAllEveryCallFailsAndChangesNothing) {
    store_.write("qbr_token_kept", SecretAccount::driverToken);
    // A second store on the same service: cancelling is a matter of the object, so store_ can
    // still read the item and show that it is unchanged.
    KeychainStore cancelled(service_);
    cancelled.cancelAll();
    EXPECT_THROW(cancelled.read(SecretAccount::driverToken), KeychainError);
    EXPECT_THROW(cancelled.write("qbr_token_lost", SecretAccount::driverToken), KeychainError);
    EXPECT_THROW(cancelled.remove(SecretAccount::driverToken), KeychainError);
    EXPECT_THROW(cancelled.unlock(), KeychainError);
    EXPECT_EQ(store_.read(SecretAccount::driverToken), "qbr_token_kept");
}

class KeychainStoreWithoutAUsableKeyring : public testing::Test {
protected:
    void SetUp() override {
        const QByteArray state = qgetenv("QBR_KEYRING");
        // An unset variable reads as empty and skips too. This fixture has no TearDown, so a test
        // that does store something must remove it itself.
        if (state != "none" && state != "locked") GTEST_SKIP() << "needs a session without a usable keyring";
    }
    const std::string service_ = "com.qbr.QBRDriver.test." + QUuid::createUuid().toString(QUuid::Id128).toStdString();
};

// What the session's keyring is: "locked" or "none" (no login keyring at all).
KeychainError::Cause expectedCause() {
    // Relies on the fixture having let through only "locked" and "none"; any other value would
    // count as no usable keyring.
    return qgetenv("QBR_KEYRING") == "locked" ? KeychainError::Cause::locked : KeychainError::Cause::noUsableKeyring;
}

TEST_F(KeychainStoreWithoutAUsableKeyring, AWriteFailsAtOnceWithTheCauseAndAsksNothing) {
    KeychainStore store(service_);
    // The check made ahead of a write and the write itself must report the same cause. Spelling
    // out std::function gives both lambdas one type, which the braced list needs.
    for (const auto& attempt : {std::function<void()>([&] { store.requireWritable(); }),
                                std::function<void()>([&] { store.write("qbr_token_abcd", SecretAccount::driverToken); })}) {
        try {
            attempt();
            FAIL() << "there is no keyring to write to";
        } catch (const KeychainError& e) {
            EXPECT_EQ(e.cause(), expectedCause()) << e.description();
        }
    }
}

// Locks or unlocks the session's login keyring the way a user would elsewhere (no prompt).
bool controlKeyring(const char* action) {
    QProcess control;
    control.start(QStringLiteral(QBR_TESTKIT_DIR "/tools/keyring-control"), {QString::fromLatin1(action)});
    control.write("qbr-throwaway-keyring\n");  // as run-in-session unlocked it first
    // Ends the tool's input once the password has been written.
    control.closeWriteChannel();
    // False if the tool does not start, takes longer than 30 seconds, crashes or exits with a code
    // other than 0.
    return control.waitForFinished(30000) && control.exitStatus() == QProcess::NormalExit && control.exitCode() == 0;
}

TEST_F(KeychainStoreWithoutAUsableKeyring, AStoredSecretInALockedKeyringReadsAsLockedNeverAsMissing) {
    // The fixture also admits "none", where there is no login keyring to unlock and lock again.
    if (qgetenv("QBR_KEYRING") != "locked") GTEST_SKIP() << "needs the locked keyring";
    KeychainStore store(service_);
    ASSERT_TRUE(controlKeyring("unlock"));
    store.write("qbr_token_lock", SecretAccount::driverToken);
    ASSERT_TRUE(controlKeyring("lock"));

    // Returning nullopt would be wrong here, since callers take that to mean that no token is
    // stored.
    try {
        store.read(SecretAccount::driverToken);
        FAIL() << "a locked item is no missing one";
    } catch (const KeychainError& e) {
        EXPECT_EQ(e.cause(), KeychainError::Cause::locked) << e.description();
    }
    // No prompter answers in this session, so the prompt ends as dismissed, and the keyring stays locked.
    try {
        store.unlock();
        FAIL() << "nothing unlocked it";
    } catch (const KeychainError& e) {
        EXPECT_EQ(e.cause(), KeychainError::Cause::locked) << e.description();
    }

    ASSERT_TRUE(controlKeyring("unlock"));
    EXPECT_EQ(store.read(SecretAccount::driverToken), "qbr_token_lock");
    // Has to happen before the keyring is locked again.
    store.remove(SecretAccount::driverToken);
    ASSERT_TRUE(controlKeyring("lock")) << "the other tests expect it locked";
}

TEST_F(KeychainStoreWithoutAUsableKeyring, ConnectingSaysOnceWhatToDo) {
    QTemporaryDir dir;
    auto settings = std::make_shared<SettingsStore>(
        std::make_unique<QSettings>(dir.filePath("settings.ini"), QSettings::IniFormat));
    auto log = std::make_shared<FileLog>(dir.filePath("logs").toStdString());
    // The real store sits behind the flow, while the executor path is a fixed answer and the
    // driver factory is scripted, so the keyring is what makes connecting fail.
    ConnectFlow flow(std::make_shared<KeyringQueue>(std::make_shared<KeychainStore>(service_)), settings, log,
                     [] { return std::optional<std::string>("/usr/local/bin/ego-browser"); },
                     std::make_shared<test::ScriptedDriverFactory>());
    test::LogCapture capture;
    std::optional<ConnectResult> result;
    flow.connect({"https://qbr.example", "qbr_token_abcd", "", false}, [&](const ConnectResult& r) { result = r; });
    // The flow works through a KeyringQueue and reports by callback, so the test waits for the
    // result instead of expecting it when connect() returns.
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }, 60));

    EXPECT_EQ(result->text.title, QStringLiteral("Could not save to the keyring"));
    EXPECT_EQ(result->text.detail, KeyringAdvice::forCause(expectedCause(), KeyringAdvice::currentDesktop()));
    EXPECT_EQ(result->text.action, StatusText::Action::none);
    EXPECT_EQ(settings->serverURL(), QString()) << "nothing else is saved";
    // The service's own words reach the journal once, beside the store's line with its code.
    int raw = 0;
    // Each matching line adds 1, so a total of 1 rules out both a missing and a repeated message.
    for (const auto& line : capture.messages("connect")) raw += line.startsWith("[ConnectFlow] keyring write failed: Keyring: ");
    EXPECT_EQ(raw, 1);
}

}  // namespace
}  // namespace qbr
