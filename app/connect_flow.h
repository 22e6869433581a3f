#pragma once

#include "connect_check.h"
#include "connect_draft.h"
#include "connect_result.h"
#include "refusal.h"
#include "worker_threads.h"

#include "runtime/contract.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qbr {

class DriverFactory;
class DriverHandle;
class FileLog;
class KeyringQueue;
class SettingsStore;

// Decides whether connection details are good before anything is saved: it validates the server
// URL, fills missing secrets from the secret store, and runs the engine once in dry-run mode (the
// engine greets the server with the token and, when asked, tests the LLM key, then stops without
// serving). Only a clean dry run leads to saving — the secrets into the secret store, the server
// URL and the plain-http flag into the settings — so a mistyped token never replaces a good one.
//
// The stored secrets are read, and the typed ones saved, through the keyring queue, so neither holds
// the main thread. Main thread only for every entry point and every completion. Each dry run has an engine and a
// thread of its own ("qbr-driver-dryrun", which Linux shows cut to 15 characters); the engine
// reports through a ConnectCapture from its threads. Completions hold the flow weakly: once the
// flow is gone they do nothing. Destroying the flow stops the dry runs still going and waits for
// their threads, so no engine outlives the application's interest in it.
class ConnectFlow {
public:
    // Locates the browser executor; absent means not installed. The application passes EgoLocator::find.
    using EgoPath = std::function<std::optional<std::string>()>;
    using Completion = std::function<void(const ConnectResult&)>;

    // The secrets as stored, for the fields a draft leaves empty; empty when missing or unreadable.
    struct Stored {
        std::string token;
        std::string llmKey;
    };

    // `factory` makes the dry run's engine; the application passes RealDriverFactory. `keyring`
    // reaches the secret store.
    ConnectFlow(std::shared_ptr<KeyringQueue> keyring, std::shared_ptr<SettingsStore> settings,
                std::shared_ptr<FileLog> log, EgoPath egoPath, std::shared_ptr<DriverFactory> factory);
    ~ConnectFlow();
    ConnectFlow(const ConnectFlow&) = delete;
    ConnectFlow& operator=(const ConnectFlow&) = delete;

    // The URL trimmed of blanks and line breaks and of every trailing "/", or why it is refused:
    // empty, not http(s), without a host, or plain http off loopback without `allowInsecure`. Pure.
    static std::variant<QString, Refusal> validateServerURL(const QString& raw, bool allowInsecure);

    // The engine configuration for a draft, `stored` filling its empty fields; a refusal for a bad
    // URL or when there is no token at all.
    std::variant<DriverConfig, Refusal> buildConfig(const ConnectDraft& draft, bool dryRun, bool checkLLM,
                                                    const Stored& stored) const;

    // Checks the draft with a dry run of the engine and saves nothing. The stored secrets are read
    // first when the draft leaves a field empty. Failures found before the engine starts complete
    // before dryRun() returns when nothing had to be read; the engine's verdict completes later,
    // unless the returned check is abandoned first.
    std::shared_ptr<ConnectCheck> dryRun(const ConnectDraft& draft, bool checkLLM, Completion completion);

    // A dry run (testing the key only when one was typed), then, when it ended clean, saves the
    // typed secrets (empty fields are left as stored) and, once they are in the keyring, the server
    // settings; the completion follows. Abandoning the returned check before the verdict arrives
    // saves nothing.
    std::shared_ptr<ConnectCheck> connect(const ConnectDraft& draft, Completion completion);

    // How the log shows a secret: "(none)" when empty, else "····" and its last four characters.
    static std::string maskForLog(std::string_view secret);

private:
    void startDryRun(const ConnectDraft& draft, bool checkLLM, const Stored& stored,
                     const std::shared_ptr<ConnectCheck>& check,
                     const std::shared_ptr<std::weak_ptr<DriverHandle>>& engineSlot, const Completion& completion);

    // Fixed after construction.
    const std::shared_ptr<KeyringQueue> keyring_;
    const std::shared_ptr<SettingsStore> settings_;
    const std::shared_ptr<FileLog> log_;
    const EgoPath egoPath_;
    const std::shared_ptr<DriverFactory> factory_;
    // Completions check it (on the main thread) and do nothing once the flow is gone.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);

    WorkerThreads dryRuns_;  // main thread only
};

}  // namespace qbr
