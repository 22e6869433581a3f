#pragma once

#include "connect_result.h"
#include "legacy_install.h"
#include "legacy_secrets.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qbr {

class ConnectFlow;
class FileLog;
class LegacyDriverMigration;
class SettingsStore;

// Taking over the Terminal driver: detecting it, importing its env file through a connection
// check (nothing is written unless the check ends clean), removing its service and deleting its
// env file, with the one result line the banner shows for the last action. The app model owns
// it beside the connect and pair flows and publishes its state.
//
// The env file holds the secrets in plain text, so once an import with removal has put them in the
// keyring the file is deleted too. "Remove only" imports nothing, which leaves the file the only
// copy of the secrets: the flow then offers to delete it and keeps it unless the user agrees.
//
// With a token stored and one in the env file, the first import only arms the confirmation and
// the second replaces the token. The start-up import without a user (-QBRImportLegacy) runs only
// when a Terminal driver exists and no token is stored.
//
// Main thread only. The connection check's completion holds the flow weakly: once the flow is
// gone it does nothing.
// The env file left behind by "Remove only", offered for deletion: where it is and what it holds,
// masked. Compared field by field. A value: any thread.
struct EnvFileOffer {
    QString path;
    std::optional<QString> tokenLast4;
    std::optional<QString> keyLast4;

    bool operator==(const EnvFileOffer&) const = default;
};

class LegacyImportFlow {
public:
    // No result means the import did not run (nothing found, busy, waiting for confirmation, refused).
    using Completion = std::function<void(const std::optional<ConnectResult>&)>;

    // How the flow reaches its owner. Every hook is required.
    struct Hooks {
        // The stored token as last read, masked; none when no token is stored.
        std::function<std::optional<QString>()> storedToken;
        // After every connection check of an import, clean or not: the secrets may have changed.
        std::function<void()> checked;
        // After a clean import: the connection is the one to use now.
        std::function<void()> imported;
        // After any change of the flow's published state.
        std::function<void()> changed;
    };

    // `connectFlow` must outlive the flow.
    LegacyImportFlow(std::shared_ptr<LegacyDriverMigration> migration, std::shared_ptr<SettingsStore> settings,
                     std::shared_ptr<FileLog> log, ConnectFlow& connectFlow, Hooks hooks);
    LegacyImportFlow(const LegacyImportFlow&) = delete;
    LegacyImportFlow& operator=(const LegacyImportFlow&) = delete;

    // --- Published ---
    // The Terminal driver found on this machine.
    const std::optional<LegacyInstall>& legacy() const { return legacy_; }
    // The last result line of an action.
    const std::optional<QString>& message() const { return message_; }
    // The next import may replace the stored token.
    bool replaceArmed() const { return replaceArmed_; }
    // An import is running.
    bool busy() const { return busy_; }
    // After "Remove only": the env file that is left, until the user deletes or keeps it.
    const std::optional<EnvFileOffer>& envFileOffer() const { return envFileOffer_; }

    // --- Operations ---
    // Looks for the Terminal driver afresh.
    void detect();
    // Takes over the Terminal driver's settings through a connection check; `remove` also removes
    // the service after a clean import.
    void importLegacy(bool remove, Completion completion = {});
    // Removes the service and the program folder, keeping the env file, and offers to delete the
    // env file when it holds a secret.
    void removeOnly();
    // Deletes the env file (a failure is the result line) and ends the offer.
    void deleteEnvFile();
    // Ends the offer, keeping the env file.
    void keepEnvFile();
    // Hides the Terminal driver until the next detect() and disarms the replacement.
    void dismiss();
    // The start-up import without a user; removes the service after a clean import.
    void importHeadless();

private:
    // After a clean import that removed the service: the part of the result line for the env file.
    QString deleteImportedEnvFile();
    void finishImport(bool remove, const LegacySecrets& found, const ConnectResult& result,
                      const Completion& completion);
    template <typename T>
    void publish(T& field, T value);
    void say(const QString& message);

    // Fixed after construction.
    const std::shared_ptr<LegacyDriverMigration> migration_;
    const std::shared_ptr<SettingsStore> settings_;
    const std::shared_ptr<FileLog> log_;
    ConnectFlow& connectFlow_;
    const Hooks hooks_;
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);

    // Published.
    std::optional<LegacyInstall> legacy_;
    std::optional<EnvFileOffer> envFileOffer_;
    std::optional<QString> message_;
    bool replaceArmed_ = false;
    bool busy_ = false;
};

}  // namespace qbr
