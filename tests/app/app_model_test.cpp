/*
 * Drives the whole AppModel on fakes and checks what it starts, stores, logs and shows. The
 * fixture's ModelOnFakes holds the fakes and builds the model on them when it is asked for; a test
 * therefore prepares them first, or calls resetModel() to build anew. The test plays the driver's
 * part: it reports through a run's observer or ends the run with finish(), then waits for the
 * supervisor's state, because runs live on another thread. Checks made before something is saved
 * go through factory->checks and are counted apart from the served runs. Keyring work also
 * finishes later, so settleKeyring() comes before looking at its results.
 */
#include "app_model.h"

#include "app_info.h"
#include "driver_supervisor.h"
#include "ego_locator.h"
#include "failing_secret_stores.h"
#include "file_log_lines.h"
#include "keep_awake_controller.h"
#include "memory_secret_store.h"
#include "model_on_fakes.h"
#include "pause_controller.h"
#include "platform/keychain_store.h"
#include "platform/live_app_model.h"
#include "platform/login_item_manager.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QFileInfo>

#include <algorithm>

namespace qbr {
namespace {

using Kind = DriverSupervisor::State::Kind;

// The model on testkit's fakes, with the application at version 1.2.3 and a manifest that says
// the same.
class AppModelTest : public testing::Test {
protected:
    // The manifest names the application's own version, so no update is offered unless a test
    // serves another one.
    AppModelTest() {
        fakes_.currentVersion = QStringLiteral("1.2.3");
        fakes_.serveManifest(R"({"app_version":"1.2.3"})");
    }

    AppModel& model() { return fakes_.model(); }
    // A stored token and a server: the app is set up. Unlike the fakes' own configure(), this
    // leaves the model unbuilt, so a test may still change what it is built on.
    void configure(const std::string& token = "qbr_token_abcd") {
        // Goes straight to the store, past the model. Tests that do not launch call
        // refreshSecrets() afterwards to have the model read it.
        fakes_.secrets->write(token, SecretAccount::driverToken);
        fakes_.settings->setServerURL(fakes_.server);
    }
    bool inHome(const char* relative) const { return QFileInfo::exists(fakes_.home() + "/" + relative); }
    // The supervisor's n-th run (0-based), once its thread is inside run().
    std::shared_ptr<test::FakeRun> run(std::size_t n) {
        // A missing run is recorded as a failure, but null is still returned. Callers that go on
        // to index factory->runs() wrap the call in ASSERT_TRUE to stop there.
        auto current = fakes_.run(n);
        EXPECT_TRUE(current) << "run " << n << " never started";
        return current;
    }
    bool waitForState(Kind kind) { return fakes_.waitForState(kind); }
    // A served run that failed to reach the server soon after it started: the supervisor backs off.
    void driveIntoBackoff() {
        // Leaves run 0 finished, so the next start shows as run 1. The ASSERT below leaves only
        // this helper; the calling test goes on.
        configure();
        fakes_.launch();
        run(0)->finish(ExitReason::serverUnreachable("connection refused"));
        ASSERT_TRUE(waitForState(Kind::backoff));
    }
    // Imports and waits for the completion. An empty result means the import only armed or was
    // refused. The keyring is settled before returning, so the caller may read the stored secrets
    // at once.
    std::optional<ConnectResult> importAndWait(bool remove) {
        std::optional<ConnectResult> result;
        bool done = false;
        model().importLegacy(remove, [&](const std::optional<ConnectResult>& r) {
            result = r;
            done = true;
        });
        EXPECT_TRUE(test::waitUntil([&] { return done; }));
        fakes_.settleKeyring();
        return result;
    }

