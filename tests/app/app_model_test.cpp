#include "app_model.h"

#include "app_info.h"
#include "connect_flow.h"
#include "driver_supervisor.h"
#include "ego_locator.h"
#include "failing_secret_stores.h"
#include "fake_pairing_service.h"
#include "file_log.h"
#include "file_log_lines.h"
#include "keep_awake_controller.h"
#include "legacy_driver_migration.h"
#include "manual_clock.h"
#include "manual_system_events.h"
#include "memory_secret_store.h"
#include "model_driver_factory.h"
#include "pair_flow.h"
#include "platform/keychain_store.h"
#include "platform/live_app_model.h"
#include "platform/login_item_manager.h"
#include "recording_login_item.h"
#include "recording_power_assertion.h"
#include "recording_server.h"
#include "recording_url_opener.h"
#include "settings_store.h"
#include "test_support.h"
#include "unitless_service_manager.h"
#include "update_checker.h"

#include "protocol/http.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <mutex>

namespace qbr {
namespace {

using Kind = DriverSupervisor::State::Kind;

// One model on fakes: settings in a temporary file, secrets in memory, a manual clock, the engine
// factory ModelDriverFactory, a temporary home for the Terminal driver (its service manager
// never reports the unit loaded), an update checker pointed at a local manifest server, links
// recorded instead of opened, and wake and network monitors the test fires.
class AppModelTest : public testing::Test {
protected:
    AppModelTest() {
        home_ = dir_.filePath("home");
        QDir().mkpath(home_);
        manifestServer_.Get(UpdateChecker::manifestPath, [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard<std::mutex> guard(lock_);
            ++manifestRequests_;
            response.set_content(manifestBody_, "application/json");
        });
        manifestServer_.start();
        server_ = QString::fromStdString(manifestServer_.origin());
    }
    ~AppModelTest() override {
        factory_->served.finishAll();
        model_.reset();
        test::waitUntil([this] {
            return std::all_of(factory_->runs().begin(), factory_->runs().end(),
                               [](const auto& run) { return !run->started() || run->returned(); });
        });
        QCoreApplication::sendPostedEvents();
    }

    AppModel& model() {
        if (!model_) {
            AppModel::Services services;
            services.settings = settings_;
            services.secrets = secrets_;
            services.factory = factory_;
            services.log = log_;
            services.loginItems = loginItems_;
            services.migration = std::make_shared<LegacyDriverMigration>(home_.toStdString(),
                                                                         std::make_shared<test::UnitlessServiceManager>());
            services.updateChecker = std::make_shared<UpdateChecker>(HttpSession::make(), "1.2.3");
            services.clock = clock_;
            services.powerAssertion = assertion_;
            services.egoPath = [] { return std::optional<std::string>("/opt/ego/bin/ego-browser"); };
            services.pairingService = pairing_;
            services.urlOpener = opener_;
            services.hostName = [] { return QStringLiteral("test box"); };
            services.wakeMonitor = wake_;
            services.networkMonitor = network_;
            model_ = std::make_unique<AppModel>(std::move(services));
        }
        return *model_;
    }

