#pragma once

#include "app_manifest.h"
#include "connect_draft.h"
#include "connect_result.h"
#include "connection.h"
#include "keychain_error.h"
#include "keyring_queue.h"
#include "secret_account.h"
#include "legacy_import_flow.h"
#include "legacy_install.h"
#include "pairing_state.h"
#include "status_text.h"
#include "worker_threads.h"

#include "runtime/contract.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qbr {

class Clock;
class ConnectCheck;
class ConnectFlow;
class DriverFactory;
class DriverSupervisor;
class FileLog;
class KeyringMonitor;
class KeepAwakeController;
class LegacyDriverMigration;
class LoginItemManaging;
class NetworkMonitor;
class PairFlow;
class PairingService;
class PauseController;
class PowerSourceMonitor;
class PowerAssertion;
class RecentJobs;
class SecretStore;
class SettingsStore;
class UpdateChecker;
class UrlOpener;
class WakeMonitor;

// The application's single state object. It owns every long-lived part (settings, secrets,
// supervisor, keep-awake controller, update checker, Terminal-driver migration, login item, connect,
// pair and import flows, file log), derives each driver run's configuration from the settings and the
// keyring, decides when the driver starts and restarts, and publishes the few facts that the tray
// icon and the popover show.
//
// One notification, changed(), fires after any published property of the model changes and
// whenever the supervisor or the settings change, so one connection is enough for a view; views
// read the model, supervisor() and settings() and call the operations below.
//
// Secrets are read only when refreshSecrets() runs (at launch, when the popover opens, when the
// keyring changes and after every change made here), so hasToken/tokenLast4/hasKey/keyLast4 show
// what was last read; a keyring that cannot be read counts as holding nothing, except a locked one,
// which is published as locked and leaves the last values standing. Every call to the secret store
// runs off the main thread, reads and writes in the order asked (KeyringQueue), so a keyring that
// does not answer holds nothing but the keyring's own results: until the first read is in, the
// model is reading (keyringReading()), neither set up nor not. The secret store never asks the
// user anything while reading or writing; only unlockKeyring() does, on a thread of its own.
// makeConfig() takes the secrets of the last read. A keyring that cannot be read or written is
// logged in the keychain category.
//
// The real services are put together by liveAppModel() (platform/live_app_model.h); tests build
// the model on fakes (testkit/app/).
//
// Main thread only. Subscriptions use the model as their Qt context and completions hold it through
// a QPointer, so nothing reaches a model that is gone.
class AppModel : public QObject {
    Q_OBJECT
public:
    using EgoPath = std::function<std::optional<std::string>()>;
    using ConnectCompletion = std::function<void(const ConnectResult&)>;
    // No result means the import did not run (nothing found, busy, waiting for confirmation, refused).
    using ImportCompletion = LegacyImportFlow::Completion;

    // The services the model is built from. Every shared object may be shared with a test that
    // looks at it or drives it. All are required unless marked otherwise.
    struct Services {
        std::shared_ptr<SettingsStore> settings;
        std::shared_ptr<SecretStore> secrets;
        // Makes the engine of every run and of every connection check.
        std::shared_ptr<DriverFactory> factory;
        std::shared_ptr<FileLog> log;
        std::shared_ptr<LoginItemManaging> loginItems;
        std::shared_ptr<LegacyDriverMigration> migration;
        std::shared_ptr<UpdateChecker> updateChecker;
        std::shared_ptr<Clock> clock;
        std::shared_ptr<PowerAssertion> powerAssertion;
        // Finds the browser executor; optional (empty: EgoLocator::find).
        EgoPath egoPath;
        std::shared_ptr<PairingService> pairingService;
        // Opens a link in the user's browser, or the log file in its default application.
        std::shared_ptr<UrlOpener> urlOpener;
        // The name announced when pairing.
        std::function<QString()> hostName;
        // The machine waking from sleep and the network coming back cut a backoff short. Started
        // by didLaunch(); the model only listens to their signals.
        std::shared_ptr<WakeMonitor> wakeMonitor;
        std::shared_ptr<NetworkMonitor> networkMonitor;
        // The keyring changing (unlocked elsewhere, say) makes the model read the secrets again.
        // Optional; started by didLaunch().
        std::shared_ptr<KeyringMonitor> keyringMonitor;
        // On battery or on mains, for the pauseOnBattery setting. Optional; started by didLaunch().
        std::shared_ptr<PowerSourceMonitor> powerSource;
        // Where finished jobs are listed; optional (empty: a list in memory only).
        std::shared_ptr<RecentJobs> recentJobs;
    };