    test::ModelOnFakes fakes_;
};

TEST_F(AppModelTest, ATokenWithoutAServerURLIsNotSetUpAndAsksForThePopover) {
    fakes_.secrets->write("qbr_token_abcd", SecretAccount::driverToken);
    // launch() tells whether the popover should open: true here, false on a machine that is set
    // up, as the next test expects.
    EXPECT_EQ(fakes_.launch(), true);
    EXPECT_TRUE(model().hasToken());
    EXPECT_FALSE(model().isConfigured());
    EXPECT_EQ(model().connection(), Connection::notSetUp);
    EXPECT_TRUE(model().setupExpanded());
    EXPECT_TRUE(fakes_.factory->runs().empty());
    EXPECT_EQ(fakes_.manifestRequests(), 0);
}

// Both cases share one fixture, first with autoStart and then without. The wake and network
// watchers must start once in either case; only the driver depends on the setting.
TEST_F(AppModelTest, AConfiguredLaunchStartsTheDriverOnlyWithAutoStart) {
    for (bool autoStart : {true, false}) {
        SCOPED_TRACE(autoStart);
        fakes_.settings->setAutoStart(autoStart);
        configure();
        test::LogCapture log;
        EXPECT_EQ(fakes_.launch(), false);
        EXPECT_FALSE(model().setupExpanded());
        EXPECT_EQ(model().egoPath(), QString("/opt/ego/bin/ego-browser"));
        EXPECT_EQ(fakes_.wake->starts, 1);
        EXPECT_EQ(fakes_.network->starts, 1);
        if (autoStart) {
            ASSERT_TRUE(run(0));
            EXPECT_EQ(model().connection(), Connection::connecting);
            EXPECT_TRUE(log.contains("[AppModel] configured + autoStart — starting the driver"));
        } else {
            EXPECT_TRUE(fakes_.factory->runs().empty());
            EXPECT_EQ(model().connection(), Connection::offline);
        }
        EXPECT_TRUE(test::waitUntil([&] { return model().manifest().has_value(); }));
        // Clears up for the second case. The run has to finish and return before the list is
        // emptied, and the counters go back to 0; otherwise the case without autoStart would find
        // the first case's run and starts.
        fakes_.factory->served.finishAll();
        fakes_.resetModel();
        test::waitUntil([&] { return fakes_.factory->runs().empty() || fakes_.factory->runs()[0]->returned(); });
        fakes_.factory->served.runs.clear();
        fakes_.wake->starts = fakes_.network->starts = 0;
    }
}

TEST_F(AppModelTest, MakeConfigTakesTheStoredSecretsAndSettingsAndDefaultsTheRest) {
    configure("qbr_token_wxyz");
    fakes_.secrets->write("sk-key-1234", SecretAccount::llmKey);
    fakes_.settings->setAllowInsecure(true);
    fakes_.refreshSecrets();
    const auto config = model().makeConfig();
    ASSERT_TRUE(config);
    // What the model does not set is compared with a default DriverConfig, not with literals, so
    // changing a default there does not break this test.
    const DriverConfig defaults("", "");
    EXPECT_EQ(config->server, fakes_.server.toStdString());
    EXPECT_EQ(config->token, "qbr_token_wxyz");
    EXPECT_EQ(config->execCommand, "ego-browser nodejs");
    EXPECT_EQ(config->extraPathDirs, EgoLocator::extraPathDirs());
    EXPECT_TRUE(config->insecure);
    EXPECT_EQ(config->llmKey, "sk-key-1234");
    EXPECT_EQ(config->clientHeader, AppInfo::clientHeader().toStdString());
    EXPECT_EQ(config->pollWait, defaults.pollWait);
    EXPECT_EQ(config->maxJobs, defaults.maxJobs);
    EXPECT_EQ(config->serveJobs, defaults.serveJobs);
    EXPECT_EQ(config->idleExit, defaults.idleExit);
    EXPECT_EQ(config->idleClose, defaults.idleClose);
    EXPECT_EQ(config->caCertPath, defaults.caCertPath);
    EXPECT_FALSE(config->dryRun);
    EXPECT_FALSE(config->checkLLM);
    EXPECT_EQ(config->llmBase, defaults.llmBase);
    EXPECT_EQ(config->envFilePath, defaults.envFilePath);
}

// Each row lacks just one thing, and that alone must leave makeConfig() empty. An empty token
// counts as none.
TEST_F(AppModelTest, MakeConfigGivesNothingWithoutATokenOrAServer) {
    struct Case { const char* name; std::optional<std::string> token; QString server; bool failingStore; } cases[] = {
        {"no token", std::nullopt, "https://qbr.example", false},
        {"empty token", "", "https://qbr.example", false},
        {"no server", "qbr_token_abcd", "", false},
        {"unreadable keyring", "qbr_token_abcd", "https://qbr.example", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto secrets = std::make_shared<MemorySecretStore>();
        if (c.token) secrets->write(*c.token, SecretAccount::driverToken);
        // Switched on after the token was written, so the store does hold one and only the access
        // fails.
        if (c.failingStore) secrets->setFailure(KeychainError(-25308, "locked"));
        fakes_.settings->setServerURL(c.server);
        fakes_.secrets = secrets;
        // The model keeps the store it was built on; the new store and server address count from
        // the next model() call.
        fakes_.resetModel();
        EXPECT_FALSE(model().makeConfig().has_value());
    }
}

TEST_F(AppModelTest, AnUnreadableKeyIsAnEmptyKey) {
    // Fails reads of the llmKey account only. A token that cannot be read means no config at all,
    // whereas an unreadable key still gives one, with llmKey empty, since a driver can run without
    // it.
    auto secrets = std::make_shared<test::FailingReadsStore>(std::set<SecretAccount>{SecretAccount::llmKey});
    secrets->write("qbr_token_abcd", SecretAccount::driverToken);
    secrets->write("sk-1234", SecretAccount::llmKey);
    fakes_.secrets = secrets;
    fakes_.settings->setServerURL(fakes_.server);
    fakes_.refreshSecrets();
    const auto config = model().makeConfig();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->token, "qbr_token_abcd");
    EXPECT_EQ(config->llmKey, "");
}

// A keyring that fails is shown as holding nothing; the keychain category keeps what failed.
TEST_F(AppModelTest, KeyringFailuresTheModelDropsAreLogged) {
    auto secrets = std::make_shared<MemorySecretStore>();
    fakes_.secrets = secrets;
    configure();
    // Set after configure(), whose write to the same store has to succeed.
    secrets->setFailure(KeychainError(-25308, "locked"));
    test::LogCapture log;
    EXPECT_FALSE(model().makeConfig().has_value());
    // The removal ends later, and its failure reaches no caller: the log line is the only trace,
    // so the keyring is settled before the log is read.
    model().removeKey();
    fakes_.settleKeyring();
    const auto lines = log.messages("keychain");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        QString::fromUtf8("[AppModel] read driver-token failed, treated as missing: Keyring: locked (-25308)")),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        QString::fromUtf8("[AppModel] remove llm-key failed: Keyring: locked (-25308)")),
              lines.end());
    for (const QString& line : lines) EXPECT_FALSE(line.contains("qbr_token_abcd")) << "only the account is named";
}

TEST_F(AppModelTest, RemovingTheKeyDuringARunRestartsTheDriverWithoutIt) {
    configure();
    fakes_.secrets->write("sk-key-1234", SecretAccount::llmKey);
    fakes_.launch();
    ASSERT_TRUE(run(0));
    EXPECT_EQ(fakes_.factory->runs()[0]->config.llmKey, "sk-key-1234");
    EXPECT_TRUE(model().hasKey());

    // A run gets the key with its config when it starts, so removing it takes a restart: run 0 is
    // stopped once, and run 1 starts with an empty key and the same token.
    model().removeKey();

    fakes_.settleKeyring();
    EXPECT_FALSE(model().hasKey());
    EXPECT_FALSE(model().keyLast4());
    EXPECT_EQ(run(0)->stopCalls(), 1);
    ASSERT_TRUE(run(1));
    EXPECT_EQ(fakes_.factory->runs()[1]->config.llmKey, "");
    EXPECT_EQ(fakes_.factory->runs()[1]->config.token, "qbr_token_abcd");
    EXPECT_TRUE(test::hasLine(*fakes_.log, "» DeepSeek key removed"));
}

TEST_F(AppModelTest, RemovingTheKeyWhileIdleStartsNothing) {
    configure();
    fakes_.secrets->write("sk-key-1234", SecretAccount::llmKey);
    fakes_.settings->setAutoStart(false);
    fakes_.launch();
    model().removeKey();
    fakes_.settleKeyring();
    // Lets queued events run first; a start that was merely posted would otherwise go unnoticed.
    QCoreApplication::processEvents();
    EXPECT_TRUE(fakes_.factory->runs().empty());
    EXPECT_FALSE(fakes_.secrets->read(SecretAccount::llmKey));
}

