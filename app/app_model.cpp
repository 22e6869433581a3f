#include "app_model.h"

#include "app_info.h"
#include "app_log.h"
#include "connect_flow.h"
#include "driver_supervisor.h"
#include "ego_locator.h"
#include "file_log.h"
#include "keep_awake_controller.h"
#include "keychain_error.h"
#include "keyring_advice.h"
#include "legacy_driver_migration.h"
#include "legacy_import_flow.h"
#include "login_item_managing.h"
#include "main_thread.h"
#include "pair_flow.h"
#include "pause_controller.h"
#include "recent_jobs.h"
#include "power_assertion.h"
#include "safe_link.h"
#include "secret_store.h"
#include "semver.h"
#include "settings_store.h"
#include "server_text.h"
#include "system_events.h"
#include "update_checker.h"
#include "url_opener.h"

#include <QPointer>

#include <utility>

namespace qbr {

namespace {

constexpr double restartImmediateAfter = 60;
constexpr double backoffDelay = 30;
constexpr double keepAwakeReleaseDebounce = 10;
constexpr double stopTimeout = 75;

QString accountName(SecretAccount account) {
    const std::string_view name = rawValue(account);
    return QString::fromUtf8(name.data(), qsizetype(name.size()));
}

// A secret as the model sees it: a keyring that cannot be read holds nothing, unless it is locked.
// What the failure was goes to the keychain category, since the model shows the secret as simply
// missing. On the keyring's thread.
template <typename Read>
Read readSecret(SecretStore& secrets, SecretAccount account) {
    try {
        auto secret = secrets.read(account);
        if (!secret || secret->empty()) return {};
        return {std::move(secret)};
    } catch (const KeychainError& e) {
        if (e.cause() == KeychainError::Cause::locked) return {std::nullopt, true, false};
        if (e.cause() == KeychainError::Cause::noAnswer) {
            AppLog::notice(AppLog::keychain(), QStringLiteral("[AppModel] read %1: the keyring did not answer: %2")
                                                   .arg(accountName(account), QString::fromUtf8(e.what())));
            return {std::nullopt, false, true};
        }
        AppLog::notice(AppLog::keychain(), QStringLiteral("[AppModel] read %1 failed, treated as missing: %2")
                                               .arg(accountName(account), QString::fromUtf8(e.what())));
        return {};
    } catch (const std::exception& e) {
        AppLog::notice(AppLog::keychain(), QStringLiteral("[AppModel] read %1 failed, treated as missing: %2")
                                               .arg(accountName(account), QString::fromUtf8(e.what())));
        return {};
    }
}

void removeIgnoringFailure(SecretStore& secrets, SecretAccount account) {
    try {
        secrets.remove(account);
    } catch (const std::exception& e) {
        // The masks are read again right after, so the popover shows what is really stored.
        AppLog::notice(AppLog::keychain(), QStringLiteral("[AppModel] remove %1 failed: %2")
                                               .arg(accountName(account), QString::fromUtf8(e.what())));
    }
}

std::optional<QString> toQString(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return QString::fromStdString(*text);
}

std::optional<QString> masked(const std::optional<std::string>& secret) {
    if (!secret) return std::nullopt;
    return QString::fromStdString(SecretStore::mask(*secret));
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
      urlOpener_(std::move(services.urlOpener)),
      wakeMonitor_(std::move(services.wakeMonitor)),
      networkMonitor_(std::move(services.networkMonitor)),
      keyringMonitor_(std::move(services.keyringMonitor)),
      keyring_(std::make_shared<KeyringQueue>(secrets_)),
      powerSource_(std::move(services.powerSource)),
      recentJobs_(services.recentJobs ? std::move(services.recentJobs) : std::make_shared<RecentJobs>()),
      supervisor_(std::make_unique<DriverSupervisor>(services.factory, log_, clock_, restartImmediateAfter, backoffDelay)),
      keepAwake_(std::make_unique<KeepAwakeController>(settings_->keepAwakeMode(), std::move(services.powerAssertion),
                                                       clock_, keepAwakeReleaseDebounce)),
      pause_(std::make_unique<PauseController>(settings_, clock_)),
      connectFlow_(std::make_unique<ConnectFlow>(keyring_, settings_, log_, findEgo_, services.factory)),
      pairFlow_(std::make_unique<PairFlow>(
          std::move(services.pairingService), [opener = urlOpener_](const QUrl& url) { opener->open(url); },
          std::move(services.hostName), log_, clock_)),
      importFlow_(std::make_unique<LegacyImportFlow>(migration_, settings_, log_, *connectFlow_, importHooks())) {
    requireMainThread("AppModel::AppModel");
    wire();
}

AppModel::~AppModel() {
    // An unlock prompt still open is dismissed, and its thread joined, before the store goes; the
    // keyring queue, shared with the connect flow, goes with it and never waits on the keyring.
    alive_.reset();
    keyringWork_.stopAndJoin();
    // The parts go before the QObject base, which would cut these connections only afterwards:
    // nothing they emit while being destroyed may reach a half-destroyed model.
    pairFlow_->setOnChange({});
    supervisor_->setOnExit({});
    QObject::disconnect(supervisor_.get(), nullptr, this, nullptr);
    QObject::disconnect(settings_.get(), nullptr, this, nullptr);
    QObject::disconnect(recentJobs_.get(), nullptr, this, nullptr);
    if (wakeMonitor_) QObject::disconnect(wakeMonitor_.get(), nullptr, this, nullptr);
    if (networkMonitor_) QObject::disconnect(networkMonitor_.get(), nullptr, this, nullptr);
    if (keyringMonitor_) QObject::disconnect(keyringMonitor_.get(), nullptr, this, nullptr);
    if (powerSource_) QObject::disconnect(powerSource_.get(), nullptr, this, nullptr);
}

LegacyImportFlow::Hooks AppModel::importHooks() {
    LegacyImportFlow::Hooks hooks;
    hooks.storedToken = [this] { return tokenLast4_; };
    hooks.checked = [this] { refreshSecrets(); };
    // The run that follows takes the imported secrets, so it waits for them to be read.
    hooks.imported = [this] {
        refreshSecrets([self = QPointer<AppModel>(this)] {
            if (self) self->adoptConnection();
        });
    };
    hooks.changed = [this] { emit changed(); };
    return hooks;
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
    // The keep-awake controller follows the supervisor: running or starting, and whether a lane is
    // busy. A paused driver counts as running only while a job is still finishing.
    const auto feedKeepAwake = [this] {
        const auto kind = supervisor_->state().kind();
        const bool busy = !supervisor_->busyLanes().isEmpty();
        const bool running = kind == DriverSupervisor::State::Kind::running ||
                             kind == DriverSupervisor::State::Kind::starting;
        keepAwake_->update(supervisor_->held() ? running && busy : running, busy);
    };
    QObject::connect(supervisor_.get(), &DriverSupervisor::stateChanged, this, feedKeepAwake);
    QObject::connect(supervisor_.get(), &DriverSupervisor::busyLanesChanged, this, feedKeepAwake);
    QObject::connect(supervisor_.get(), &DriverSupervisor::heldChanged, this, feedKeepAwake);

    // A pause read from the settings holds the driver before anything can start it.
    if (pause_->paused()) supervisor_->hold();
    QObject::connect(pause_.get(), &PauseController::pausedChanged, this, &AppModel::pausedChanged);
    QObject::connect(pause_.get(), &PauseController::changed, this, &AppModel::changed);
    QObject::connect(keepAwake_.get(), &KeepAwakeController::refusedChanged, this, &AppModel::changed);

    // Every job the engine reports is listed with the model's clock, and the views redraw.
    QObject::connect(supervisor_.get(), &DriverSupervisor::jobStartReported, this,
                     [this](std::int64_t id, const QString& lane, const QString& kind) {
                         recentJobs_->jobStarted(id, lane, kind, clock_->now());
                     });
    QObject::connect(supervisor_.get(), &DriverSupervisor::jobEndReported, this,
                     [this](std::int64_t id, const QString& lane, std::int32_t exitCode, const std::optional<QString>& error) {
                         recentJobs_->jobFinished(id, lane, exitCode, error, clock_->now());
                     });
    QObject::connect(recentJobs_.get(), &RecentJobs::changed, this, &AppModel::changed);

    // An out-of-date verdict raises the model's flag, which nothing here lowers again.
    QObject::connect(supervisor_.get(), &DriverSupervisor::updateAvailableChanged, this, [this] {
        if (!supervisor_->updateAvailable()) return;
        outOfDate_ = true;
        publish(updateAvailable_, true);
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
    // A login item the desktop lost (or one never approved) is registered again at every start;
    // one the user switched off in the desktop's own autostart settings stays off, and the
    // setting follows it.
    if (settings_->launchAtLogin() && !loginItems_->isEnabled()) {
        if (loginItems_->isSwitchedOff()) {
            AppLog::notice(AppLog::loginItem(),
                           QStringLiteral("[LoginItem] switched off in the desktop's autostart settings — left off"));
            lastLaunchAtLogin_ = false;  // no unregistering: the desktop's entry stays as the user left it
            settings_->setLaunchAtLogin(false);
        } else {
            loginItems_->setEnabled(true);
        }
    }

    pairFlow_->setOnChange([self](const PairingState& state) {
        if (!self) return;
        // Leaving the connecting state other than through the check's own verdict (a cancel, a new
        // attempt) abandons the check, so a late success saves and starts nothing.
        if (self->pairingCheck_ && state.kind() != PairingState::Kind::connecting) {
            self->pairingCheck_->abandon();
            self->pairingCheck_.reset();
        }
        self->pairing_ = state;
        emit self->changed();
    });

    QObject::connect(supervisor_.get(), &DriverSupervisor::changed, this, &AppModel::changed);
    QObject::connect(settings_.get(), &SettingsStore::changed, this, &AppModel::changed);
}

bool AppModel::isConfigured() const { return hasToken_ && !settings_->serverURL().isEmpty(); }

Connection AppModel::connection() const {
    // The token may well be stored: a locked keyring, or one not read yet, is never "not set up".
    if ((keyringLocked_ || keyringReading_) && supervisor_->state().kind() != DriverSupervisor::State::Kind::running) {
        return Connection::offline;
    }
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

void AppModel::refreshSecrets(std::function<void()> then) {
    requireMainThread("AppModel::refreshSecrets");
    // A read already out may have been taken before a write asked for since: the continuation
    // waits for the read after it.
    if (then) (readInFlight_ ? afterNextRead_ : afterThisRead_).push_back(std::move(then));
    if (readInFlight_) {
        readAgain_ = true;
        return;
    }
    startRead();
}

void AppModel::startRead() {
    readInFlight_ = true;
    keyring_->run(
        [](SecretStore& store) {
            return SecretsRead{readSecret<SecretRead>(store, SecretAccount::driverToken),
                               readSecret<SecretRead>(store, SecretAccount::llmKey)};
        },
        [this](const SecretsRead& read) { secretsRead(read); });
}

void AppModel::secretsRead(const SecretsRead& read) {
    readInFlight_ = false;
    std::vector<std::function<void()>> waiting;
    waiting.swap(afterThisRead_);
    if (readAgain_) {
        readAgain_ = false;
        afterThisRead_.swap(afterNextRead_);
        startRead();
    }

    // A keyring that did not answer told nothing: what was known (or that nothing is yet) stands,
    // and the next read (the panel opening, the service coming back) asks again.
    if (read.token.unanswered || read.key.unanswered) {
        for (auto& next : waiting) next();
        return;
    }
    const bool locked = read.token.locked || read.key.locked;
    bool changedAny = false;
    if (keyringReading_) {
        keyringReading_ = false;
        changedAny = true;
    }
    if (locked != keyringLocked_) {
        keyringLocked_ = locked;
        changedAny = true;
        AppLog::info(AppLog::keychain(), locked ? QStringLiteral("[AppModel] the keyring is locked")
                                                : QStringLiteral("[AppModel] the keyring is unlocked"));
    }
    // A locked keyring hides the secrets; it does not remove them, so the last values stand.
    const auto take = [&changedAny](const SecretRead& one, std::optional<std::string>& value, bool& has,
                                    std::optional<QString>& last4) {
        if (one.locked) return;
        value = one.secret;
        const std::optional<QString> shown = masked(one.secret);
        if (has == shown.has_value() && last4 == shown) return;
        has = shown.has_value();
        last4 = shown;
        changedAny = true;
    };
    take(read.token, token_, hasToken_, tokenLast4_);
    take(read.key, key_, hasKey_, keyLast4_);
    if (changedAny) emit changed();
    if (launchPending_) {
        finishLaunch();
    } else if (!keyringLocked_ && launchWaitsForKeyring_) {
        launchWaitsForKeyring_ = false;
        AppLog::info(AppLog::lifecycle(), QStringLiteral("[AppModel] keyring unlocked — continuing the start"));
        publish(setupExpanded_, !isConfigured());
        startConfigured();
    }
    for (auto& next : waiting) next();
}

void AppModel::removeSecret(SecretAccount account) {
    keyring_->run([account](SecretStore& store) { removeIgnoringFailure(store, account); }, [] {});
}

void AppModel::unlockKeyring() {
    requireMainThread("AppModel::unlockKeyring");
    if (keyringUnlocking_) return;
    publish(keyringUnlocking_, true);
    const std::weak_ptr<const bool> alive = alive_;
    const std::shared_ptr<SecretStore> secrets = secrets_;
    keyringWork_.start(
        "qbr-keyring-unlock",
        [this, alive, secrets] {
            std::optional<QString> failure;
            try {
                secrets->unlock();
            } catch (const std::exception& e) {
                failure = QString::fromUtf8(e.what());
            }
            postToMainThread([this, alive, failure] {
                if (!alive.lock()) return;
                if (failure) AppLog::notice(AppLog::keychain(), QStringLiteral("[AppModel] keyring not unlocked: ") + *failure);
                publish(keyringUnlocking_, false);
                refreshSecrets();
            });
        },
        [secrets] { secrets->cancelAll(); });
}

std::optional<DriverConfig> AppModel::makeConfig() const {
    const std::optional<std::string>& token = token_;
    if (!token || token->empty()) return std::nullopt;
    const QString server = settings_->serverURL();
    if (server.isEmpty()) return std::nullopt;

    DriverConfig config(server.toStdString(), *token);
    config.execCommand = DriverConstants::defaultExecutor;
    config.extraPathDirs = EgoLocator::extraPathDirs();
    config.insecure = settings_->allowInsecure();
    config.llmKey = key_.value_or(std::string());
    // The key goes only to the provider it was stored for (empty: the default one).
    if (!settings_->llmBaseURL().isEmpty()) config.llmBase = settings_->llmBaseURL().toStdString();
    config.clientHeader = AppInfo::clientHeader().toStdString();
    return config;
}

void AppModel::importLegacy(bool remove, ImportCompletion completion) {
    requireMainThread("AppModel::importLegacy");
    if (keyringReading_) {
        AppLog::notice(AppLog::migration(), QStringLiteral("[AppModel] import not started — the keyring has not answered yet"));
        if (completion) completion(std::nullopt);
        return;
    }
    importFlow_->importLegacy(remove, std::move(completion));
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

void AppModel::didLaunch(std::function<void(bool showPopover)> launched) {
    requireMainThread("AppModel::didLaunch");
    launched_ = std::move(launched);
    launchPending_ = true;
    // Until the keyring answers, the panel says it is being read: neither "not set up" nor set up.
    publish(keyringReading_, true);
    publish(setupExpanded_, false);
    refreshSecrets();
    publish(egoPath_, toQString(findEgo_()));
    startWakeKicks();
    if (keyringMonitor_) {
        QObject::connect(keyringMonitor_.get(), &KeyringMonitor::changed, this, [this] { refreshSecrets(); });
        keyringMonitor_->start();
    }
}

void AppModel::finishLaunch() {
    launchPending_ = false;
    const auto launched = std::move(launched_);
    launched_ = nullptr;
    bool showPopover = true;
    if (keyringLocked_) {
        // The panel opens on "Keyring locked" with its Unlock action; the start goes on once a
        // read finds the keyring unlocked (its prompt, the desktop's keyring tool, a login).
        launchWaitsForKeyring_ = true;
        publish(setupExpanded_, false);
        AppLog::notice(AppLog::lifecycle(), QStringLiteral("[AppModel] the keyring is locked — the driver starts once it is unlocked"));
    } else {
        publish(setupExpanded_, !isConfigured());
        startConfigured();
        showPopover = !isConfigured();
    }
    if (launched) launched(showPopover);
}

void AppModel::startConfigured() {
    if (!isConfigured()) return;
    refreshManifest();
    if (settings_->autoStart()) {
        AppLog::info(AppLog::lifecycle(), QStringLiteral("[AppModel] configured + autoStart — starting the driver"));
        startDriver();
    }
}

void AppModel::pausedChanged(bool paused) {
    if (paused) {
        supervisor_->hold();
        return;
    }
    supervisor_->resume();
    // A driver that never started (auto-start off, or paused since launch) starts now.
    if (!supervisor_->hasRun() && isConfigured() && !keyringLocked_) startDriver();
}

void AppModel::startWakeKicks() {
    if (wakeKicksStarted_) return;
    wakeKicksStarted_ = true;
    if (wakeMonitor_) {
        QObject::connect(wakeMonitor_.get(), &WakeMonitor::woke, this, [this] {
            AppLog::info(AppLog::supervisor(), QStringLiteral("[AppModel] system woke — kick"));
            // A timed pause may have ended while the computer slept.
            pause_->recheck();
            supervisor_->kick();
        });
        wakeMonitor_->start();
    }
    if (networkMonitor_) {
        QObject::connect(networkMonitor_.get(), &NetworkMonitor::pathUpdate, this, &AppModel::networkPathUpdated);
        networkMonitor_->start();
    }
    if (powerSource_) {
        QObject::connect(powerSource_.get(), &PowerSourceMonitor::onBatteryChanged, this,
                         [this](bool onBattery) { pause_->setOnBattery(onBattery); });
        powerSource_->start();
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
    importFlow_->detect();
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
        self->manifestNewer_ = manifest->appVersion && isNewerVersion(*manifest->appVersion,
                                                                      self->updateChecker_->currentVersion().toStdString());
        self->publish(self->manifest_, std::optional<AppManifest>(*manifest));
        self->publish(self->updateAvailable_, self->outOfDate_ || self->manifestNewer_);
    });
}

std::optional<std::string> AppModel::offeredVersion() const {
    if (!manifestNewer_ || !manifest_) return std::nullopt;
    return manifest_->appVersion;
}

void AppModel::adoptConnection() {
    publish(setupExpanded_, false);
    supervisor_->setUpdateAvailable(false);
    refreshManifest();
    restartDriver();
}

std::shared_ptr<ConnectCheck> AppModel::connect(const ConnectDraft& draft, ConnectCompletion completion) {
    requireMainThread("AppModel::connect");
    QPointer<AppModel> self(this);
    return connectFlow_->connect(draft, [self, completion = std::move(completion)](const ConnectResult& result) {
        if (!self) return;
        // The saved secrets are read back before the run that uses them starts.
        self->refreshSecrets([self, completion, result] {
            if (!self) return;
            if (result.reason.kind() == ExitReason::Kind::clean) self->adoptConnection();
            if (completion) completion(result);
        });
    });
}

void AppModel::startPairing(const QString& serverURL, bool allowInsecure, const std::string& llmKey,
                            ConnectCompletion completion) {
    requireMainThread("AppModel::startPairing");
    if (pairingChecking_) return;  // a second press while the keyring is asked
    pairingChecking_ = true;
    QPointer<AppModel> self(this);
    keyring_->run(
        [](SecretStore& store) -> std::optional<KeychainError> {
            try {
                store.requireWritable();
            } catch (const KeychainError& e) {
                return e;
            } catch (const std::exception& e) {
                return KeychainError(-1, e.what());
            }
            return std::nullopt;
        },
        [self, serverURL, allowInsecure, llmKey, completion](const std::optional<KeychainError>& keyring) {
            if (!self) return;
            self->pairingChecking_ = false;
            self->beginPairing(serverURL, allowInsecure, llmKey, completion, keyring);
        });
}

void AppModel::beginPairing(const QString& serverURL, bool allowInsecure, const std::string& llmKey,
                            const ConnectCompletion& completion, const std::optional<KeychainError>& keyring) {
    // The server issues the token once the browser approves: whatever would keep it from being
    // saved, or the driver from running, is said before the browser opens, not after.
    if (auto refusal = pairingRefusal(keyring)) {
        AppLog::notice(AppLog::connect(), QStringLiteral("[AppModel] pairing not started: ") + refusal->detail);
        pairFlow_->setState(PairingState::failed(refusal->title + QStringLiteral(" — ") + refusal->detail));
        if (completion) {
            completion(ConnectResult{ExitReason::badConfig(refusal->detail.toStdString()), std::nullopt, *refusal});
        }
        return;
    }
    QPointer<AppModel> self(this);
    pairFlow_->start(serverURL, allowInsecure,
                     [self, serverURL, allowInsecure, llmKey, completion](const std::string& token, const QString&) {
                         if (!self) return;
                         // The approved username is the server's to report again in the dry run.
                         // A key typed beside the pairing is for the default provider.
                         auto check = self->connect(ConnectDraft{serverURL, token, llmKey, allowInsecure},
                                       [self, completion](const ConnectResult& result) {
                                           if (!self) return;
                                           // The verdict ends the check; the state set below must not abandon it.
                                           self->pairingCheck_.reset();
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
                         // A verdict found before the engine started has completed already.
                         if (self->pairFlow_->state().kind() == PairingState::Kind::connecting) {
                             self->pairingCheck_ = std::move(check);
                         }
                     });
}

std::optional<StatusText> AppModel::pairingRefusal(const std::optional<KeychainError>& keyring) const {
    if (keyring) {
        const auto advice = KeyringAdvice::forCause(keyring->cause(), KeyringAdvice::currentDesktop());
        return StatusText{QStringLiteral("Could not save to the keyring"),
                          advice.value_or(QString::fromUtf8(keyring->what())), StatusText::Action::none};
    }
    if (!findEgo_()) {
        return StatusText::describe(ExitReason::noExecutor(EgoLocator::notFoundMessage()), std::nullopt);
    }
    return std::nullopt;
}

void AppModel::forgetToken() {
    requireMainThread("AppModel::forgetToken");
    supervisor_->stop(stopTimeout);
    removeSecret(SecretAccount::driverToken);
    refreshSecrets();
    publish(setupExpanded_, true);
    log_->write("» token forgotten");
}

void AppModel::removeKey() {
    requireMainThread("AppModel::removeKey");
    removeSecret(SecretAccount::llmKey);
    // The provider belonged to the key; a key typed later is for the default one.
    settings_->setLLMBaseURL(QString());
    log_->write("» DeepSeek key removed");
    // The engine reads the key only at start-up, so a run keeps it until it restarts, which waits
    // for the removal to be read back.
    refreshSecrets([self = QPointer<AppModel>(this)] {
        if (!self) return;
        if (self->supervisor_->hasRun() || self->supervisor_->state().kind() == DriverSupervisor::State::Kind::backoff) {
            self->supervisor_->restart();
        }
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
        AppLog::notice(AppLog::update(), QStringLiteral("[AppModel] dmg_url refused (not https / same-origin): ") +
                                                ServerText::logged(*link));
    }
    const auto manifestURL = UpdateChecker::manifestURL(settings_->serverURL());
    if (!manifestURL) return std::nullopt;
    return manifestURL->resolved(QUrl(QStringLiteral(".")));
}

void AppModel::openLog() {
    requireMainThread("AppModel::openLog");
    log_->write("» log opened from the popover");
    urlOpener_->open(log_->fileURL());
}

void AppModel::open(const QUrl& url) const { urlOpener_->open(url); }

}  // namespace qbr