    void configure(const std::string& token = "qbr_token_abcd") {
        secrets_->write(token, SecretAccount::driverToken);
        settings_->setServerURL(server_);
    }
    void serveManifest(std::string body) {
        std::lock_guard<std::mutex> guard(lock_);
        manifestBody_ = std::move(body);
    }
    int manifestRequests() {
        std::lock_guard<std::mutex> guard(lock_);
        return manifestRequests_;
    }
    void writeFile(const QString& relative, const QByteArray& bytes) {
        const QString path = home_ + "/" + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    // A Terminal driver: its unit file, program folder and env file.
    void installLegacy(const QByteArray& env) {
        writeFile(".config/systemd/user/com.qbr.driver.service", "[Service]\nExecStart=qbr-driver\n");
        writeFile(".local/share/qbr/bin/qbr-driver", "#!/bin/sh\n");
        writeFile(".config/qbr/driver.env", env);
    }
    bool inHome(const char* relative) const { return QFileInfo::exists(home_ + "/" + relative); }
    // The supervisor's n-th run (0-based), once its thread is inside run().
    std::shared_ptr<test::FakeRun> run(std::size_t n) {
        EXPECT_TRUE(test::waitUntil([&] { return factory_->runs().size() > n && factory_->runs()[n]->started(); }));
        return factory_->runs().size() > n ? factory_->runs()[n] : nullptr;
    }
    bool waitForState(Kind kind) {
        return test::waitUntil([&] { return model().supervisor().state().kind() == kind; });
    }
    // A served run that failed to reach the server soon after it started: the supervisor backs off.
    void driveIntoBackoff() {
        configure();
        model().didLaunch();
        run(0)->finish(ExitReason::serverUnreachable("connection refused"));
        ASSERT_TRUE(waitForState(Kind::backoff));
    }
    std::optional<ConnectResult> importAndWait(bool remove) {
        std::optional<ConnectResult> result;
        bool done = false;
        model().importLegacy(remove, [&](const std::optional<ConnectResult>& r) {
            result = r;
            done = true;
        });
        EXPECT_TRUE(test::waitUntil([&] { return done; }));
        return result;
    }

    QTemporaryDir dir_;
    QString home_;
    testkit::RecordingServer manifestServer_;
    QString server_;
    std::mutex lock_;
    std::string manifestBody_ = R"({"app_version":"1.2.3"})";  // guarded by lock_
    int manifestRequests_ = 0;                                 // guarded by lock_

    std::shared_ptr<SettingsStore> settings_ = std::make_shared<SettingsStore>(
        std::make_unique<QSettings>(dir_.filePath("settings.ini"), QSettings::IniFormat));
    std::shared_ptr<SecretStore> secrets_ = std::make_shared<MemorySecretStore>();
    std::shared_ptr<test::ModelDriverFactory> factory_ = std::make_shared<test::ModelDriverFactory>();
    std::shared_ptr<FileLog> log_ = std::make_shared<FileLog>(std::filesystem::path(dir_.filePath("logs").toStdString()));
    std::shared_ptr<test::RecordingLoginItem> loginItems_ = std::make_shared<test::RecordingLoginItem>();
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<test::RecordingAssertion> assertion_ = std::make_shared<test::RecordingAssertion>();
    std::shared_ptr<test::FakePairingService> pairing_ = std::make_shared<test::FakePairingService>();
    std::shared_ptr<test::ManualWakeMonitor> wake_ = std::make_shared<test::ManualWakeMonitor>();
    std::shared_ptr<test::ManualNetworkMonitor> network_ = std::make_shared<test::ManualNetworkMonitor>();
    std::shared_ptr<test::RecordingUrlOpener> opener_ = std::make_shared<test::RecordingUrlOpener>();
    std::vector<QUrl>& opened_ = opener_->opened;
    std::unique_ptr<AppModel> model_;
};

TEST_F(AppModelTest, ATokenWithoutAServerURLIsNotSetUpAndAsksForThePopover) {
    secrets_->write("qbr_token_abcd", SecretAccount::driverToken);
    EXPECT_TRUE(model().didLaunch());
    EXPECT_TRUE(model().hasToken());
    EXPECT_FALSE(model().isConfigured());
    EXPECT_EQ(model().connection(), Connection::notSetUp);
    EXPECT_TRUE(model().setupExpanded());
    EXPECT_TRUE(factory_->runs().empty());
    EXPECT_EQ(manifestRequests(), 0);
}

TEST_F(AppModelTest, AConfiguredLaunchStartsTheDriverOnlyWithAutoStart) {
    for (bool autoStart : {true, false}) {
        SCOPED_TRACE(autoStart);
        settings_->setAutoStart(autoStart);
        configure();
        test::LogCapture log;
        EXPECT_FALSE(model().didLaunch());
        EXPECT_FALSE(model().setupExpanded());
        EXPECT_EQ(model().egoPath(), QString("/opt/ego/bin/ego-browser"));
        EXPECT_EQ(wake_->starts, 1);
        EXPECT_EQ(network_->starts, 1);
        if (autoStart) {
            ASSERT_TRUE(run(0));
            EXPECT_EQ(model().connection(), Connection::connecting);
            EXPECT_TRUE(log.contains("[AppModel] configured + autoStart — starting the driver"));
        } else {
            EXPECT_TRUE(factory_->runs().empty());
            EXPECT_EQ(model().connection(), Connection::offline);
        }
        EXPECT_TRUE(test::waitUntil([&] { return model().manifest().has_value(); }));
        factory_->served.finishAll();
        model_.reset();
        test::waitUntil([&] { return factory_->runs().empty() || factory_->runs()[0]->returned(); });
        factory_->served.runs.clear();
        wake_->starts = network_->starts = 0;
    }
}

TEST_F(AppModelTest, MakeConfigTakesTheStoredSecretsAndSettingsAndDefaultsTheRest) {
    configure("qbr_token_wxyz");
    secrets_->write("sk-key-1234", SecretAccount::llmKey);
    settings_->setAllowInsecure(true);
    const auto config = model().makeConfig();
    ASSERT_TRUE(config);
    const DriverConfig defaults("", "");
    EXPECT_EQ(config->server, server_.toStdString());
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
        if (c.failingStore) secrets->setFailure(KeychainError(-25308, "locked"));
        settings_->setServerURL(c.server);
        secrets_ = secrets;
        model_.reset();
        EXPECT_FALSE(model().makeConfig().has_value());
    }
}

TEST_F(AppModelTest, AnUnreadableKeyIsAnEmptyKey) {
    auto secrets = std::make_shared<test::FailingReadsStore>(std::set<SecretAccount>{SecretAccount::llmKey});
    secrets->write("qbr_token_abcd", SecretAccount::driverToken);
    secrets->write("sk-1234", SecretAccount::llmKey);
    secrets_ = secrets;
    settings_->setServerURL(server_);
    const auto config = model().makeConfig();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->token, "qbr_token_abcd");
    EXPECT_EQ(config->llmKey, "");
}

// A keyring that fails is shown as holding nothing; the keychain category keeps what failed.
TEST_F(AppModelTest, KeyringFailuresTheModelDropsAreLogged) {
    auto secrets = std::make_shared<MemorySecretStore>();
    secrets_ = secrets;
    configure();
    secrets->setFailure(KeychainError(-25308, "locked"));
    test::LogCapture log;
    EXPECT_FALSE(model().makeConfig().has_value());
    model().removeKey();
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
    secrets_->write("sk-key-1234", SecretAccount::llmKey);
    model().didLaunch();
    ASSERT_TRUE(run(0));
    EXPECT_EQ(factory_->runs()[0]->config.llmKey, "sk-key-1234");
    EXPECT_TRUE(model().hasKey());

    model().removeKey();
    EXPECT_FALSE(model().hasKey());
    EXPECT_FALSE(model().keyLast4());
    EXPECT_EQ(run(0)->stopCalls(), 1);
    ASSERT_TRUE(run(1));
    EXPECT_EQ(factory_->runs()[1]->config.llmKey, "");
    EXPECT_EQ(factory_->runs()[1]->config.token, "qbr_token_abcd");
    EXPECT_TRUE(test::hasLine(*log_, "» DeepSeek key removed"));
}

TEST_F(AppModelTest, RemovingTheKeyWhileIdleStartsNothing) {
    configure();
    secrets_->write("sk-key-1234", SecretAccount::llmKey);
    settings_->setAutoStart(false);
    model().didLaunch();
    model().removeKey();
    QCoreApplication::processEvents();
    EXPECT_TRUE(factory_->runs().empty());
    EXPECT_FALSE(secrets_->read(SecretAccount::llmKey));
}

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
        factory_->served.finishAll();
        model_.reset();
        model().didLaunch();
        for (bool satisfied : c.updates) {
            // Each update meets a fresh backoff, so every kick shows as a new run.
            auto current = run(factory_->runs().size() - 1);
            if (model().supervisor().state().kind() != Kind::backoff) {
                current->finish(ExitReason::serverUnreachable("connection refused"));
                ASSERT_TRUE(waitForState(Kind::backoff));
            }
            const auto before = factory_->runs().size();
            emit network_->pathUpdate(satisfied);
            if (factory_->runs().size() > before) ++kicks;
        }
        EXPECT_EQ(kicks, c.kicks);
        const auto lines = log.messages("supervisor");
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "[AppModel] network back — kick"), c.kicks);
    }
}