// A kick needs a change from false to true. In {true, false, true} only the third update kicks. A
// first true does not, as nothing was lost before it, while {false, true} counts because the first
// update already said the network was gone.
TEST_F(AppModelTest, OnlyANetworkComingBackKicksABackoff) {
    struct Case { std::vector<bool> updates; int kicks; } cases[] = {
        {{true}, 0},
        {{false}, 0},
        {{true, false, true}, 1},
        {{false, true}, 1},
        {{true, true, true}, 0},
        {{false, false}, 0},
        {{true, false, true, false, true}, 2},
    };
    configure();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.updates));
        test::LogCapture log;
        int kicks = 0;
        // Ends the runs of the case before, so that its model can be taken down and the next one
        // starts afresh.
        fakes_.factory->served.finishAll();
        fakes_.resetModel();
        fakes_.launch();
        for (bool satisfied : c.updates) {
            // Each update meets a fresh backoff, so every kick shows as a new run.
            auto current = run(fakes_.factory->runs().size() - 1);
            if (model().supervisor().state().kind() != Kind::backoff) {
                current->finish(ExitReason::serverUnreachable("connection refused"));
                ASSERT_TRUE(waitForState(Kind::backoff));
            }
            // The count is compared right after the emit, without waiting, so the kick must create
            // its run before pathUpdate returns to count.
            const auto before = fakes_.factory->runs().size();
            emit fakes_.network->pathUpdate(satisfied);
            if (fakes_.factory->runs().size() > before) ++kicks;
        }
        EXPECT_EQ(kicks, c.kicks);
        const auto lines = log.messages("supervisor");
        // The log must name as many kicks as there were new runs, so a kick without effect, or one
        // without its line, shows up.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "[AppModel] network back — kick"), c.kicks);
    }
}

TEST_F(AppModelTest, WakingFromSleepKicksABackoff) {
    driveIntoBackoff();
    test::LogCapture log;
    emit fakes_.wake->woke();
    EXPECT_TRUE(log.contains("[AppModel] system woke — kick"));
    ASSERT_TRUE(run(1));
    // Still starting and not running, because run 1 has not reported a connection.
    EXPECT_EQ(model().supervisor().state().kind(), Kind::starting);
}

// Goes through an equal, a greater and a smaller version against the application's 1.2.3: only
// 1.3.0 is offered, and going back to 1.0.0 withdraws the offer.
TEST_F(AppModelTest, AManifestOffersAnUpdateOnlyWhileItNamesAGreaterVersion) {
    configure();
    fakes_.settings->setAutoStart(false);
    fakes_.launch();
    ASSERT_TRUE(test::waitUntil([&] { return model().manifest().has_value(); }));
    EXPECT_EQ(model().manifest()->appVersion, "1.2.3");
    EXPECT_FALSE(model().updateAvailable());

    fakes_.serveManifest(R"({"app_version":"1.3.0"})");
    fakes_.openPopover();
    // The old manifest stays in place until the new one arrives, so the wait looks for the version
    // and not merely for a manifest.
    ASSERT_TRUE(test::waitUntil([&] { return model().manifest()->appVersion == "1.3.0"; }));
    EXPECT_TRUE(model().updateAvailable());

    EXPECT_EQ(model().offeredVersion(), "1.3.0");

    // Rolled back: an older version is never offered.
    fakes_.serveManifest(R"({"app_version":"1.0.0"})");
    model().refreshManifest();
    ASSERT_TRUE(test::waitUntil([&] { return model().manifest()->appVersion == "1.0.0"; }));
    EXPECT_FALSE(model().updateAvailable());
    EXPECT_EQ(model().offeredVersion(), std::nullopt);
}

TEST_F(AppModelTest, AnUnparseableManifestVersionNeverCountsAsNewer) {
    configure();
    fakes_.settings->setAutoStart(false);
    fakes_.serveManifest(R"({"app_version":"v9.0.0"})");
    fakes_.launch();
    // Without this wait the check below would pass simply because no manifest had come yet. The
    // leading "v" is what makes the version unparseable.
    ASSERT_TRUE(test::waitUntil([&] { return model().manifest().has_value(); }));
    EXPECT_FALSE(model().updateAvailable());
}

TEST_F(AppModelTest, ASecondImportWhileTheFirstRunsReturnsNoResult) {
    fakes_.installLegacy("QBR_SERVER_URL=" + fakes_.server.toUtf8() + "\nQBR_DRIVER_TOKEN=qbr_token_env1\n");
    fakes_.openPopover();
    ASSERT_TRUE(model().legacy());

    std::optional<ConnectResult> first;
    bool firstDone = false;
    model().importLegacy(false, [&](const std::optional<ConnectResult>& r) {
        first = r;
        firstDone = true;
    });
    EXPECT_TRUE(model().legacyBusy());
    bool secondDone = false;
    // Starts out filled, so that an empty value afterwards proves the completion was called
    // without a result.
    std::optional<ConnectResult> second = ConnectResult{ExitReason::clean(), std::nullopt, {}};
    model().importLegacy(false, [&](const std::optional<ConnectResult>& r) {
        second = r;
        secondDone = true;
    });
    // The refused second call completes before importLegacy() returns; nothing is waited for here.
    // The first import goes on undisturbed, and only its check is made.
    EXPECT_TRUE(secondDone);
    EXPECT_FALSE(second.has_value());

    ASSERT_TRUE(test::waitUntil([&] { return firstDone; }));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->reason, ExitReason::clean());
    EXPECT_FALSE(model().legacyBusy());
    EXPECT_EQ(fakes_.factory->checks->makes(), 1u);
}