    // Builds the supervisor (60 s immediate-restart threshold, 30 s backoff), the keep-awake
    // controller (10 s release delay, the stored mode), the connect flow and the pair flow, then
    // wires the subscriptions. Starts nothing: didLaunch() does.
    explicit AppModel(Services services, QObject* parent = nullptr);
    ~AppModel() override;
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    // --- Owned parts (for views and the app delegate) ---
    SettingsStore& settings() const { return *settings_; }
    SecretStore& secrets() const { return *secrets_; }
    DriverSupervisor& supervisor() const { return *supervisor_; }
    KeepAwakeController& keepAwake() const { return *keepAwake_; }
    // The user's pause and the battery's; the model holds the driver while it says paused.
    PauseController& pause() const { return *pause_; }
    UpdateChecker& updateChecker() const { return *updateChecker_; }
    LegacyDriverMigration& migration() const { return *migration_; }
    LoginItemManaging& loginItems() const { return *loginItems_; }
    ConnectFlow& connectFlow() const { return *connectFlow_; }
    PairFlow& pairFlow() const { return *pairFlow_; }
    FileLog& log() const { return *log_; }
    RecentJobs& recentJobs() const { return *recentJobs_; }

    // --- Published properties ---
    bool hasToken() const { return hasToken_; }
    // The masked token ("····" and its last four characters).
    const std::optional<QString>& tokenLast4() const { return tokenLast4_; }
    bool hasKey() const { return hasKey_; }
    const std::optional<QString>& keyLast4() const { return keyLast4_; }
    // Path of the ego-browser executable, when found.
    const std::optional<QString>& egoPath() const { return egoPath_; }
    // The last manifest fetched from the server.
    const std::optional<AppManifest>& manifest() const { return manifest_; }
    // A newer app exists: the last manifest names a version newer than this one, or a run ended
    // out of date (that verdict stays for the life of the process; the manifest's goes with a
    // manifest that no longer offers a newer version, a rolled-back one say).
    bool updateAvailable() const { return updateAvailable_; }
    // The version to offer: the last manifest's, only when newer than this one; none otherwise
    // (an out-of-date verdict alone then names none).
    std::optional<std::string> offeredVersion() const;
    // The Terminal driver found on this machine.
    const std::optional<LegacyInstall>& legacy() const { return importFlow_->legacy(); }
    // The popover's setup section is open (initially true); the view may toggle it.
    bool setupExpanded() const { return setupExpanded_; }
    void setSetupExpanded(bool value);
    // The last result line of a Terminal-driver action.
    const std::optional<QString>& migrationMessage() const { return importFlow_->message(); }
    // The next import may replace the stored token.
    bool legacyReplaceArmed() const { return importFlow_->replaceArmed(); }
    // An import is running.
    bool legacyBusy() const { return importFlow_->busy(); }
    // After "Remove only", the env file left holding secrets, until deleted or kept.
    const std::optional<EnvFileOffer>& legacyEnvFileOffer() const { return importFlow_->envFileOffer(); }
    // The pair flow's state, mirrored.
    const PairingState& pairing() const { return pairing_; }
    // The keyring holding the secrets is locked, as last read: the secrets may be stored, they
    // cannot be read. What was read before stays published.
    bool keyringLocked() const { return keyringLocked_; }
    // The desktop's unlock prompt, asked for by unlockKeyring(), is open.
    bool keyringUnlocking() const { return keyringUnlocking_; }
    // The launch's first read of the secrets has not come back yet: nothing is known of them.
    bool keyringReading() const { return keyringReading_; }
    // Keyring work is asked for whose result has not come back yet.
    bool keyringBusy() const { return keyring_->busy(); }

    // --- Derived ---
    // A token is stored (as last read) and the server URL is set.
    bool isConfigured() const;
    // Offline while the keyring is locked or being read for the first time; otherwise as the
    // supervisor goes.
    Connection connection() const;