TEST_F(AppModelTest, WakingFromSleepKicksABackoff) {
    driveIntoBackoff();
    test::LogCapture log;
    emit wake_->woke();
    EXPECT_TRUE(log.contains("[AppModel] system woke — kick"));
    ASSERT_TRUE(run(1));
    EXPECT_EQ(model().supervisor().state().kind(), Kind::starting);
}

TEST_F(AppModelTest, AManifestSetsUpdateAvailableOnlyForAGreaterVersionAndForGood) {
    configure();
    settings_->setAutoStart(false);
    model().didLaunch();
    ASSERT_TRUE(test::waitUntil([&] { return model().manifest().has_value(); }));
    EXPECT_EQ(model().manifest()->appVersion, "1.2.3");
    EXPECT_FALSE(model().updateAvailable());

    serveManifest(R"({"app_version":"1.3.0"})");
    model().popoverOpened();
    ASSERT_TRUE(test::waitUntil([&] { return model().manifest()->appVersion == "1.3.0"; }));
    EXPECT_TRUE(model().updateAvailable());

    serveManifest(R"({"app_version":"1.0.0"})");
    model().refreshManifest();
    ASSERT_TRUE(test::waitUntil([&] { return model().manifest()->appVersion == "1.0.0"; }));
    EXPECT_TRUE(model().updateAvailable());
}