// Covers the two presses of Import. The first changes nothing but the armed flag and the message;
// the second checks the new token, replaces the old one, removes the service and the env file, and
// starts the driver.
TEST_F(AppModelTest, WithATokenStoredTheFirstImportOnlyArmsAndTheSecondReplaces) {
    configure("qbr_token_old1");
    fakes_.installLegacy("QBR_SERVER_URL=" + fakes_.server.toUtf8() + "\nQBR_DRIVER_TOKEN=qbr_token_new2\nQBR_CAFFEINATE=job\n");
    fakes_.settings->setAutoStart(false);
    fakes_.launch();
    fakes_.openPopover();
    test::LogCapture log;

    bool firstDone = false;
    // Arming completes at once and with no result, which is how a caller tells it from a finished
    // import.
    model().importLegacy(true, [&](const std::optional<ConnectResult>& r) {
        EXPECT_FALSE(r.has_value());
        firstDone = true;
    });
    EXPECT_TRUE(firstDone);
    EXPECT_TRUE(model().legacyReplaceArmed());
    EXPECT_EQ(model().migrationMessage(),
              QString("A token ····old1 is already stored — press Import again to replace it with the env file's ····new2."));
    EXPECT_TRUE(log.contains("[AppModel] import needs confirmation — a token is already stored"));
    EXPECT_EQ(fakes_.factory->checks->makes(), 0u);
    EXPECT_EQ(fakes_.secrets->read(SecretAccount::driverToken), "qbr_token_old1");

    // The same call once more, now armed. The true asks for the old installation to be removed
    // along with the import.
    const auto result = importAndWait(true);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->reason, ExitReason::clean());
    EXPECT_FALSE(model().legacyReplaceArmed());
    EXPECT_EQ(fakes_.secrets->read(SecretAccount::driverToken), "qbr_token_new2");
    EXPECT_EQ(model().tokenLast4(), QString("····new2"));
    // Comes from QBR_CAFFEINATE=job in the env file.
    EXPECT_EQ(fakes_.settings->keepAwakeMode(), KeepAwakeMode::whileJobRuns);
    EXPECT_EQ(model().migrationMessage(), QString("Imported: server, token, agent removed, env file deleted."));
    EXPECT_TRUE(test::hasLine(*fakes_.log, "» legacy driver imported (server, token, agent removed, env file deleted)"));
    EXPECT_FALSE(inHome(".config/systemd/user/com.qbr.driver.service"));
    EXPECT_FALSE(inHome(".config/qbr/driver.env")) << "its secrets are in the keyring now";
    EXPECT_FALSE(model().legacy());
    EXPECT_FALSE(model().setupExpanded());
    // The import starts the driver although autoStart is off: that setting governs the launch
    // only.
    ASSERT_TRUE(run(0));
    EXPECT_EQ(fakes_.factory->runs()[0]->config.token, "qbr_token_new2");
}

TEST_F(AppModelTest, AFailedImportWritesNothing) {
    configure("qbr_token_old1");
    fakes_.installLegacy("QBR_DRIVER_TOKEN=qbr_token_new2\n");
    // Each check now ends as revoked, which is the exit 3 in the log line below. It is replaced
    // before launch(), while the model is not yet built.
    fakes_.factory->checks = std::make_shared<test::ScriptedDriverFactory>(ExitReason::tokenRevoked("HTTP 401"));
    fakes_.settings->setAutoStart(false);
    fakes_.launch();
    fakes_.openPopover();
    test::LogCapture log;
    EXPECT_FALSE(importAndWait(false).has_value());  // arms
    const auto result = importAndWait(false);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->reason.kind(), ExitReason::Kind::tokenRevoked);
    EXPECT_EQ(model().migrationMessage(),
              QString("Import failed — nothing written: Disconnected. The website no longer accepts this computer — press "
                      "Connect to website in Setup to pair again."));
    EXPECT_TRUE(log.contains("[AppModel] import dry run failed: exit 3"));
    EXPECT_EQ(fakes_.secrets->read(SecretAccount::driverToken), "qbr_token_old1");
    // The old installation is still there too, so the import can be tried again.
    EXPECT_TRUE(model().legacy());
    EXPECT_TRUE(fakes_.factory->runs().empty());
}

// The address in the env file is plain http and insecure servers were not allowed, so the import
// ends at once: no result, a message for the user, and no check that would have sent the token.
TEST_F(AppModelTest, AnImportOfAPlainHttpServerIsRefusedBeforeAnyCheck) {
    fakes_.installLegacy("QBR_SERVER_URL=http://qbr.example\nQBR_DRIVER_TOKEN=qbr_token_new2\n");
    fakes_.openPopover();
    test::LogCapture log;
    bool done = false;
    model().importLegacy(false, [&](const std::optional<ConnectResult>& r) {
        EXPECT_FALSE(r);
        done = true;
    });
    EXPECT_TRUE(done);
    ASSERT_TRUE(model().migrationMessage());
    EXPECT_TRUE(model().migrationMessage()->startsWith("Import refused: "));
    EXPECT_TRUE(log.containsPart("[AppModel] import refused: "));
    EXPECT_FALSE(model().legacyBusy());
    EXPECT_EQ(fakes_.factory->checks->makes(), 0u);
}

// Unlike importLegacy(), the headless form does not arm a replacement. With a token stored it logs
// a line and leaves the token, the checks and the installed service alone, even if it is called
// again.
TEST_F(AppModelTest, AHeadlessImportOnAConfiguredMachineDoesNothing) {
    configure("qbr_token_old1");
    fakes_.installLegacy("QBR_SERVER_URL=" + fakes_.server.toUtf8() + "\nQBR_DRIVER_TOKEN=qbr_token_new2\n");
    fakes_.settings->setAutoStart(false);
    fakes_.launch();
    test::LogCapture log;
    model().importLegacyHeadless();
    QCoreApplication::processEvents();
    EXPECT_TRUE(log.contains("[AppModel] -QBRImportLegacy: a token is already stored — use the banner"));
    EXPECT_EQ(fakes_.factory->checks->makes(), 0u);
    EXPECT_FALSE(model().legacyReplaceArmed());
    EXPECT_EQ(fakes_.secrets->read(SecretAccount::driverToken), "qbr_token_old1");
    EXPECT_TRUE(inHome(".config/systemd/user/com.qbr.driver.service"));
}

TEST_F(AppModelTest, AHeadlessImportWithoutATerminalDriverSaysSo) {
    fakes_.launch();
    test::LogCapture log;
    model().importLegacyHeadless();
    EXPECT_TRUE(log.contains("[AppModel] -QBRImportLegacy: no Terminal driver found"));
    EXPECT_EQ(fakes_.factory->checks->makes(), 0u);
}

// Nothing is stored beforehand, so the import goes through without arming. It also removes the
// service, the installed folder and the env file without being asked to by a parameter.
TEST_F(AppModelTest, AHeadlessImportOnANewMachineImportsAndRemovesTheService) {
    fakes_.installLegacy("QBR_SERVER_URL=" + fakes_.server.toUtf8() + "\nQBR_DRIVER_TOKEN=qbr_token_new2\nQBR_LLM_API_KEY=sk-9876\n");
    fakes_.launch();
    test::LogCapture log;
    model().importLegacyHeadless();
    // The last line the import writes to the file log, so what follows can be checked without
    // further waits.
    ASSERT_TRUE(test::waitUntil([&] { return test::hasLine(*fakes_.log, "» headless import: ok"); }));
    EXPECT_TRUE(log.contains("[AppModel] -QBRImportLegacy: importing (token true, key true)"));
    EXPECT_TRUE(log.contains("[AppModel] -QBRImportLegacy: ok"));
    EXPECT_TRUE(test::hasLine(*fakes_.log, "» headless import of the Terminal driver requested (-QBRImportLegacy)"));
    EXPECT_EQ(fakes_.secrets->read(SecretAccount::driverToken), "qbr_token_new2");
    EXPECT_EQ(fakes_.secrets->read(SecretAccount::llmKey), "sk-9876");
    EXPECT_EQ(fakes_.settings->serverURL(), fakes_.server);
    EXPECT_FALSE(inHome(".config/systemd/user/com.qbr.driver.service"));
    EXPECT_FALSE(inHome(".local/share/qbr"));
    EXPECT_FALSE(inHome(".config/qbr/driver.env"));
    // The store already holds the secrets, but the model's own view of them follows once the
    // keyring work is done.
    fakes_.settleKeyring();
    EXPECT_TRUE(model().isConfigured());
    ASSERT_TRUE(run(0));
}