    // --- Operations ---
    // At start, once: reads the executor, starts the wake, network and keyring monitors and asks
    // for the secrets. Once they are in, it opens the setup section when not set up, and when
    // configured fetches the manifest and (with auto-start on) starts the driver; with the keyring
    // locked, that last part waits until a read finds it unlocked. `launched` (optional) then
    // receives whether the popover should open now: not set up, or the keyring is locked.
    void didLaunch(std::function<void(bool showPopover)> launched = {});
    // Shows the desktop's prompt to unlock the keyring, on a thread of its own since it waits for
    // the user; the secrets are read again when it ends, however it ends.
    void unlockKeyring();
    // Each time the popover opens: reads the secrets, the executor and the Terminal driver afresh,
    // and fetches the manifest when a server is set.
    void popoverOpened();
    // Starts the driver with makeConfig() as its configuration source.
    void startDriver();
    // Restarts a run in progress or a backoff; otherwise starts the driver.
    void restartDriver();
    // Reads the secrets again, after every keyring write asked for before; `then` (optional) runs
    // once that read is published. Reads asked for while one is out are joined into one more.
    void refreshSecrets(std::function<void()> then = {});
    // Fetches the manifest when a server is set; a newer version sets updateAvailable.
    void refreshManifest();
    // The configuration of the next run: the token as last read and the server (none when either
    // is missing or empty), the allow-insecure setting, the key as last read, the executor command and its extra
    // folders, the client header; every other field at the engine's default.
    std::optional<DriverConfig> makeConfig() const;

    // Checks and saves a connection entered by hand; after a clean check, closes the setup section
    // and restarts the driver. `completion` (optional) receives the result. Abandoning the returned
    // check before its verdict saves and starts nothing.
    std::shared_ptr<ConnectCheck> connect(const ConnectDraft& draft, ConnectCompletion completion = {});
    // Pairs with the website, unless the keyring could not take the token or the executor is
    // missing (then the pair flow fails, saying so, once the keyring has answered, and the
    // completion gets that refusal, and no browser opens); once approved, checks and saves the token like connect() (with the
    // typed key) and ends the pair flow's connecting state. `completion`, when given, receives the
    // check's result. The check lasts only as long as the pair flow stays connecting: a cancel (or
    // a new attempt) abandons it, so a verdict that arrives afterwards saves and starts nothing and
    // reaches no completion.
    void startPairing(const QString& serverURL, bool allowInsecure, const std::string& llmKey,
                      ConnectCompletion completion = {});
    // Stops the driver and deletes the token; the setup section opens.
    void forgetToken();
    // Deletes the LLM key; a run in progress (or a backoff) restarts without it.
    void removeKey();

    // The Terminal driver's import, removal and dismissal (the banner's "Keep": hidden until the
    // popover opens again), and the start-up import without a user (the -QBRImportLegacy
    // argument); see LegacyImportFlow. An import waits for nothing: before the keyring's first
    // answer it does not run, since whether a token is stored decides whether it asks first.
    void importLegacy(bool remove, ImportCompletion completion = {});
    void removeLegacyOnly() { importFlow_->removeOnly(); }
    void deleteLegacyEnvFile() { importFlow_->deleteEnvFile(); }
    void keepLegacyEnvFile() { importFlow_->keepEnvFile(); }
    void dismissLegacy() { importFlow_->dismiss(); }
    void importLegacyHeadless() { importFlow_->importHeadless(); }

    // Where to install ego lite: the manifest's link when SafeLink allows it, else the built-in
    // download page.
    QUrl egoInstallURL() const;
    // Where to download the new app: the manifest's dmg link when SafeLink allows it, else the
    // server's driver page (the manifest's folder); none when no manifest URL can be formed.
    std::optional<QUrl> downloadURL() const;
    // Opens the log file in its default application.
    void openLog();
    // Opens a link (egoInstallURL(), downloadURL()) with the model's opener, the one pairing uses.
    void open(const QUrl& url) const;