TEST_F(AppModelTest, AnUnparseableManifestVersionNeverCountsAsNewer) {
    configure();
    settings_->setAutoStart(false);
    serveManifest(R"({"app_version":"v9.0.0"})");
    model().didLaunch();
    ASSERT_TRUE(test::waitUntil([&] { return model().manifest().has_value(); }));
    EXPECT_FALSE(model().updateAvailable());
}

TEST_F(AppModelTest, ASecondImportWhileTheFirstRunsReturnsNoResult) {
    installLegacy("QBR_SERVER_URL=" + server_.toUtf8() + "\nQBR_DRIVER_TOKEN=qbr_token_env1\n");
    model().popoverOpened();
    ASSERT_TRUE(model().legacy());

    std::optional<ConnectResult> first;
    bool firstDone = false;
    model().importLegacy(false, [&](const std::optional<ConnectResult>& r) {
        first = r;
        firstDone = true;
    });
    EXPECT_TRUE(model().legacyBusy());
    bool secondDone = false;
    std::optional<ConnectResult> second = ConnectResult{ExitReason::clean(), std::nullopt, {}};
    model().importLegacy(false, [&](const std::optional<ConnectResult>& r) {
        second = r;
        secondDone = true;
    });
    EXPECT_TRUE(secondDone);
    EXPECT_FALSE(second.has_value());

    ASSERT_TRUE(test::waitUntil([&] { return firstDone; }));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->reason, ExitReason::clean());
    EXPECT_FALSE(model().legacyBusy());
    EXPECT_EQ(factory_->checks->makes(), 1u);
}

TEST_F(AppModelTest, WithATokenStoredTheFirstImportOnlyArmsAndTheSecondReplaces) {
    configure("qbr_token_old1");
    installLegacy("QBR_SERVER_URL=" + server_.toUtf8() + "\nQBR_DRIVER_TOKEN=qbr_token_new2\nQBR_CAFFEINATE=job\n");
    settings_->setAutoStart(false);
    model().didLaunch();
    model().popoverOpened();
    test::LogCapture log;

    bool firstDone = false;
    model().importLegacy(true, [&](const std::optional<ConnectResult>& r) {
        EXPECT_FALSE(r.has_value());
        firstDone = true;
    });
    EXPECT_TRUE(firstDone);
    EXPECT_TRUE(model().legacyReplaceArmed());
    EXPECT_EQ(model().migrationMessage(),
              QString("A token ····old1 is already stored — press Import again to replace it with the env file's ····new2."));
    EXPECT_TRUE(log.contains("[AppModel] import needs confirmation — a token is already stored"));
    EXPECT_EQ(factory_->checks->makes(), 0u);
    EXPECT_EQ(secrets_->read(SecretAccount::driverToken), "qbr_token_old1");

    const auto result = importAndWait(true);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->reason, ExitReason::clean());
    EXPECT_FALSE(model().legacyReplaceArmed());
    EXPECT_EQ(secrets_->read(SecretAccount::driverToken), "qbr_token_new2");
    EXPECT_EQ(model().tokenLast4(), QString("····new2"));
    EXPECT_EQ(settings_->keepAwakeMode(), KeepAwakeMode::whileJobRuns);
    EXPECT_EQ(model().migrationMessage(), QString("Imported: server, token, agent removed."));
    EXPECT_TRUE(test::hasLine(*log_, "» legacy driver imported (server, token, agent removed)"));
    EXPECT_FALSE(inHome(".config/systemd/user/com.qbr.driver.service"));
    EXPECT_TRUE(inHome(".config/qbr/driver.env"));
    EXPECT_FALSE(model().legacy());
    EXPECT_FALSE(model().setupExpanded());
    ASSERT_TRUE(run(0));
    EXPECT_EQ(factory_->runs()[0]->config.token, "qbr_token_new2");
}