// Walks one model through the states. Idle and backoff both show as offline, a run that ended for
// want of an executor shows as stopped, and a missing server outranks them all.
TEST_F(AppModelTest, TheConnectionFollowsTheSupervisor) {
    configure();
    fakes_.launch();
    auto first = run(0);
    EXPECT_EQ(model().connection(), Connection::connecting);

    first->observer()->driverConnected("alice", 7, "2.0");
    ASSERT_TRUE(waitForState(Kind::running));
    EXPECT_EQ(model().connection(), Connection::online);
    // One busy lane is enough to turn online into busy.
    first->observer()->driverBusyLanesChanged({"browser"});
    ASSERT_TRUE(test::waitUntil([&] { return model().connection() == Connection::busy; }));

    model().supervisor().stop(75);
    ASSERT_TRUE(waitForState(Kind::idle));
    EXPECT_EQ(model().connection(), Connection::offline);

    // With no run active this simply starts one, so the next run is number 1.
    model().restartDriver();
    run(1)->finish(ExitReason::noExecutor("ego-browser not found"));
    ASSERT_TRUE(waitForState(Kind::stopped));
    EXPECT_EQ(model().connection(), Connection::stopped);

    model().restartDriver();
    run(2)->finish(ExitReason::serverUnreachable("connection refused"));
    ASSERT_TRUE(waitForState(Kind::backoff));
    EXPECT_EQ(model().connection(), Connection::offline);

    // No event of the driver is needed: the connection is worked out from the setting as it
    // stands.
    fakes_.settings->setServerURL("");
    EXPECT_EQ(model().connection(), Connection::notSetUp);
}

TEST_F(AppModelTest, KeepAwakeFollowsTheSupervisorAndTheSetting) {
    configure();
    fakes_.launch();
    auto first = run(0);
    // Held as soon as a run starts, before it has connected, since the mode set at first covers
    // the whole time the driver runs.
    EXPECT_TRUE(fakes_.assertion->held);
    EXPECT_EQ(fakes_.assertion->reasons, std::vector<QString>{"QBR Driver is running"});

    fakes_.settings->setKeepAwakeMode(KeepAwakeMode::whileJobRuns);
    EXPECT_EQ(model().keepAwake().mode(), KeepAwakeMode::whileJobRuns);
    first->observer()->driverConnected("alice", 7, "2.0");
    ASSERT_TRUE(waitForState(Kind::running));
    first->observer()->driverBusyLanesChanged({"browser"});
    // Each report crosses from the run's side to the model. Without waiting for the busy lane, the
    // empty list could arrive before the model had seen a job at all, and there would be no
    // release to test.
    ASSERT_TRUE(test::waitUntil([&] { return !model().supervisor().busyLanes().isEmpty(); }));
    first->observer()->driverBusyLanesChanged({});
    ASSERT_TRUE(test::waitUntil([&] { return model().supervisor().busyLanes().isEmpty(); }));
    EXPECT_TRUE(fakes_.assertion->held) << "held through the release delay";
    // Moves the fake clock past the release delay, so no real time passes.
    fakes_.clock->advance(10);
    EXPECT_FALSE(fakes_.assertion->held);
}

TEST_F(AppModelTest, APauseLetsTheJobFinishReleasesKeepAwakeAndResumeStartsAgain) {
    configure();
    model().didLaunch();
    auto first = run(0);
    first->observer()->driverConnected("alice", 7, "2.0");
    first->observer()->driverBusyLanesChanged({"browser"});
    ASSERT_TRUE(test::waitUntil([&] { return !model().supervisor().busyLanes().isEmpty(); }));

    // A pause drains instead of stopping: the run may finish its job but should take no new one.
    // So drainCalls is 1 and stopCalls stays 0.
    model().pause().pauseUntilResumed();
    EXPECT_TRUE(model().supervisor().held());
    EXPECT_EQ(first->drainCalls(), 1);
    EXPECT_EQ(first->stopCalls(), 0);
    EXPECT_TRUE(fakes_.assertion->held) << "the job still runs";
    first->observer()->driverBusyLanesChanged({});
    ASSERT_TRUE(test::waitUntil([&] { return model().supervisor().busyLanes().isEmpty(); }));
    EXPECT_FALSE(fakes_.assertion->held) << "a paused driver without a job keeps nothing awake";

    // A drained run ends by itself; the test does that for it here, and the supervisor goes idle
    // instead of starting another.
    first->finish(ExitReason::clean());
    ASSERT_TRUE(waitForState(Kind::idle));
    model().pause().resume();
    run(1);
    EXPECT_TRUE(fakes_.assertion->held);
}

TEST_F(AppModelTest, APauseOutlivesARestartOfTheAppAndEndsByItself) {
    configure();
    model().didLaunch();
    run(0)->finish(ExitReason::clean());  // drained by the pause below
    model().pause().pauseFor(PauseSchedule::oneHour);
    ASSERT_TRUE(waitForState(Kind::idle));
    // Stands for a restart of the application. The pause survives because its end is kept in the
    // settings, which the fakes hold on to.
    fakes_.resetModel();

    EXPECT_TRUE(model().pause().paused());
    model().didLaunch();
    // Gives a wrongly started driver time to appear. The one run counted below is that from before
    // the restart.
    test::ModelOnFakes::settle();
    EXPECT_EQ(fakes_.factory->runs().size(), 1u) << "a paused app starts no driver";
    int ended = 0;
    QObject::connect(&model().pause(), &PauseController::pauseEnded, [&ended] { ++ended; });
    // Moving the clock by the full hour ends the pause: one pauseEnded signal, a new run, and the
    // stored end time cleared.
    fakes_.clock->advance(PauseSchedule::oneHour);
    run(1);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(fakes_.settings->pausedUntil(), QString());
}

