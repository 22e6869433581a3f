/*
 * Exercises the path from a typed connection draft to saved settings: the URL is cleaned and
 * checked, empty fields are filled from the keyring, a dry run tries the result on an engine, and
 * only a clean exit leads to writes. The fixture gives each test its own settings file, log folder
 * and secret store, and keeps hold of them so that a test can look at what the flow left behind.
 * Engines are scripted or fake, so the number of engines made shows whether a failure was caught
 * early. Completions may arrive through the Qt event loop, which the tests therefore have to run.
 */
#include "connect_flow.h"
#include "keyring_queue.h"

#include "app_info.h"
#include "failing_secret_stores.h"
#include "fake_driver_factory.h"
#include "file_log_lines.h"
#include "memory_secret_store.h"
#include "scripted_driver_factory.h"
#include "settings_store.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

namespace qbr {
namespace {

TEST(ValidateServerURL, TrimsAndRefusesLikeTheSetupForm) {
    const QString plainHttpRefusal =
        QStringLiteral(" is plain http off loopback — the token would travel in clear; use https:// or pass "
                       "--insecure on a trusted network");
    struct Case {
        QString raw;
        bool allowInsecure;
        // Holds either the cleaned URL or the refusal with the exact text shown to the user.
        std::variant<QString, Refusal> expected;
    } cases[] = {
        {"  https://qbr.example/app///  ", false, QString("https://qbr.example/app")},
        {"\nhttps://qbr.example\t\r\n", false, QString("https://qbr.example")},
        {"", false, Refusal{"Enter the server URL."}},
        {" / ", false, Refusal{"Enter the server URL."}},
        {"ftp://qbr.example", false, Refusal{"The server URL must start with https:// (got ftp://qbr.example)."}},
        {"HTTPS://qbr.example", false, Refusal{"The server URL must start with https:// (got HTTPS://qbr.example)."}},
        {"https://", false, Refusal{"The server URL must start with https:// (got https:)."}},
        {"https://:8443/x", false, Refusal{"https://:8443/x is not a valid URL."}},
        {"https:///path", false, Refusal{"https:///path is not a valid URL."}},
        {"https://exa mple.com", false, Refusal{"https://exa mple.com is not a valid URL."}},
        {"http://qbr.example", false, Refusal{QStringLiteral("http://qbr.example") + plainHttpRefusal}},
        {"http://qbr.example/", true, QString("http://qbr.example")},
        {"http://127.0.0.1:8765/", false, QString("http://127.0.0.1:8765")},
        {"http://localhost", false, QString("http://localhost")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectFlow::validateServerURL(c.raw, c.allowInsecure), c.expected) << c.raw.toStdString();
    }
}

class ConnectFlowTest : public testing::Test {
protected:
    void SetUp() override {
        settings_ = std::make_shared<SettingsStore>(
            std::make_unique<QSettings>(dir_.filePath("settings.ini"), QSettings::IniFormat));
        log_ = std::make_shared<FileLog>(dir_.filePath("logs").toStdString());
    }

    // Passes on whatever factory_ holds at the time of the call, so a test that wants another
    // script must replace factory_ first. It also replaces secrets_, so secrets written before
    // this call are not seen by the new flow. An empty egoPath stands for a machine where
    // ego-browser is not found.
    std::unique_ptr<ConnectFlow> makeFlow(std::shared_ptr<SecretStore> secrets = nullptr,
                                          std::optional<std::string> egoPath = "/usr/local/bin/ego-browser") {
        secrets_ = secrets ? secrets : std::make_shared<MemorySecretStore>();
        return std::make_unique<ConnectFlow>(std::make_shared<KeyringQueue>(secrets_), settings_, log_,
                                             [egoPath] { return egoPath; }, factory_);
    }

    // Runs the operation and waits for its one completion.
    std::optional<ConnectResult> await(const std::function<void(ConnectFlow::Completion)>& operation) {
        // Stays empty when the wait times out, which is why callers assert on the returned value
        // before reading it.
        std::optional<ConnectResult> result;
        int calls = 0;
        operation([&](const ConnectResult& r) {
            result = r;
            ++calls;
        });
        EXPECT_TRUE(test::waitUntil([&] { return calls > 0; }));
        // One more pass over the event loop gives a wrongly queued second completion the chance to
        // arrive and be counted.
        QCoreApplication::processEvents();
        EXPECT_EQ(calls, 1);
        return result;
    }

