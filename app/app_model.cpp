#include "app_model.h"

#include "app_info.h"
#include "app_log.h"
#include "connect_flow.h"
#include "driver_supervisor.h"
#include "ego_locator.h"
#include "file_log.h"
#include "keep_awake_controller.h"
#include "legacy_driver_migration.h"
#include "login_item_managing.h"
#include "main_thread.h"
#include "pair_flow.h"
#include "pairing_client.h"
#include "power_assertion.h"
#include "real_driver_factory.h"
#include "safe_link.h"
#include "secret_store.h"
#include "semver.h"
#include "settings_store.h"
#include "system_clock.h"
#include "system_events.h"
#include "update_checker.h"

#include "platform/computer_name.h"
#include "platform/inhibit_power_assertion.h"
#include "platform/keychain_store.h"
#include "platform/login_item_manager.h"
#include "platform/logind_wake_monitor.h"
#include "platform/qt_network_monitor.h"

#include "protocol/http.h"

#include <QDir>
#include <QPointer>
#include <QProcess>
#include <QSettings>
#include <QStringList>
#include <QUrlQuery>

#include <filesystem>
#include <utility>

namespace qbr {

namespace {

constexpr double restartImmediateAfter = 60;
constexpr double backoffDelay = 30;
constexpr double keepAwakeReleaseDebounce = 10;
constexpr double stopTimeout = 75;

// A secret as the model sees it: a keyring that cannot be read holds nothing.
std::optional<std::string> readOrNone(SecretStore& secrets, SecretAccount account) {
    try {
        return secrets.read(account);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void removeIgnoringFailure(SecretStore& secrets, SecretAccount account) {
    try {
        secrets.remove(account);
    } catch (const std::exception&) {
        // The masks are read again right after, so the popover shows what is really stored.
    }
}

std::optional<QString> toQString(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return QString::fromStdString(*text);
}

// xdg-open hands a link to the user's browser and a file to its default application; the URL
// travels as one argument, never through a shell.
void openWithDesktop(const QUrl& url) {
    if (!QProcess::startDetached(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)})) {
        AppLog::notice(AppLog::lifecycle(), QStringLiteral("[AppModel] could not hand %1 to xdg-open")
                                                .arg(url.toString(QUrl::RemoveUserInfo)));
    }
}

QString flagText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

QString statusTitleOutcome(const std::optional<ConnectResult>& result) {
    if (!result) return QStringLiteral("not run");
    if (result->reason.kind() == ExitReason::Kind::clean) return QStringLiteral("ok");
    return QStringLiteral("failed: ") + result->text.title;
}

}  // namespace

AppModel::AppModel(Services services, QObject* parent)
    : QObject(parent),
      settings_(std::move(services.settings)),
      secrets_(std::move(services.secrets)),
      log_(std::move(services.log)),
      loginItems_(std::move(services.loginItems)),
      migration_(std::move(services.migration)),
      updateChecker_(std::move(services.updateChecker)),
      clock_(std::move(services.clock)),
      findEgo_(services.egoPath ? std::move(services.egoPath) : EgoPath(&EgoLocator::find)),
      openURL_(services.openURL ? std::move(services.openURL) : OpenURL(&openWithDesktop)),
      wakeMonitor_(std::move(services.wakeMonitor)),
      networkMonitor_(std::move(services.networkMonitor)),
      supervisor_(std::make_unique<DriverSupervisor>(services.factory, log_, clock_, restartImmediateAfter, backoffDelay)),
      keepAwake_(std::make_unique<KeepAwakeController>(settings_->keepAwakeMode(), std::move(services.powerAssertion),
                                                       clock_, keepAwakeReleaseDebounce)),
      connectFlow_(std::make_unique<ConnectFlow>(secrets_, settings_, log_, findEgo_, services.factory)),
      pairFlow_(std::make_unique<PairFlow>(
          std::move(services.pairingService), openURL_,
          services.hostName ? std::move(services.hostName) : std::function<QString()>([] { return ComputerName::current(); }),
          log_, clock_)) {
    requireMainThread("AppModel::AppModel");
    wire();
}

AppModel::~AppModel() {
    // The parts go before the QObject base, which would cut these connections only afterwards:
    // nothing they emit while being destroyed may reach a half-destroyed model.
    pairFlow_->setOnChange({});
    supervisor_->setOnExit({});
    QObject::disconnect(supervisor_.get(), nullptr, this, nullptr);
    QObject::disconnect(settings_.get(), nullptr, this, nullptr);
    if (wakeMonitor_) QObject::disconnect(wakeMonitor_.get(), nullptr, this, nullptr);
    if (networkMonitor_) QObject::disconnect(networkMonitor_.get(), nullptr, this, nullptr);
}

std::unique_ptr<AppModel> AppModel::live(OpenURL openURL) {
    auto session = HttpSession::make();
    auto factory = std::make_shared<RealDriverFactory>();
    Services services;
    services.settings = std::make_shared<SettingsStore>(SettingsStore::standardDefaults());
    services.secrets = std::make_shared<KeychainStore>(AppInfo::bundleID().toStdString());
    services.factory = factory;
    services.log = std::make_shared<FileLog>(FileLog::defaultDirectory());
    services.loginItems = std::make_shared<LoginItemManager>();
    services.migration = std::make_shared<LegacyDriverMigration>(QDir::homePath().toStdString(),
                                                                 QStringLiteral("/usr/bin/systemctl"));
    services.updateChecker = std::make_shared<UpdateChecker>(session, AppInfo::version());
    services.clock = std::make_shared<SystemClock>();
    services.powerAssertion = std::make_shared<InhibitPowerAssertion>();
    services.pairingService = std::make_shared<PairingClient>(session, AppInfo::clientHeader());
    services.openURL = std::move(openURL);
    services.wakeMonitor = std::make_shared<LogindWakeMonitor>();
    services.networkMonitor = std::make_shared<QtNetworkMonitor>();
    return std::make_unique<AppModel>(std::move(services));
}

template <typename T>
void AppModel::publish(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    emit changed();
}

void AppModel::setSetupExpanded(bool value) {
    requireMainThread("AppModel::setSetupExpanded");
    publish(setupExpanded_, value);
}

void AppModel::wire() {
    // The keep-awake controller follows the supervisor: running or starting, and whether a lane is busy.
    const auto feedKeepAwake = [this] {
        const auto kind = supervisor_->state().kind();
        const bool running = kind == DriverSupervisor::State::Kind::running ||
                             kind == DriverSupervisor::State::Kind::starting;
        keepAwake_->update(running, !supervisor_->busyLanes().isEmpty());
    };
    QObject::connect(supervisor_.get(), &DriverSupervisor::stateChanged, this, feedKeepAwake);
    QObject::connect(supervisor_.get(), &DriverSupervisor::busyLanesChanged, this, feedKeepAwake);

    // An out-of-date verdict raises the model's flag, which nothing here lowers again.
    QObject::connect(supervisor_.get(), &DriverSupervisor::updateAvailableChanged, this, [this] {
        if (supervisor_->updateAvailable()) publish(updateAvailable_, true);
    });

    QPointer<AppModel> self(this);
    supervisor_->setOnExit([self](const ExitReason& reason) {
        if (self && reason.kind() == ExitReason::Kind::outOfDate) self->refreshManifest();
    });

    QObject::connect(settings_.get(), &SettingsStore::keepAwakeModeChanged, this,
                     [this](KeepAwakeMode mode) { keepAwake_->setMode(mode); });

    lastLaunchAtLogin_ = settings_->launchAtLogin();
    QObject::connect(settings_.get(), &SettingsStore::launchAtLoginChanged, this, [this](bool on) {
        if (on == lastLaunchAtLogin_) return;
        lastLaunchAtLogin_ = on;
        loginItems_->setEnabled(on);
    });
    // A login item the desktop lost (or one never approved) is registered again at every start.
    if (settings_->launchAtLogin() && !loginItems_->isEnabled()) loginItems_->setEnabled(true);

    pairFlow_->setOnChange([self](const PairingState& state) {
        if (!self) return;
        self->pairing_ = state;
        emit self->changed();
    });

    QObject::connect(supervisor_.get(), &DriverSupervisor::changed, this, &AppModel::changed);
    QObject::connect(settings_.get(), &SettingsStore::changed, this, &AppModel::changed);
}

bool AppModel::isConfigured() const { return hasToken_ && !settings_->serverURL().isEmpty(); }

Connection AppModel::connection() const {
    if (!isConfigured()) return Connection::notSetUp;
    switch (supervisor_->state().kind()) {
    case DriverSupervisor::State::Kind::starting:
        return Connection::connecting;
    case DriverSupervisor::State::Kind::running:
        return supervisor_->busyLanes().isEmpty() ? Connection::online : Connection::busy;
    case DriverSupervisor::State::Kind::idle:
    case DriverSupervisor::State::Kind::backoff:
        return Connection::offline;
    case DriverSupervisor::State::Kind::stopped:
        return Connection::stopped;
    }
    return Connection::offline;
}

void AppModel::refreshSecrets() {
    requireMainThread("AppModel::refreshSecrets");
    auto token = toQString(secrets_->last4(SecretAccount::driverToken));
    auto key = toQString(secrets_->last4(SecretAccount::llmKey));
    const bool hadToken = hasToken_, hadKey = hasKey_;
    const auto oldToken = tokenLast4_, oldKey = keyLast4_;
    hasToken_ = token.has_value();
    tokenLast4_ = std::move(token);
    hasKey_ = key.has_value();
    keyLast4_ = std::move(key);
    if (hadToken != hasToken_ || hadKey != hasKey_ || oldToken != tokenLast4_ || oldKey != keyLast4_) emit changed();
}

std::optional<DriverConfig> AppModel::makeConfig() const {
    const auto token = readOrNone(*secrets_, SecretAccount::driverToken);
    if (!token || token->empty()) return std::nullopt;
    const QString server = settings_->serverURL();
    if (server.isEmpty()) return std::nullopt;

    DriverConfig config(server.toStdString(), *token);
    config.execCommand = DriverConstants::defaultExecutor;
    config.extraPathDirs = EgoLocator::extraPathDirs();
    config.insecure = settings_->allowInsecure();
    config.llmKey = readOrNone(*secrets_, SecretAccount::llmKey).value_or(std::string());
    config.clientHeader = AppInfo::clientHeader().toStdString();
    return config;
}

void AppModel::startDriver() {
    requireMainThread("AppModel::startDriver");
    QPointer<AppModel> self(this);
    supervisor_->start([self]() -> std::optional<DriverConfig> {
        if (!self) return std::nullopt;
        return self->makeConfig();
    });
}

void AppModel::restartDriver() {
    requireMainThread("AppModel::restartDriver");
    if (supervisor_->hasRun() || supervisor_->state().kind() == DriverSupervisor::State::Kind::backoff) {
        supervisor_->restart();
    } else {
        startDriver();
    }
}

bool AppModel::didLaunch() {
    requireMainThread("AppModel::didLaunch");
    refreshSecrets();
    publish(egoPath_, toQString(findEgo_()));
    publish(setupExpanded_, !isConfigured());
    startWakeKicks();
    if (isConfigured()) {
        refreshManifest();
        if (settings_->autoStart()) {
            AppLog::info(AppLog::lifecycle(), QStringLiteral("[AppModel] configured + autoStart — starting the driver"));
            startDriver();
        }
    }
    return !isConfigured();
}

void AppModel::startWakeKicks() {
    if (wakeKicksStarted_) return;
    wakeKicksStarted_ = true;
    if (wakeMonitor_) {
        QObject::connect(wakeMonitor_.get(), &WakeMonitor::woke, this, [this] {
            AppLog::info(AppLog::supervisor(), QStringLiteral("[AppModel] system woke — kick"));
            supervisor_->kick();
        });
        wakeMonitor_->start();
    }
    if (networkMonitor_) {
        QObject::connect(networkMonitor_.get(), &NetworkMonitor::pathUpdate, this, &AppModel::networkPathUpdated);
        networkMonitor_->start();
    }
}

void AppModel::networkPathUpdated(bool satisfied) {
    // The first update only records the state: only a change from unsatisfied to satisfied kicks.
    if (satisfied && lastPathSatisfied_ == false) {
        AppLog::info(AppLog::supervisor(), QStringLiteral("[AppModel] network back — kick"));
        supervisor_->kick();
    }
    lastPathSatisfied_ = satisfied;
}

void AppModel::popoverOpened() {
    requireMainThread("AppModel::popoverOpened");
    refreshSecrets();
    publish(egoPath_, toQString(findEgo_()));
    publish(legacy_, migration_->detect());
    if (!settings_->serverURL().isEmpty()) refreshManifest();
}

void AppModel::refreshManifest() {
    requireMainThread("AppModel::refreshManifest");
    if (settings_->serverURL().isEmpty()) return;
    QPointer<AppModel> self(this);
    updateChecker_->check(settings_->serverURL(), settings_->allowInsecure(), [self](const UpdateChecker::Result& result) {
        if (!self) return;
        const auto* manifest = std::get_if<AppManifest>(&result);
        if (!manifest) return;  // the checker has logged why
        self->publish(self->manifest_, std::optional<AppManifest>(*manifest));
        if (manifest->appVersion &&
            isNewerVersion(*manifest->appVersion, self->updateChecker_->currentVersion().toStdString())) {
            self->publish(self->updateAvailable_, true);
        }
    });
}

void AppModel::adoptConnection() {
    publish(setupExpanded_, false);
    supervisor_->setUpdateAvailable(false);
    refreshManifest();
    restartDriver();
}

void AppModel::connect(const ConnectDraft& draft, ConnectCompletion completion) {
    requireMainThread("AppModel::connect");
    QPointer<AppModel> self(this);
    connectFlow_->connect(draft, [self, completion = std::move(completion)](const ConnectResult& result) {
        if (!self) return;
        self->refreshSecrets();
        if (result.reason.kind() == ExitReason::Kind::clean) self->adoptConnection();
        if (completion) completion(result);
    });
}

void AppModel::startPairing(const QString& serverURL, bool allowInsecure, const std::string& llmKey,
                            ConnectCompletion completion) {
    requireMainThread("AppModel::startPairing");
    QPointer<AppModel> self(this);
    pairFlow_->start(serverURL, allowInsecure,
                     [self, serverURL, allowInsecure, llmKey, completion](const std::string& token, const QString&) {
                         if (!self) return;
                         // The approved username is the server's to report again in the dry run.
                         self->connect(ConnectDraft{serverURL, token, llmKey, allowInsecure},
                                       [self, completion](const ConnectResult& result) {
                                           if (!self) return;
                                           PairFlow& flow = *self->pairFlow_;
                                           if (flow.state().kind() == PairingState::Kind::connecting) {
                                               flow.setState(result.reason.kind() == ExitReason::Kind::clean
                                                                 ? PairingState::idle()
                                                                 : PairingState::failed(result.text.title +
                                                                                        QStringLiteral(" — ") +
                                                                                        result.text.detail));
                                           }
                                           if (completion) completion(result);
                                       });
                     });
}

void AppModel::forgetToken() {
    requireMainThread("AppModel::forgetToken");
    supervisor_->stop(stopTimeout);
    removeIgnoringFailure(*secrets_, SecretAccount::driverToken);
    refreshSecrets();
    publish(setupExpanded_, true);
    log_->write("» token forgotten");
}

void AppModel::removeKey() {
    requireMainThread("AppModel::removeKey");
    removeIgnoringFailure(*secrets_, SecretAccount::llmKey);
    refreshSecrets();
    log_->write("» DeepSeek key removed");
    // The engine reads the key only at start-up, so a run keeps it until it restarts.
    if (supervisor_->hasRun() || supervisor_->state().kind() == DriverSupervisor::State::Kind::backoff) {
        supervisor_->restart();
    }
}

void AppModel::importLegacy(bool remove, ImportCompletion completion) {
    requireMainThread("AppModel::importLegacy");
    const auto done = [&completion](const std::optional<ConnectResult>& result) {
        if (completion) completion(result);
    };
    if (!legacy_ || legacyBusy_) return done(std::nullopt);

    if (hasToken_ && legacy_->tokenLast4 && !legacyReplaceArmed_) {
        publish(legacyReplaceArmed_, true);
        publish(migrationMessage_, std::optional<QString>(
                                       QStringLiteral("A token ") + tokenLast4_.value_or(QString()) +
                                       QStringLiteral(" is already stored — press Import again to replace it with the env file's ") +
                                       *legacy_->tokenLast4 + QStringLiteral(".")));
        AppLog::notice(AppLog::migration(), QStringLiteral("[AppModel] import needs confirmation — a token is already stored"));
        return done(std::nullopt);
    }

    publish(legacyReplaceArmed_, false);
    const LegacySecrets found = migration_->readSecrets();
    const QString server = found.server.value_or(settings_->serverURL());
    const auto checked = ConnectFlow::validateServerURL(server, settings_->allowInsecure());
    if (const auto* refusal = std::get_if<Refusal>(&checked)) {
        publish(migrationMessage_, std::optional<QString>(QStringLiteral("Import refused: ") + refusal->message));
        AppLog::notice(AppLog::migration(), QStringLiteral("[AppModel] import refused: ") + refusal->message);
        return done(std::nullopt);
    }

    publish(legacyBusy_, true);
    publish(migrationMessage_,
            std::optional<QString>(QStringLiteral("Checking the env file's token against ") + server + QStringLiteral("…")));
    QPointer<AppModel> self(this);
    connectFlow_->connect(
        ConnectDraft{server, found.token.value_or(std::string()), found.llmKey.value_or(std::string()),
                     settings_->allowInsecure()},
        [self, remove, found, completion = std::move(completion)](const ConnectResult& result) {
            if (!self) return;
            self->finishImport(remove, found, result, completion);
        });
}

void AppModel::finishImport(bool remove, const LegacySecrets& found, const ConnectResult& result,
                            const ImportCompletion& completion) {
    publish(legacyBusy_, false);
    refreshSecrets();
    if (result.reason.kind() != ExitReason::Kind::clean) {
        publish(migrationMessage_, std::optional<QString>(QStringLiteral("Import failed — nothing written: ") +
                                                          result.text.title + QStringLiteral(". ") + result.text.detail));
        AppLog::notice(AppLog::migration(),
                       QStringLiteral("[AppModel] import dry run failed: exit %1").arg(result.reason.code()));
    } else {
        QStringList parts{QStringLiteral("server")};
        if (found.token) parts << QStringLiteral("token");
        if (found.llmKey) parts << QStringLiteral("key");
        if (found.keepAwakeMode) settings_->setKeepAwakeMode(*found.keepAwakeMode);
        if (remove) {
            try {
                migration_->removeAgent();
                parts << QStringLiteral("agent removed");
            } catch (const std::exception& e) {
                parts << QStringLiteral("agent NOT removed: ") + QString::fromUtf8(e.what());
            }
        }
        const QString joined = parts.join(QStringLiteral(", "));
        publish(migrationMessage_, std::optional<QString>(QStringLiteral("Imported: ") + joined + QStringLiteral(".")));
        log_->write("» legacy driver imported (" + joined.toStdString() + ")");
        publish(legacy_, migration_->detect());
        adoptConnection();
    }
    if (completion) completion(result);
}

void AppModel::removeLegacyOnly() {
    requireMainThread("AppModel::removeLegacyOnly");
    try {
        migration_->removeAgent();
        publish(migrationMessage_, std::optional<QString>(QStringLiteral("Terminal driver removed; ") +
                                                          QString::fromStdString(migration_->envFilePath().string()) +
                                                          QStringLiteral(" kept.")));
    } catch (const std::exception& e) {
        publish(migrationMessage_, std::optional<QString>(QStringLiteral("Remove failed: ") + QString::fromUtf8(e.what())));
    }
    publish(legacy_, migration_->detect());
}

void AppModel::deleteLegacyEnvFile() {
    requireMainThread("AppModel::deleteLegacyEnvFile");
    try {
        migration_->deleteEnvFile();
        publish(migrationMessage_, std::optional<QString>(QStringLiteral("Env file deleted.")));
    } catch (const std::exception& e) {
        publish(migrationMessage_, std::optional<QString>(QStringLiteral("Delete failed: ") + QString::fromUtf8(e.what())));
    }
    publish(legacy_, migration_->detect());
}

void AppModel::dismissLegacy() {
    requireMainThread("AppModel::dismissLegacy");
    publish(legacy_, std::optional<LegacyInstall>());
    publish(legacyReplaceArmed_, false);
}

void AppModel::importLegacyHeadless() {
    requireMainThread("AppModel::importLegacyHeadless");
    publish(legacy_, migration_->detect());
    if (!legacy_) {
        AppLog::notice(AppLog::migration(), QStringLiteral("[AppModel] -QBRImportLegacy: no Terminal driver found"));
        return;
    }
    if (hasToken_) {
        AppLog::notice(AppLog::migration(),
                       QStringLiteral("[AppModel] -QBRImportLegacy: a token is already stored — use the banner"));
        return;
    }
    AppLog::info(AppLog::migration(), QStringLiteral("[AppModel] -QBRImportLegacy: importing (token %1, key %2)")
                                          .arg(flagText(legacy_->tokenLast4.has_value()),
                                               flagText(legacy_->keyLast4.has_value())));
    log_->write("» headless import of the Terminal driver requested (-QBRImportLegacy)");
    QPointer<AppModel> self(this);
    importLegacy(true, [self](const std::optional<ConnectResult>& result) {
        if (!self) return;
        const QString outcome = statusTitleOutcome(result);
        AppLog::info(AppLog::migration(), QStringLiteral("[AppModel] -QBRImportLegacy: ") + outcome);
        self->log_->write("» headless import: " + outcome.toStdString());
    });
}

QUrl AppModel::egoDownloadPage(const QString& setting) {
    QUrl page(setting.trimmed());
    if (page.path().isEmpty() || page.path() == QLatin1String("/")) {
        page.setPath(QStringLiteral("/download"));
        page.setQuery(QStringLiteral("auto=1"));
    }
    return page;
}

QUrl AppModel::egoInstallURL() const {
    const std::optional<QString> link = manifest_ ? toQString(manifest_->egoInstallURL) : std::nullopt;
    if (auto allowed = SafeLink::allowed(link, settings_->serverURL())) return *allowed;
    return egoDownloadPage(QStringLiteral(QBR_EGO_INSTALL_URL));
}

std::optional<QUrl> AppModel::downloadURL() const {
    const std::optional<QString> link = manifest_ ? toQString(manifest_->dmgURL) : std::nullopt;
    if (auto allowed = SafeLink::allowed(link, settings_->serverURL())) return allowed;
    if (link) {
        AppLog::notice(AppLog::update(), QStringLiteral("[AppModel] dmg_url refused (not https / same-origin): ") + *link);
    }
    const auto manifestURL = UpdateChecker::manifestURL(settings_->serverURL());
    if (!manifestURL) return std::nullopt;
    return manifestURL->resolved(QUrl(QStringLiteral(".")));
}

void AppModel::openLog() {
    requireMainThread("AppModel::openLog");
    log_->write("» log opened from the popover");
    openURL_(log_->fileURL());
}

}  // namespace qbr