TEST_F(AppModelTest, AFailedImportWritesNothing) {
    configure("qbr_token_old1");
    installLegacy("QBR_DRIVER_TOKEN=qbr_token_new2\n");
    factory_->checks = std::make_shared<test::ScriptedDriverFactory>(ExitReason::tokenRevoked("HTTP 401"));
    settings_->setAutoStart(false);
    model().didLaunch();
    model().popoverOpened();
    test::LogCapture log;
    EXPECT_FALSE(importAndWait(false).has_value());  // arms
    const auto result = importAndWait(false);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->reason.kind(), ExitReason::Kind::tokenRevoked);
    EXPECT_EQ(model().migrationMessage(),
              QString("Import failed — nothing written: Disconnected. The website no longer accepts this computer — press "
                      "Connect to website in Setup to pair again."));
    EXPECT_TRUE(log.contains("[AppModel] import dry run failed: exit 3"));
    EXPECT_EQ(secrets_->read(SecretAccount::driverToken), "qbr_token_old1");
    EXPECT_TRUE(model().legacy());
    EXPECT_TRUE(factory_->runs().empty());
}

TEST_F(AppModelTest, AnImportOfAPlainHttpServerIsRefusedBeforeAnyCheck) {
    installLegacy("QBR_SERVER_URL=http://qbr.example\nQBR_DRIVER_TOKEN=qbr_token_new2\n");
    model().popoverOpened();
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
    EXPECT_EQ(factory_->checks->makes(), 0u);
}

TEST_F(AppModelTest, AHeadlessImportOnAConfiguredMachineDoesNothing) {
    configure("qbr_token_old1");
    installLegacy("QBR_SERVER_URL=" + server_.toUtf8() + "\nQBR_DRIVER_TOKEN=qbr_token_new2\n");
    settings_->setAutoStart(false);
    model().didLaunch();
    test::LogCapture log;
    model().importLegacyHeadless();
    QCoreApplication::processEvents();
    EXPECT_TRUE(log.contains("[AppModel] -QBRImportLegacy: a token is already stored — use the banner"));
    EXPECT_EQ(factory_->checks->makes(), 0u);
    EXPECT_FALSE(model().legacyReplaceArmed());
    EXPECT_EQ(secrets_->read(SecretAccount::driverToken), "qbr_token_old1");
    EXPECT_TRUE(inHome(".config/systemd/user/com.qbr.driver.service"));
}

TEST_F(AppModelTest, AHeadlessImportWithoutATerminalDriverSaysSo) {
    model().didLaunch();
    test::LogCapture log;
    model().importLegacyHeadless();
    EXPECT_TRUE(log.contains("[AppModel] -QBRImportLegacy: no Terminal driver found"));
    EXPECT_EQ(factory_->checks->makes(), 0u);
}

TEST_F(AppModelTest, AHeadlessImportOnANewMachineImportsAndRemovesTheService) {
    installLegacy("QBR_SERVER_URL=" + server_.toUtf8() + "\nQBR_DRIVER_TOKEN=qbr_token_new2\nQBR_LLM_API_KEY=sk-9876\n");
    model().didLaunch();
    test::LogCapture log;
    model().importLegacyHeadless();
    ASSERT_TRUE(test::waitUntil([&] { return test::hasLine(*log_, "» headless import: ok"); }));
    EXPECT_TRUE(log.contains("[AppModel] -QBRImportLegacy: importing (token true, key true)"));
    EXPECT_TRUE(log.contains("[AppModel] -QBRImportLegacy: ok"));
    EXPECT_TRUE(test::hasLine(*log_, "» headless import of the Terminal driver requested (-QBRImportLegacy)"));
    EXPECT_EQ(secrets_->read(SecretAccount::driverToken), "qbr_token_new2");
    EXPECT_EQ(secrets_->read(SecretAccount::llmKey), "sk-9876");
    EXPECT_EQ(settings_->serverURL(), server_);
    EXPECT_FALSE(inHome(".config/systemd/user/com.qbr.driver.service"));
    EXPECT_FALSE(inHome(".local/share/qbr"));
    EXPECT_TRUE(model().isConfigured());
    ASSERT_TRUE(run(0));
}

