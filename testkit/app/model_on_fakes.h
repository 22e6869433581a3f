#pragma once

// One app model on fakes, for the views' tests and the screenshot tool: settings in a temporary
// file, secrets in memory, a manual clock, the ModelDriverFactory engine factory (connection
// checks end as scripted, served runs block until stopped), a temporary home for the Terminal
// driver (its service manager never reports the unit loaded), a loopback server for the update
// manifest, a pairing service the caller answers, wake and network monitors the caller fires, and
// links recorded instead of opened. The fakes are public: a test may replace one (the secrets, the
// login items) before the model is built, or drop the model with resetModel() to build another.

#include "qstring_printer.h"

#include "app_model.h"
#include "driver_supervisor.h"
#include "fake_pairing_service.h"
#include "file_log.h"
#include "legacy_driver_migration.h"
#include "manual_clock.h"
#include "manual_system_events.h"
#include "memory_secret_store.h"
#include "model_driver_factory.h"
#include "recording_login_item.h"
#include "recording_power_assertion.h"
#include "recording_server.h"
#include "recent_jobs.h"
#include "recording_url_opener.h"
#include "settings_store.h"
#include "test_support.h"
#include "unitless_service_manager.h"
#include "update_checker.h"

#include "protocol/http.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qbr::test {

class ModelOnFakes {
    // First, so that it goes last: everything below keeps files in it.
    QTemporaryDir dir_;
    QString home_;

public:
    using Kind = DriverSupervisor::State::Kind;

    // 2026-09-04 10:00:00 UTC: a fixed start, so countdowns read the same in every run.
    static Date start() { return Date(std::chrono::seconds(1788516000)); }

    ModelOnFakes() {
        home_ = dir_.filePath("home");
        QDir().mkpath(home_);
        settings = std::make_shared<SettingsStore>(
            std::make_unique<QSettings>(dir_.filePath("settings.ini"), QSettings::IniFormat));
        log = std::make_shared<FileLog>(dir_.filePath("log").toStdString());
        manifestServer_.Get(UpdateChecker::manifestPath, [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard<std::mutex> guard(lock_);
            ++manifestRequests_;
            response.set_content(manifestBody_, "application/json");
        });
        manifestServer_.start();
        server = QString::fromStdString(manifestServer_.origin());
    }
    ~ModelOnFakes() {
        factory->served.finishAll();
        model_.reset();
        pump([this] {
            for (const auto& run : factory->runs()) {
                if (run->started() && !run->returned()) return false;
            }
            return true;
        });
        QCoreApplication::sendPostedEvents();
    }
    ModelOnFakes(const ModelOnFakes&) = delete;
    ModelOnFakes& operator=(const ModelOnFakes&) = delete;

    AppModel& model() {
        if (handedOver_) return *handedOver_;
        if (!model_) {
            AppModel::Services services;
            services.settings = settings;
            services.secrets = secrets;
            services.factory = factory;
            services.log = log;
            services.loginItems = loginItems;
            services.migration = std::make_shared<LegacyDriverMigration>(home_.toStdString(),
                                                                         std::make_shared<UnitlessServiceManager>());
            services.updateChecker = std::make_shared<UpdateChecker>(HttpSession::make(), currentVersion);
            services.clock = clock;
            services.powerAssertion = assertion;
            services.egoPath = [this] { return egoPath; };
            services.pairingService = pairing;
            services.urlOpener = opener;
            services.hostName = [] { return QStringLiteral("test box"); };
            services.wakeMonitor = wake;
            services.networkMonitor = network;
            services.keyringMonitor = keyringMonitor;
            services.powerSource = power;
            // Read afresh by every model, as by every start of the application.
            services.recentJobs = std::make_shared<RecentJobs>(recentJobsPath());
            model_ = std::make_unique<AppModel>(std::move(services));
        }
        return *model_;
    }
    // Hands the model to an owner that outlives none of this (the app delegate); model() keeps
    // answering with it.
    std::unique_ptr<AppModel> takeModel() {
        model();
        handedOver_ = model_.get();
        return std::move(model_);
    }
    // Drops the model; the next model() builds a new one on the fakes as they are then.
    void resetModel() {
        model_.reset();
        handedOver_ = nullptr;
    }

    // Runs the event loop until `done` holds or `seconds` pass; true when it held.
    static bool pump(const std::function<bool()>& done, double seconds = 10) { return waitUntil(done, seconds); }
    // Lets every queued call (redraws, engine reports) run.
    static void settle() {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }

    // Runs the event loop until every keyring call the model asked for has come back; true when
    // they all did.
    bool settleKeyring() {
        return pump([this] { return !model().keyringBusy(); });
    }
    // The model's start, once the secrets are read: whether the popover is to open (none when the
    // start never finished).
    std::optional<bool> launch() {
        std::optional<bool> showPopover;
        model().didLaunch([&showPopover](bool show) { showPopover = show; });
        pump([&showPopover] { return showPopover.has_value(); });
        settleKeyring();
        return showPopover;
    }
    // The secrets read again, and the read come back.
    void refreshSecrets() {
        model().refreshSecrets();
        settleKeyring();
    }
    // The popover opened, and the keyring's answer in.
    void openPopover() {
        model().popoverOpened();
        settleKeyring();
    }

    // A stored token and the manifest server as the server: the app is set up.
    void configure(const std::string& token = "qbr_token_abcd") {
        secrets->write(token, SecretAccount::driverToken);
        settings->setServerURL(server);
        refreshSecrets();
    }
    void serveManifest(std::string body) {
        std::lock_guard<std::mutex> guard(lock_);
        manifestBody_ = std::move(body);
    }
    // How many times the manifest was asked for.
    int manifestRequests() {
        std::lock_guard<std::mutex> guard(lock_);
        return manifestRequests_;
    }
    // The supervisor's n-th served run (0-based), once its thread is inside run().
    std::shared_ptr<FakeRun> run(std::size_t n) {
        pump([&] { return factory->runs().size() > n && factory->runs()[n]->started(); });
        return factory->runs().size() > n ? factory->runs()[n] : nullptr;
    }
    bool waitForState(Kind kind) {
        return pump([&] { return model().supervisor().state().kind() == kind; });
    }
    // Starts the driver and has its run greet the server as `username`.
    std::shared_ptr<FakeRun> connect(const std::string& username = "alice", const std::string& serverVersion = "2026.09.01") {
        const std::size_t n = factory->runs().size();
        model().startDriver();
        auto current = run(n);
        if (!current) return nullptr;
        if (auto observer = current->observer()) observer->driverConnected(username, 7, serverVersion);
        waitForState(Kind::running);
        return current;
    }
    // The engine reports of a running run, delivered and applied.
    void report(const std::shared_ptr<FakeRun>& current, const std::function<void(DriverObserver&)>& event) {
        if (auto observer = current->observer()) event(*observer);
        settle();
    }
    // A Terminal driver: its unit file, program folder and env file.
    void installLegacy(const QByteArray& env) {
        writeFile(".config/systemd/user/com.qbr.driver.service", "[Service]\nExecStart=qbr-driver\n");
        writeFile(".local/share/qbr/bin/qbr-driver", "#!/bin/sh\n");
        writeFile(".config/qbr/driver.env", env);
    }
    // The file the recent jobs are kept in, in the application's state folder.
    QString recentJobsPath() const { return dir_.filePath("state/recent-jobs.json"); }
    // The home folder the Terminal driver is looked for in.
    const QString& home() const { return home_; }
    void writeFile(const QString& relative, const QByteArray& bytes) {
        const QString path = home_ + "/" + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(bytes);
    }

    QString server;
    std::optional<std::string> egoPath = "/opt/ego/bin/ego-browser";
    // The application's version, against which the manifest's is compared.
    QString currentVersion = QStringLiteral("2026.9.4");
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<SecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<ModelDriverFactory> factory = std::make_shared<ModelDriverFactory>();
    std::shared_ptr<FileLog> log;
    std::shared_ptr<RecordingLoginItem> loginItems = std::make_shared<RecordingLoginItem>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(start());
    std::shared_ptr<RecordingAssertion> assertion = std::make_shared<RecordingAssertion>();
    std::shared_ptr<FakePairingService> pairing = std::make_shared<FakePairingService>();
    std::shared_ptr<ManualWakeMonitor> wake = std::make_shared<ManualWakeMonitor>();
    std::shared_ptr<ManualNetworkMonitor> network = std::make_shared<ManualNetworkMonitor>();
    std::shared_ptr<RecordingUrlOpener> opener = std::make_shared<RecordingUrlOpener>();
    std::shared_ptr<ManualKeyringMonitor> keyringMonitor = std::make_shared<ManualKeyringMonitor>();
    std::shared_ptr<ManualPowerSource> power = std::make_shared<ManualPowerSource>();
    std::vector<QUrl>& opened = opener->opened;

private:
    std::mutex lock_;
    std::string manifestBody_ = "{}";  // guarded by lock_
    int manifestRequests_ = 0;         // guarded by lock_
    testkit::RecordingServer manifestServer_;
    std::unique_ptr<AppModel> model_;
    AppModel* handedOver_ = nullptr;
};

}  // namespace qbr::test