TEST_F(AppModelTest, OnBatteryTheDriverPausesWhenAskedAndResumesOnMains) {
    configure();
    model().didLaunch();
    EXPECT_EQ(fakes_.power->starts, 1);
    auto first = run(0);
    // The model is told about the battery while the setting is off and only remembers it.
    emit fakes_.power->onBatteryChanged(true);
    EXPECT_FALSE(model().supervisor().held()) << "off by default: today's behaviour stays";

    // Takes effect at once, with no new battery event, because the machine is already on battery.
    fakes_.settings->setPauseOnBattery(true);
    EXPECT_TRUE(model().supervisor().held());
    EXPECT_EQ(first->drainCalls(), 1);
    EXPECT_EQ(model().pause().title(), QStringLiteral("Paused on battery"));
    first->finish(ExitReason::clean());
    ASSERT_TRUE(waitForState(Kind::idle));

    emit fakes_.power->onBatteryChanged(false);
    EXPECT_FALSE(model().supervisor().held());
    run(1);
    // Shows that the pause works again after a resume; this time it is run 1 that is drained.
    emit fakes_.power->onBatteryChanged(true);
    EXPECT_EQ(run(1)->drainCalls(), 1);
}

// In the fourth row the writes true, true, false, false, true give the calls true, false, true:
// repeated values are dropped. At start there is one call only when the setting is on but the item
// is not enabled, as in the first row.
TEST_F(AppModelTest, TheLoginItemFollowsChangesOfTheSettingAndIsRenewedAtStart) {
    struct Case {
        const char* name;
        bool settingAtStart;
        bool enabledAtStart;
        std::vector<bool> writes;
        std::vector<bool> calls;
    } cases[] = {
        {"on but lost: registered again", true, false, {}, {true}},
        {"on and enabled: left alone", true, true, {}, {}},
        {"off: nothing at start", false, false, {}, {}},
        {"changes only, equal values dropped", false, false, {true, true, false, false, true}, {true, false, true}},
        {"the value at start is not a change", true, true, {true, false}, {false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old model goes first, so it cannot react to the setting written for the next case.
        // The setting and the login item must be in place before model() builds the new one, or
        // the value at start would count as a change.
        fakes_.resetModel();
        fakes_.settings->setLaunchAtLogin(c.settingAtStart);
        fakes_.loginItems = std::make_shared<test::RecordingLoginItem>();
        fakes_.loginItems->enabled = c.enabledAtStart;
        model();
        for (bool on : c.writes) fakes_.settings->setLaunchAtLogin(on);
        EXPECT_EQ(fakes_.loginItems->calls, c.calls);
    }
}

TEST_F(AppModelTest, OneChangeSignalCoversTheModelTheSupervisorAndTheSettings) {
    int changes = 0;
    // Counts exactly for a setting and a property, where one write is one signal. For the
    // supervisor and the secrets only growth is checked, since one action there may signal more
    // than once.
    QObject::connect(&model(), &AppModel::changed, [&] { ++changes; });
    fakes_.settings->setAutoStart(false);
    EXPECT_EQ(changes, 1);
    model().setSetupExpanded(false);
    EXPECT_EQ(changes, 2);
    model().setSetupExpanded(false);
    EXPECT_EQ(changes, 2) << "an unchanged property is no change";
    model().startDriver();  // not configured: the supervisor shows why
    EXPECT_GT(changes, 2);
    const int before = changes;
    fakes_.secrets->write("qbr_token_abcd", SecretAccount::driverToken);
    fakes_.refreshSecrets();
    EXPECT_GT(changes, before);
}

TEST_F(AppModelTest, ACleanConnectSavesClosesSetupAndStartsTheDriver) {
    fakes_.settings->setAutoStart(false);
    fakes_.launch();
    // Set beforehand to show that a clean connect clears it.
    model().supervisor().setUpdateAvailable(true);
    std::optional<ConnectResult> result;
    // The trailing slash is deliberate: the run's config below must carry the address without it.
    model().connect(ConnectDraft{fakes_.server + "/", "qbr_token_abcd", "", false},
                    [&](const ConnectResult& r) { result = r; });
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result->reason, ExitReason::clean());
    EXPECT_TRUE(model().hasToken());
    EXPECT_EQ(model().tokenLast4(), QString("····abcd"));
    EXPECT_TRUE(model().isConfigured());
    EXPECT_FALSE(model().setupExpanded());
    EXPECT_FALSE(model().supervisor().updateAvailable());
    // Connecting starts the driver even though autoStart is off.
    ASSERT_TRUE(run(0));
    EXPECT_EQ(fakes_.factory->runs()[0]->config.server, fakes_.server.toStdString());
    EXPECT_TRUE(test::waitUntil([&] { return model().manifest().has_value(); }));
}

// The check comes before any saving, so a revoked token leaves no trace: none stored, Setup still
// open and no run started.
TEST_F(AppModelTest, AFailedConnectChangesNothing) {
    fakes_.factory->checks = std::make_shared<test::ScriptedDriverFactory>(ExitReason::tokenRevoked("HTTP 401"));
    fakes_.launch();
    std::optional<ConnectResult> result;
    model().connect(ConnectDraft{fakes_.server, "qbr_token_abcd", "", false}, [&](const ConnectResult& r) { result = r; });
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result->reason.kind(), ExitReason::Kind::tokenRevoked);
    EXPECT_FALSE(model().hasToken());
    EXPECT_TRUE(model().setupExpanded());
    EXPECT_TRUE(fakes_.factory->runs().empty());
}

TEST_F(AppModelTest, AConnectCompletionNeverReachesAModelThatIsGone) {
    bool called = false;
    model().connect(ConnectDraft{fakes_.server, "qbr_token_abcd", "", false}, [&](const ConnectResult&) { called = true; });
    // Destroys the model while the check is under way. The completion refers to a local variable,
    // as a real caller's may refer to something gone with the model.
    fakes_.resetModel();
    // The condition is never true, so this simply waits 0.1 seconds for a late completion to show
    // itself.
    test::waitUntil([] { return false; }, 0.1);
    EXPECT_FALSE(called);
}