TEST_F(AppModelTest, TheConnectionFollowsTheSupervisor) {
    configure();
    model().didLaunch();
    auto first = run(0);
    EXPECT_EQ(model().connection(), Connection::connecting);

    first->observer()->driverConnected("alice", 7, "2.0");
    ASSERT_TRUE(waitForState(Kind::running));
    EXPECT_EQ(model().connection(), Connection::online);
    first->observer()->driverBusyLanesChanged({"browser"});
    ASSERT_TRUE(test::waitUntil([&] { return model().connection() == Connection::busy; }));

    model().supervisor().stop(75);
    ASSERT_TRUE(waitForState(Kind::idle));
    EXPECT_EQ(model().connection(), Connection::offline);

    model().restartDriver();
    run(1)->finish(ExitReason::noExecutor("ego-browser not found"));
    ASSERT_TRUE(waitForState(Kind::stopped));
    EXPECT_EQ(model().connection(), Connection::stopped);

    model().restartDriver();
    run(2)->finish(ExitReason::serverUnreachable("connection refused"));
    ASSERT_TRUE(waitForState(Kind::backoff));
    EXPECT_EQ(model().connection(), Connection::offline);

    settings_->setServerURL("");
    EXPECT_EQ(model().connection(), Connection::notSetUp);
}

TEST_F(AppModelTest, KeepAwakeFollowsTheSupervisorAndTheSetting) {
    configure();
    model().didLaunch();
    auto first = run(0);
    EXPECT_TRUE(assertion_->held);
    EXPECT_EQ(assertion_->reasons, std::vector<QString>{"QBR Driver is running"});

    settings_->setKeepAwakeMode(KeepAwakeMode::whileJobRuns);
    EXPECT_EQ(model().keepAwake().mode(), KeepAwakeMode::whileJobRuns);
    first->observer()->driverConnected("alice", 7, "2.0");
    ASSERT_TRUE(waitForState(Kind::running));
    first->observer()->driverBusyLanesChanged({"browser"});
    ASSERT_TRUE(test::waitUntil([&] { return !model().supervisor().busyLanes().isEmpty(); }));
    first->observer()->driverBusyLanesChanged({});
    ASSERT_TRUE(test::waitUntil([&] { return model().supervisor().busyLanes().isEmpty(); }));
    EXPECT_TRUE(assertion_->held) << "held through the release delay";
    clock_->advance(10);
    EXPECT_FALSE(assertion_->held);
}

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
        model_.reset();
        settings_->setLaunchAtLogin(c.settingAtStart);
        loginItems_ = std::make_shared<test::RecordingLoginItem>();
        loginItems_->enabled = c.enabledAtStart;
        model();
        for (bool on : c.writes) settings_->setLaunchAtLogin(on);
        EXPECT_EQ(loginItems_->calls, c.calls);
    }
}

TEST_F(AppModelTest, OneChangeSignalCoversTheModelTheSupervisorAndTheSettings) {
    int changes = 0;
    QObject::connect(&model(), &AppModel::changed, [&] { ++changes; });
    settings_->setAutoStart(false);
    EXPECT_EQ(changes, 1);
    model().setSetupExpanded(false);
    EXPECT_EQ(changes, 2);
    model().setSetupExpanded(false);
    EXPECT_EQ(changes, 2) << "an unchanged property is no change";
    model().startDriver();  // not configured: the supervisor shows why
    EXPECT_GT(changes, 2);
    const int before = changes;
    secrets_->write("qbr_token_abcd", SecretAccount::driverToken);
    model().refreshSecrets();
    EXPECT_GT(changes, before);
}

TEST_F(AppModelTest, ACleanConnectSavesClosesSetupAndStartsTheDriver) {
    settings_->setAutoStart(false);
    model().didLaunch();
    model().supervisor().setUpdateAvailable(true);
    std::optional<ConnectResult> result;
    model().connect(ConnectDraft{server_ + "/", "qbr_token_abcd", "", false},
                    [&](const ConnectResult& r) { result = r; });
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result->reason, ExitReason::clean());
    EXPECT_TRUE(model().hasToken());
    EXPECT_EQ(model().tokenLast4(), QString("····abcd"));
    EXPECT_TRUE(model().isConfigured());
    EXPECT_FALSE(model().setupExpanded());
    EXPECT_FALSE(model().supervisor().updateAvailable());
    ASSERT_TRUE(run(0));
    EXPECT_EQ(factory_->runs()[0]->config.server, server_.toStdString());
    EXPECT_TRUE(test::waitUntil([&] { return model().manifest().has_value(); }));
}

TEST_F(AppModelTest, AFailedConnectChangesNothing) {
    factory_->checks = std::make_shared<test::ScriptedDriverFactory>(ExitReason::tokenRevoked("HTTP 401"));
    model().didLaunch();
    std::optional<ConnectResult> result;
    model().connect(ConnectDraft{server_, "qbr_token_abcd", "", false}, [&](const ConnectResult& r) { result = r; });
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result->reason.kind(), ExitReason::Kind::tokenRevoked);
    EXPECT_FALSE(model().hasToken());
    EXPECT_TRUE(model().setupExpanded());
    EXPECT_TRUE(factory_->runs().empty());
}