    QTemporaryDir dir_;
    std::shared_ptr<SettingsStore> settings_;
    std::shared_ptr<FileLog> log_;
    // Shared with the flow's KeyringQueue, so a test reads here exactly what the flow stored.
    std::shared_ptr<SecretStore> secrets_;
    // Unless a test scripts another ending, the dry run of this factory ends clean with the user
    // name alice.
    std::shared_ptr<test::ScriptedDriverFactory> factory_ = std::make_shared<test::ScriptedDriverFactory>();
};

TEST_F(ConnectFlowTest, BuildConfigFillsMissingSecretsFromTheStoredOnes) {
    auto flow = makeFlow();
    const ConnectFlow::Stored stored{"stored-token", "stored-key"};

    // The two flags after the draft are dryRun and then checkLLM. The second call below swaps them
    // and types both secrets, which then win over the stored ones.
    const auto built = flow->buildConfig({" https://qbr.example/ ", "", "", true}, true, false, stored);
    ASSERT_TRUE(std::holds_alternative<DriverConfig>(built));
    const auto& config = std::get<DriverConfig>(built);
    EXPECT_EQ(config.server, "https://qbr.example");
    EXPECT_EQ(config.token, "stored-token");
    EXPECT_EQ(config.llmKey, "stored-key");
    EXPECT_EQ(config.execCommand, "ego-browser nodejs");
    EXPECT_EQ(config.extraPathDirs.size(), 2u);
    EXPECT_TRUE(config.insecure);
    EXPECT_TRUE(config.dryRun);
    EXPECT_FALSE(config.checkLLM);
    EXPECT_EQ(config.clientHeader, "app/" + AppInfo::version().toStdString());
    EXPECT_EQ(config.pollWait, 25.0);

    const auto typed = flow->buildConfig({"https://qbr.example", "typed", "typed-key", false}, false, true, stored);
    EXPECT_EQ(std::get<DriverConfig>(typed).token, "typed");
    EXPECT_EQ(std::get<DriverConfig>(typed).llmKey, "typed-key");
}

TEST_F(ConnectFlowTest, NoTokenAnywhereFailsAtOnceWithoutStartingAnEngine) {
    auto flow = makeFlow();
    // The store is empty as well, so the empty token field cannot be filled and the flow refuses
    // before it makes an engine.
    const auto result = await([&](auto done) { flow->dryRun({"https://qbr.example", "", "", false}, false, done); });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->reason, ExitReason::badConfig("Not connected yet — press Connect to website."));
    EXPECT_EQ(result->text.title, "Check the setup");
    EXPECT_EQ(result->text.detail, "Not connected yet — press Connect to website.");
    EXPECT_EQ(result->text.action, StatusText::Action::fixServer);
    EXPECT_EQ(factory_->makes(), 0u);
}

// Found before any engine starts: at once, or, when a field is left to the keyring, once it answers.
TEST_F(ConnectFlowTest, EarlyFailuresCompleteWithTheirTextsBeforeAnyEngine) {
    struct Case {
        ConnectDraft draft;
        bool checkLLM;
        std::optional<std::string> egoPath;
        ExitReason reason;
        QString title;
        // The missing key expects no entry here, while a refused URL and a missing ego-browser
        // each expect one.
        std::vector<QString> connectLog;  // logged at the default level
    } cases[] = {
        {{"ftp://x", "t", "", false}, false, "/ego", ExitReason::badConfig("The server URL must start with https:// (got ftp://x)."),
         "Check the setup",
         {"[ConnectFlow] refused before running: The server URL must start with https:// (got ftp://x)."}},
        {{"https://qbr.example", "t", "", false}, true, "/ego", ExitReason::badConfig("Paste the DeepSeek key first."),
         "Check the setup", {}},
        {{"https://qbr.example", "t", "", false}, false, std::nullopt,
         ExitReason::noExecutor("ego-browser not found in ~/.local/bin, /usr/local/bin or PATH"),
         "ego lite not found", {"[ConnectFlow] ego-browser not found"}},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh flow with an empty secret store, so the empty key field of the
        // second case finds nothing to fall back on. The factory is shared by all cases, and the
        // count after the loop covers them together.
        auto flow = makeFlow(nullptr, c.egoPath);
        test::LogCapture capture;
        const auto result = await([&](auto done) { flow->dryRun(c.draft, c.checkLLM, done); });
        ASSERT_TRUE(result);
        EXPECT_EQ(result->reason, c.reason);
        EXPECT_EQ(result->text.title, c.title);
        EXPECT_EQ(result->text.detail, QString::fromStdString(c.reason.message()));
        EXPECT_EQ(capture.messages("connect"), c.connectLog) << c.title.toStdString();
        // Checks every captured entry, whatever its category, so an unexpected message at another
        // level fails the case as well.
        for (const auto& entry : capture.entries()) EXPECT_EQ(entry.type, QtWarningMsg) << entry.message.toStdString();
    }
    EXPECT_EQ(factory_->makes(), 0u);
}

TEST_F(ConnectFlowTest, ADraftThatNeedsNothingFromTheKeyringFailsBeforeDryRunReturns) {
    auto flow = makeFlow(nullptr, std::nullopt);
    std::optional<ConnectResult> result;
    // Token and key are both typed, so there is nothing to ask the keyring for. The result is read
    // without running the event loop, which proves that the completion was called inside dryRun
    // itself.
    flow->dryRun({"https://qbr.example", "t", "k", false}, true, [&](const ConnectResult& r) { result = r; });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->reason.kind(), ExitReason::Kind::noExecutor);
}