class AppModelPairingTest : public AppModelTest {
protected:
    // Starts pairing and lets the server approve at the first poll.
    void pairAndApprove(std::optional<ConnectResult>& result) {
        // Plays the website's side of a pairing step by step. The caller's result must outlive the
        // pairing, as the completion writes to it later. The ASSERTs leave only this helper, so
        // after a failure the result may still be empty.
        fakes_.launch();
        model().startPairing(fakes_.server, false, "sk-typed-9876", [&](const ConnectResult& r) { result = r; });
        ASSERT_TRUE(test::waitUntil([&] { return !fakes_.pairing->starts.empty(); })) << "once the keyring can take the token";
        ASSERT_EQ(fakes_.pairing->starts.size(), 1u);
        EXPECT_EQ(fakes_.pairing->starts[0].host, "test box");
        // The reply of the server, given by hand. The page comes as a path, and the model puts the
        // server's address before it when it opens the browser.
        fakes_.pairing->starts[0].completion(PairingStart{"device-code", "ABCD-EFGH", "/driver/pair?c=ABCD", 600, 2});
        EXPECT_EQ(model().pairing().kind(), PairingState::Kind::waiting);
        ASSERT_EQ(fakes_.opened.size(), 1u);
        EXPECT_EQ(fakes_.opened[0].toString(), fakes_.server + "/driver/pair?c=ABCD");
        // Advancing the fake clock by the 2 given in the PairingStart brings exactly one poll.
        fakes_.clock->advance(2);
        ASSERT_EQ(fakes_.pairing->polls.size(), 1u);
        fakes_.pairing->polls[0].completion(PairingPoll::approved("qbr_token_pair", "alice"));
        // Approval is not the end: the new token still goes through the same check as a typed one,
        // and the pairing shows as connecting until that is done.
        EXPECT_EQ(model().pairing(), PairingState::connecting("alice"));
        ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    }
};

TEST_F(AppModelPairingTest, AnApprovedPairingIsCheckedSavedAndEndsIdle) {
    std::optional<ConnectResult> result;
    pairAndApprove(result);
    EXPECT_EQ(result->reason, ExitReason::clean());
    EXPECT_EQ(model().pairing(), PairingState::idle());
    EXPECT_EQ(fakes_.secrets->read(SecretAccount::driverToken), "qbr_token_pair");
    EXPECT_EQ(fakes_.secrets->read(SecretAccount::llmKey), "sk-typed-9876");
    ASSERT_EQ(fakes_.factory->checks->makes(), 1u);
    // makeConfig() leaves checkLLM off for ordinary runs; the check of a newly typed key turns it
    // on.
    EXPECT_TRUE(fakes_.factory->checks->configs()[0].checkLLM) << "a typed key is tested";
    EXPECT_TRUE(model().isConfigured());
    ASSERT_TRUE(run(0));
    EXPECT_EQ(fakes_.factory->runs()[0]->config.llmKey, "sk-typed-9876");
}

TEST_F(AppModelPairingTest, ARejectedCheckEndsThePairingFailedWithItsStatusText) {
    // The token is good but the key is refused. Both were to be saved together, so neither is, and
    // the approved token is dropped as well.
    fakes_.factory->checks = std::make_shared<test::ScriptedDriverFactory>(ExitReason::llmKeyRejected("401"));
    std::optional<ConnectResult> result;
    pairAndApprove(result);
    EXPECT_EQ(model().pairing(),
              PairingState::failed("DeepSeek rejected the key ····9876 — Nothing saved — check the key and try again."));
    EXPECT_FALSE(fakes_.secrets->read(SecretAccount::driverToken));
    EXPECT_TRUE(fakes_.factory->runs().empty());
}

// Forgetting stops the run once and must not start another, unlike removing the key, which
// restarts the driver.
TEST_F(AppModelTest, ForgettingTheTokenStopsTheDriverAndOpensSetup) {
    configure();
    fakes_.launch();
    auto first = run(0);
    EXPECT_FALSE(model().setupExpanded());
    model().forgetToken();
    fakes_.settleKeyring();
    EXPECT_EQ(first->stopCalls(), 1);
    EXPECT_FALSE(model().hasToken());
    EXPECT_FALSE(fakes_.secrets->read(SecretAccount::driverToken));
    EXPECT_TRUE(model().setupExpanded());
    EXPECT_EQ(model().connection(), Connection::notSetUp);
    EXPECT_TRUE(test::hasLine(*fakes_.log, "» token forgotten"));
    // The runs are counted only when the supervisor has come to rest; before that, a wrong restart
    // might not have shown yet.
    ASSERT_TRUE(waitForState(Kind::idle));
    EXPECT_EQ(fakes_.factory->runs().size(), 1u);
}

TEST_F(AppModelTest, AnOutOfDateRunFetchesTheManifestAgain) {
    configure();
    fakes_.launch();
    ASSERT_TRUE(test::waitUntil([&] { return fakes_.manifestRequests() == 1 && model().manifest().has_value(); }));
    EXPECT_FALSE(model().updateAvailable());
    // The manifest still names 1.2.3, the application's own version, so the offer that follows
    // comes from this exit and not from comparing versions.
    run(0)->finish(ExitReason::outOfDate("protocol 3 required"));
    ASSERT_TRUE(waitForState(Kind::stopped));
    EXPECT_TRUE(model().updateAvailable());
    // The second request is the refetch; the first was made at launch.
    EXPECT_TRUE(test::waitUntil([&] { return fakes_.manifestRequests() == 2; }));
}

TEST_F(AppModelTest, OpeningTheLogWritesALineAndOpensTheFile) {
    model().openLog();
    EXPECT_TRUE(test::hasLine(*fakes_.log, "» log opened from the popover"));
    ASSERT_EQ(fakes_.opened.size(), 1u);
    EXPECT_EQ(fakes_.opened[0], fakes_.log->fileURL());
    EXPECT_TRUE(fakes_.opened[0].isLocalFile());
}

TEST_F(AppModelTest, RemovingOnlyTheServiceKeepsTheEnvFile) {
    fakes_.installLegacy("QBR_DRIVER_TOKEN=qbr_token_env1\n");
    fakes_.openPopover();
    ASSERT_TRUE(model().legacy());
    // Removes the service and the installed folder but not the env file. legacy() is empty from
    // then on, so legacyEnvFileOffer() is what still leads to the file.
    model().removeLegacyOnly();
    EXPECT_EQ(model().migrationMessage(), "Terminal driver removed; " + fakes_.home() + "/.config/qbr/driver.env kept.");
    EXPECT_FALSE(model().legacy());
    EXPECT_TRUE(inHome(".config/qbr/driver.env"));
    EXPECT_FALSE(inHome(".local/share/qbr"));
    ASSERT_TRUE(model().legacyEnvFileOffer()) << "the env file is the only copy of the token: deleting it is offered";
    EXPECT_EQ(model().legacyEnvFileOffer()->tokenLast4, QString("····env1"));

    model().deleteLegacyEnvFile();
    EXPECT_EQ(model().migrationMessage(), QString("Env file deleted."));
    EXPECT_FALSE(inHome(".config/qbr/driver.env"));
    EXPECT_FALSE(model().legacyEnvFileOffer());
}