TEST_F(AppModelTest, AConnectCompletionNeverReachesAModelThatIsGone) {
    bool called = false;
    model().connect(ConnectDraft{server_, "qbr_token_abcd", "", false}, [&](const ConnectResult&) { called = true; });
    model_.reset();
    test::waitUntil([] { return false; }, 0.1);
    EXPECT_FALSE(called);
}

class AppModelPairingTest : public AppModelTest {
protected:
    // Starts pairing and lets the server approve at the first poll.
    void pairAndApprove(std::optional<ConnectResult>& result) {
        model().didLaunch();
        model().startPairing(server_, false, "sk-typed-9876", [&](const ConnectResult& r) { result = r; });
        ASSERT_EQ(pairing_->starts.size(), 1u);
        EXPECT_EQ(pairing_->starts[0].host, "test box");
        pairing_->starts[0].completion(PairingStart{"device-code", "ABCD-EFGH", "/driver/pair?c=ABCD", 600, 2});
        EXPECT_EQ(model().pairing().kind(), PairingState::Kind::waiting);
        ASSERT_EQ(opened_.size(), 1u);
        EXPECT_EQ(opened_[0].toString(), server_ + "/driver/pair?c=ABCD");
        clock_->advance(2);
        ASSERT_EQ(pairing_->polls.size(), 1u);
        pairing_->polls[0].completion(PairingPoll::approved("qbr_token_pair", "alice"));
        EXPECT_EQ(model().pairing(), PairingState::connecting("alice"));
        ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    }
};

TEST_F(AppModelPairingTest, AnApprovedPairingIsCheckedSavedAndEndsIdle) {
    std::optional<ConnectResult> result;
    pairAndApprove(result);
    EXPECT_EQ(result->reason, ExitReason::clean());
    EXPECT_EQ(model().pairing(), PairingState::idle());
    EXPECT_EQ(secrets_->read(SecretAccount::driverToken), "qbr_token_pair");
    EXPECT_EQ(secrets_->read(SecretAccount::llmKey), "sk-typed-9876");
    ASSERT_EQ(factory_->checks->makes(), 1u);
    EXPECT_TRUE(factory_->checks->configs()[0].checkLLM) << "a typed key is tested";
    EXPECT_TRUE(model().isConfigured());
    ASSERT_TRUE(run(0));
    EXPECT_EQ(factory_->runs()[0]->config.llmKey, "sk-typed-9876");
}

TEST_F(AppModelPairingTest, ARejectedCheckEndsThePairingFailedWithItsStatusText) {
    factory_->checks = std::make_shared<test::ScriptedDriverFactory>(ExitReason::llmKeyRejected("401"));
    std::optional<ConnectResult> result;
    pairAndApprove(result);
    EXPECT_EQ(model().pairing(),
              PairingState::failed("DeepSeek rejected the key ····9876 — Nothing saved — check the key and try again."));
    EXPECT_FALSE(secrets_->read(SecretAccount::driverToken));
    EXPECT_TRUE(factory_->runs().empty());
}

TEST_F(AppModelTest, ForgettingTheTokenStopsTheDriverAndOpensSetup) {
    configure();
    model().didLaunch();
    auto first = run(0);
    EXPECT_FALSE(model().setupExpanded());
    model().forgetToken();
    EXPECT_EQ(first->stopCalls(), 1);
    EXPECT_FALSE(model().hasToken());
    EXPECT_FALSE(secrets_->read(SecretAccount::driverToken));
    EXPECT_TRUE(model().setupExpanded());
    EXPECT_EQ(model().connection(), Connection::notSetUp);
    EXPECT_TRUE(test::hasLine(*log_, "» token forgotten"));
    ASSERT_TRUE(waitForState(Kind::idle));
    EXPECT_EQ(factory_->runs().size(), 1u);
}

TEST_F(AppModelTest, AnOutOfDateRunFetchesTheManifestAgain) {
    configure();
    model().didLaunch();
    ASSERT_TRUE(test::waitUntil([&] { return manifestRequests() == 1 && model().manifest().has_value(); }));
    EXPECT_FALSE(model().updateAvailable());
    run(0)->finish(ExitReason::outOfDate("protocol 3 required"));
    ASSERT_TRUE(waitForState(Kind::stopped));
    EXPECT_TRUE(model().updateAvailable());
    EXPECT_TRUE(test::waitUntil([&] { return manifestRequests() == 2; }));
}