TEST_F(ConnectFlowTest, ACleanConnectSavesTheSecretsAndSettingsFromTheDryRunThread) {
    auto flow = makeFlow();
    test::LogCapture capture;
    // The key field is empty, so the log line below reports check_llm=false and no key is written.
    // The saved URL is the cleaned one, without the spaces and the two trailing slashes.
    const auto result = await([&](auto done) { flow->connect({" https://qbr.example// ", "tok-12345", "", false}, done); });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->reason, ExitReason::clean());
    EXPECT_EQ(result->username, "alice");
    EXPECT_EQ(result->text, StatusText::describe(ExitReason::clean()));

    EXPECT_EQ(secrets_->read(SecretAccount::driverToken), "tok-12345");
    EXPECT_EQ(secrets_->read(SecretAccount::llmKey), std::nullopt);
    EXPECT_EQ(settings_->serverURL(), "https://qbr.example");
    EXPECT_FALSE(settings_->allowInsecure());

    ASSERT_EQ(factory_->runThreads().size(), 1u);
    // The name has exactly 15 characters, the most that Linux keeps of a thread name.
    EXPECT_EQ(factory_->runThreads()[0], "qbr-driver-dryr");
    // Just the last four characters of the token reach the log: tok-12345 appears as ····2345.
    EXPECT_TRUE(test::hasLine(*log_, "» dry run (check_llm=false) against https://qbr.example, token ····2345"));
    EXPECT_TRUE(test::hasLine(*log_, "» connected as alice — settings saved"));
    EXPECT_TRUE(capture.contains("[ConnectFlow] dry run → exit 0"));
}

TEST_F(ConnectFlowTest, AnEmptyKeyFieldNeitherChecksNorTouchesTheStoredKey) {
    auto flow = makeFlow();
    secrets_->write("old-key", SecretAccount::llmKey);
    const auto result = await([&](auto done) { flow->connect({"https://qbr.example", "tok", "", false}, done); });
    ASSERT_EQ(factory_->makes(), 1u);
    EXPECT_FALSE(factory_->configs()[0].checkLLM);
    // The stored key still travels with the configuration although it is not checked, so the
    // engine can use it.
    EXPECT_EQ(factory_->configs()[0].llmKey, "old-key");
    EXPECT_EQ(secrets_->read(SecretAccount::llmKey), "old-key");
}

TEST_F(ConnectFlowTest, ARejectedKeyComesBackAndNothingIsSaved) {
    // Has to come before makeFlow, which hands the current factory to the flow.
    factory_ = std::make_shared<test::ScriptedDriverFactory>(ExitReason::llmKeyRejected("rejected"));
    auto flow = makeFlow();
    // Old values are planted so that the checks at the end can tell "left alone" from "never
    // written".
    settings_->setServerURL("https://old.example");
    secrets_->write("old-token", SecretAccount::driverToken);

    const auto result = await([&](auto done) { flow->connect({"https://qbr.example", "new-token", "sk-new-key", false}, done); });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->reason.kind(), ExitReason::Kind::llmKeyRejected);
    // The mask keeps the last four characters, so sk-new-key ends in "-key" and the title shows
    // four dots followed by it.
    EXPECT_EQ(result->text.title, "DeepSeek rejected the key ····-key");
    ASSERT_EQ(factory_->makes(), 1u);
    EXPECT_TRUE(factory_->configs()[0].checkLLM);
    // The new token is dropped along with the key: secrets are written after the whole dry run has
    // ended clean, not one by one as they prove good.
    EXPECT_EQ(secrets_->read(SecretAccount::driverToken), "old-token");
    EXPECT_EQ(secrets_->read(SecretAccount::llmKey), std::nullopt);
    EXPECT_EQ(settings_->serverURL(), "https://old.example");
}