TEST_F(AppModelTest, FailedRemovalsAreReportedAndTheInstallReadAgain) {
    // A folder with something in it where a file is expected cannot be removed as a file.
    fakes_.writeFile(".config/systemd/user/com.qbr.driver.service/keep", "x");
    fakes_.writeFile(".config/qbr/driver.env/keep", "x");
    fakes_.openPopover();
    ASSERT_TRUE(model().legacy());
    model().removeLegacyOnly();
    ASSERT_TRUE(model().migrationMessage());
    EXPECT_TRUE(model().migrationMessage()->startsWith("Remove failed: ")) << model().migrationMessage()->toStdString();
    // Still set, because the installation is read again after the failure and the blocking folders
    // are found.
    EXPECT_TRUE(model().legacy());
    model().deleteLegacyEnvFile();
    EXPECT_TRUE(model().migrationMessage()->startsWith("Delete failed: ")) << model().migrationMessage()->toStdString();
    EXPECT_TRUE(model().legacy());
}

// Goes through four manifests. Without links the model falls back to the server's /driver/ page
// and the built-in ego address; https links are taken from other hosts too; plain http is refused,
// except for a download from the server's own origin.
TEST_F(AppModelTest, LinksFromTheManifestAreUsedOnlyWhenSafe) {
    configure();
    fakes_.settings->setAutoStart(false);
    fakes_.launch();
    EXPECT_EQ(model().egoInstallURL(), AppModel::egoDownloadPage(QBR_EGO_INSTALL_URL)) << "before any manifest";
    ASSERT_TRUE(test::waitUntil([&] { return model().manifest().has_value(); }));
    EXPECT_EQ(model().downloadURL(), QUrl(fakes_.server + "/driver/")) << "a manifest without a download link";

    // The version differs in each round only so that the wait can tell the new manifest from the
    // old.
    fakes_.serveManifest(R"({"app_version":"1.2.4","ego_install_url":"https://ego.example.invalid/get","dmg_url":"https://cdn.example/QBR.tar.gz"})");
    model().refreshManifest();
    ASSERT_TRUE(test::waitUntil([&] { return model().manifest()->appVersion == "1.2.4"; }));
    EXPECT_EQ(model().egoInstallURL(), QUrl("https://ego.example.invalid/get"));
    EXPECT_EQ(model().downloadURL(), QUrl("https://cdn.example/QBR.tar.gz"));

    fakes_.serveManifest(R"({"app_version":"1.2.5","ego_install_url":"http://ego.example.invalid/get","dmg_url":"http://elsewhere.example/QBR"})");
    model().refreshManifest();
    ASSERT_TRUE(test::waitUntil([&] { return model().manifest()->appVersion == "1.2.5"; }));
    // Starts before downloadURL() is read, since that call is what logs the refusal.
    test::LogCapture log;
    EXPECT_EQ(model().egoInstallURL(), AppModel::egoDownloadPage(QBR_EGO_INSTALL_URL));
    EXPECT_EQ(model().downloadURL(), QUrl(fakes_.server + "/driver/"));
    EXPECT_TRUE(log.contains("[AppModel] dmg_url refused (not https / same-origin): http://elsewhere.example/QBR"));

    fakes_.serveManifest(R"({"dmg_url":")" + fakes_.server.toStdString() + R"(/files/QBR"})");
    model().refreshManifest();
    // This manifest has no app_version, so its arrival shows as the version disappearing.
    ASSERT_TRUE(test::waitUntil([&] { return !model().manifest()->appVersion; }));
    EXPECT_EQ(model().downloadURL(), QUrl(fakes_.server + "/files/QBR")) << "plain http on the server's own origin";
}

TEST_F(AppModelTest, WithoutAServerThereIsNoDownloadLink) {
    EXPECT_FALSE(model().downloadURL());
    // The ego address comes from the build and needs no server.
    EXPECT_EQ(model().egoInstallURL().scheme(), "https");
}

// Only a bare site, with no path or just "/", is sent to /download?auto=1. An address with a path
// of its own stays as written, query included, and spaces around the setting are dropped.
TEST(AppModelEgoDownloadPage, ASiteWithoutAPathGetsTheDownloadPage) {
    struct Case { const char* setting; const char* page; } cases[] = {
        {"https://ego.example.com", "https://ego.example.com/download?auto=1"},
        {"https://ego.example.com/", "https://ego.example.com/download?auto=1"},
        {" https://ego.example.com ", "https://ego.example.com/download?auto=1"},
        {"https://ego.example.com/lite", "https://ego.example.com/lite"},
        {"https://ego.example.com/get?os=linux", "https://ego.example.com/get?os=linux"},
    };
    for (const auto& c : cases) EXPECT_EQ(AppModel::egoDownloadPage(c.setting).toString(), c.page) << c.setting;
}

// The application's own model, on the run-in-session sandbox's home, keyring and settings.
TEST(AppModelLive, IsBuiltOnTheRealServicesAndStartsNothing) {
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus (run through run-in-session)";
    // Only built, never launched, so the checks below see a model that has read no secrets and
    // started no driver.
    auto model = liveAppModel();
    ASSERT_TRUE(model);
    // The cast shows that the real keyring is in use and not a fake. The service name must be the
    // bundle id, under which the application's secrets are filed.
    const auto* keyring = dynamic_cast<const KeychainStore*>(&model->secrets());
    ASSERT_TRUE(keyring);
    EXPECT_EQ(keyring->service(), AppInfo::bundleID().toStdString());
    EXPECT_TRUE(dynamic_cast<const LoginItemManager*>(&model->loginItems()));
    EXPECT_EQ(model->log().filePath(), FileLog::defaultDirectory() / "driver.log");
    EXPECT_EQ(model->updateChecker().currentVersion(), AppInfo::version());
    EXPECT_EQ(model->supervisor().state(), DriverSupervisor::State::idle());
    EXPECT_EQ(model->keepAwake().mode(), model->settings().keepAwakeMode());
    EXPECT_EQ(model->connection(), Connection::notSetUp) << "nothing is read before didLaunch";
}

}  // namespace
}  // namespace qbr