TEST_F(AppModelTest, OpeningTheLogWritesALineAndOpensTheFile) {
    model().openLog();
    EXPECT_TRUE(test::hasLine(*log_, "» log opened from the popover"));
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0], log_->fileURL());
    EXPECT_TRUE(opened_[0].isLocalFile());
}

TEST_F(AppModelTest, RemovingOnlyTheServiceKeepsTheEnvFile) {
    installLegacy("QBR_DRIVER_TOKEN=qbr_token_env1\n");
    model().popoverOpened();
    ASSERT_TRUE(model().legacy());
    model().removeLegacyOnly();
    EXPECT_EQ(model().migrationMessage(), "Terminal driver removed; " + home_ + "/.config/qbr/driver.env kept.");
    EXPECT_FALSE(model().legacy());
    EXPECT_TRUE(inHome(".config/qbr/driver.env"));
    EXPECT_FALSE(inHome(".local/share/qbr"));

    model().deleteLegacyEnvFile();
    EXPECT_EQ(model().migrationMessage(), QString("Env file deleted."));
    EXPECT_FALSE(inHome(".config/qbr/driver.env"));
}

TEST_F(AppModelTest, FailedRemovalsAreReportedAndTheInstallReadAgain) {
    // A folder with something in it where a file is expected cannot be removed as a file.
    writeFile(".config/systemd/user/com.qbr.driver.service/keep", "x");
    writeFile(".config/qbr/driver.env/keep", "x");
    model().popoverOpened();
    ASSERT_TRUE(model().legacy());
    model().removeLegacyOnly();
    ASSERT_TRUE(model().migrationMessage());
    EXPECT_TRUE(model().migrationMessage()->startsWith("Remove failed: ")) << model().migrationMessage()->toStdString();
    EXPECT_TRUE(model().legacy());
    model().deleteLegacyEnvFile();
    EXPECT_TRUE(model().migrationMessage()->startsWith("Delete failed: ")) << model().migrationMessage()->toStdString();
    EXPECT_TRUE(model().legacy());
}

TEST_F(AppModelTest, LinksFromTheManifestAreUsedOnlyWhenSafe) {
    configure();
    settings_->setAutoStart(false);
    model().didLaunch();
    EXPECT_EQ(model().egoInstallURL(), AppModel::egoDownloadPage(QBR_EGO_INSTALL_URL)) << "before any manifest";
    ASSERT_TRUE(test::waitUntil([&] { return model().manifest().has_value(); }));
    EXPECT_EQ(model().downloadURL(), QUrl(server_ + "/driver/")) << "a manifest without a download link";

    serveManifest(R"({"app_version":"1.2.4","ego_install_url":"https://ego.example.org/get","dmg_url":"https://cdn.example/QBR.tar.gz"})");
    model().refreshManifest();
    ASSERT_TRUE(test::waitUntil([&] { return model().manifest()->appVersion == "1.2.4"; }));
    EXPECT_EQ(model().egoInstallURL(), QUrl("https://ego.example.org/get"));
    EXPECT_EQ(model().downloadURL(), QUrl("https://cdn.example/QBR.tar.gz"));

    serveManifest(R"({"app_version":"1.2.5","ego_install_url":"http://ego.example.org/get","dmg_url":"http://elsewhere.example/QBR"})");
    model().refreshManifest();
    ASSERT_TRUE(test::waitUntil([&] { return model().manifest()->appVersion == "1.2.5"; }));
    test::LogCapture log;
    EXPECT_EQ(model().egoInstallURL(), AppModel::egoDownloadPage(QBR_EGO_INSTALL_URL));
    EXPECT_EQ(model().downloadURL(), QUrl(server_ + "/driver/"));
    EXPECT_TRUE(log.contains("[AppModel] dmg_url refused (not https / same-origin): http://elsewhere.example/QBR"));

    serveManifest(R"({"dmg_url":")" + server_.toStdString() + R"(/files/QBR"})");
    model().refreshManifest();
    ASSERT_TRUE(test::waitUntil([&] { return !model().manifest()->appVersion; }));
    EXPECT_EQ(model().downloadURL(), QUrl(server_ + "/files/QBR")) << "plain http on the server's own origin";
}

TEST_F(AppModelTest, WithoutAServerThereIsNoDownloadLink) {
    EXPECT_FALSE(model().downloadURL());
    EXPECT_EQ(model().egoInstallURL().scheme(), "https");
}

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
    auto model = liveAppModel();
    ASSERT_TRUE(model);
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