    // The built-in ego lite download page for a build setting: the setting itself when it names a
    // path, else the site's "/download?auto=1". The application's setting is QBR_EGO_INSTALL_URL.
    static QUrl egoDownloadPage(const QString& setting);

signals:
    // After any change of the model's published properties, and on every change notification of
    // the supervisor or the settings.
    void changed();

private:
    void wire();
    void startWakeKicks();
    // The configured part of the launch: the manifest and, with auto-start on, the driver.
    void startConfigured();
    // Why pairing cannot succeed now (no usable keyring, as `keyring` found, no executor), before
    // the browser opens.
    std::optional<StatusText> pairingRefusal(const std::optional<KeychainError>& keyring) const;
    void beginPairing(const QString& serverURL, bool allowInsecure, const std::string& llmKey,
                      const ConnectCompletion& completion, const std::optional<KeychainError>& keyring);
    // A secret as a read found it: none when missing, empty or unreadable; `locked` when the
    // keyring that holds it is locked, which says nothing of whether it is stored.
    // `unanswered` when the service did not answer in time: as little is known as before the read.
    struct SecretRead {
        std::optional<std::string> secret;
        bool locked = false;
        bool unanswered = false;
    };
    struct SecretsRead {
        SecretRead token;
        SecretRead key;
    };
    void startRead();
    void secretsRead(const SecretsRead& read);
    void finishLaunch();
    void removeSecret(SecretAccount account);
    void networkPathUpdated(bool satisfied);
    // Holds the driver while paused; when the pause ends, starts it again as a restart would.
    void pausedChanged(bool paused);
    // Runs after a clean connection check or import: closes setup, forgets an old out-of-date
    // verdict, fetches the manifest and restarts the driver.
    void adoptConnection();
    LegacyImportFlow::Hooks importHooks();
    template <typename T>
    void publish(T& field, T value);

    // Fixed after construction.
    const std::shared_ptr<SettingsStore> settings_;
    const std::shared_ptr<SecretStore> secrets_;
    const std::shared_ptr<FileLog> log_;
    const std::shared_ptr<LoginItemManaging> loginItems_;
    const std::shared_ptr<LegacyDriverMigration> migration_;
    const std::shared_ptr<UpdateChecker> updateChecker_;
    const std::shared_ptr<Clock> clock_;
    const EgoPath findEgo_;
    const std::shared_ptr<UrlOpener> urlOpener_;
    const std::shared_ptr<WakeMonitor> wakeMonitor_;
    const std::shared_ptr<NetworkMonitor> networkMonitor_;
    const std::shared_ptr<KeyringMonitor> keyringMonitor_;
    // Every call to the secret store goes through it; shared with the connect flow.
    const std::shared_ptr<KeyringQueue> keyring_;
    const std::shared_ptr<PowerSourceMonitor> powerSource_;
    const std::shared_ptr<RecentJobs> recentJobs_;
    const std::unique_ptr<DriverSupervisor> supervisor_;
    const std::unique_ptr<KeepAwakeController> keepAwake_;
    const std::unique_ptr<PauseController> pause_;
    const std::unique_ptr<ConnectFlow> connectFlow_;
    const std::unique_ptr<PairFlow> pairFlow_;
    const std::unique_ptr<LegacyImportFlow> importFlow_;  // uses connectFlow_, so it goes first

    // Published.
    bool hasToken_ = false;
    std::optional<QString> tokenLast4_;
    bool hasKey_ = false;
    std::optional<QString> keyLast4_;
    std::optional<QString> egoPath_;
    std::optional<AppManifest> manifest_;
    bool updateAvailable_ = false;
    bool outOfDate_ = false;      // a run ended out of date
    bool manifestNewer_ = false;  // the last manifest offers a newer version
    bool setupExpanded_ = true;
    PairingState pairing_ = PairingState::idle();
    bool keyringLocked_ = false;
    bool keyringUnlocking_ = false;
    bool keyringReading_ = false;
    // The secrets as last read, for makeConfig(); none when missing.
    std::optional<std::string> token_;
    std::optional<std::string> key_;

    // The connection check of an approved pairing, while the pair flow is connecting.
    std::shared_ptr<ConnectCheck> pairingCheck_;

    bool wakeKicksStarted_ = false;
    bool launchWaitsForKeyring_ = false;  // didLaunch() found the keyring locked
    bool launchPending_ = false;          // didLaunch() waits for its first read
    std::function<void(bool)> launched_;  // didLaunch()'s, until then
    bool pairingChecking_ = false;        // startPairing() waits for the keyring's answer
    // Reads: one out at a time; asked for meanwhile, one more after it.
    bool readInFlight_ = false;
    bool readAgain_ = false;
    std::vector<std::function<void()>> afterThisRead_;
    std::vector<std::function<void()>> afterNextRead_;
    // Completions of the unlock thread check it and do nothing once the model is gone.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
    WorkerThreads keyringWork_;  // the unlock prompt's thread
    std::optional<bool> lastPathSatisfied_;  // none until the first network update
    bool lastLaunchAtLogin_ = false;         // the last value handed to the login item
};

}  // namespace qbr