TEST_F(ConnectFlowTest, AKeyWriteFailureKeepsTheWrittenTokenAndTheOldServerSetting) {
    factory_ = std::make_shared<test::ScriptedDriverFactory>();
    // Refuses writes of the key but takes the token, which makes the order of saving visible:
    // token, then key, then settings.
    auto flow = makeFlow(std::make_shared<test::FailingWritesStore>(std::set{SecretAccount::llmKey}));
    settings_->setServerURL("https://old.example");
    test::LogCapture capture;

    const auto result = await([&](auto done) { flow->connect({"https://qbr.example", "new-token", "sk-key", true}, done); });
    ASSERT_TRUE(result);
    const std::string description = "Keyring: User interaction is not allowed. (-25308)";
    EXPECT_EQ(result->reason, ExitReason::badConfig(description));
    // The dry run itself went well, so the user name is known even though the saving failed.
    EXPECT_EQ(result->username, "alice");
    EXPECT_EQ(result->text, (StatusText{"Could not save to the keyring", QString::fromStdString(description),
                                        StatusText::Action::none}));
    // There is no rollback: the token written before the failure stays. The settings come last and
    // are not reached, so the old server remains and the draft's allowInsecure of true is not
    // stored.
    EXPECT_EQ(secrets_->read(SecretAccount::driverToken), "new-token");
    EXPECT_EQ(settings_->serverURL(), "https://old.example");
    EXPECT_FALSE(settings_->allowInsecure());
    EXPECT_TRUE(capture.contains(QStringLiteral("[ConnectFlow] keyring write failed: ") + QString::fromStdString(description)));
}

TEST_F(ConnectFlowTest, AnAbandonedCheckStopsTheEngineAndALateSuccessSavesNothing) {
    // This factory leaves the end of each run to the test, which is needed to place the abandon
    // between the start and the finish. The flow is built by hand because makeFlow passes on the
    // scripted factory.
    auto engines = std::make_shared<test::FakeDriverFactory>();
    secrets_ = std::make_shared<MemorySecretStore>();
    ConnectFlow flow(std::make_shared<KeyringQueue>(secrets_), settings_, log_,
                     [] { return std::optional<std::string>("/usr/local/bin/ego-browser"); }, engines);
    settings_->setServerURL("https://old.example");
    int completions = 0;
    auto check = flow.connect({"https://qbr.example", "new-token", "sk-key", false},
                              [&](const ConnectResult&) { ++completions; });
    // Abandoning before the engine thread is running would test a different path, so the test
    // waits for it to have started.
    ASSERT_TRUE(test::waitUntil([&] { return !engines->runs.empty() && engines->runs[0]->started(); }));

    check->abandon();
    EXPECT_EQ(engines->runs[0]->stopCalls(), 1) << "the engine is told to stop";
    check->abandon();
    EXPECT_EQ(engines->runs[0]->stopCalls(), 1) << "once";
    // An engine that still ends clean afterwards, as one that had its answer before the stop would.
    engines->runs[0]->finish(ExitReason::clean());
    ASSERT_TRUE(test::waitUntil([&] { return engines->runs[0]->returned(); }));
    // The engine has returned by now, and these passes let a result it may have posted reach the
    // flow. Without them the checks below could pass merely because nothing had been delivered
    // yet.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();

    EXPECT_EQ(completions, 0);
    EXPECT_EQ(secrets_->read(SecretAccount::driverToken), std::nullopt);
    EXPECT_EQ(secrets_->read(SecretAccount::llmKey), std::nullopt);
    EXPECT_EQ(settings_->serverURL(), "https://old.example");
}

TEST_F(ConnectFlowTest, ACompletionAfterTheFlowIsGoneDoesNothing) {
    auto flow = makeFlow();
    bool called = false;
    // The returned handle is dropped, as in the tests that use await and still get their
    // completion. So it is the destruction of the flow that silences the callback here, not the
    // loss of the handle.
    flow->dryRun({"https://qbr.example", "tok", "", false}, false, [&](const ConnectResult&) { called = true; });
    flow.reset();
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace qbr
