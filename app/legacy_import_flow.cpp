/*
 * Runs the import or the removal of a legacy install and reports each change of state through
 * hooks_.changed(). detect() fills legacy_, without which importLegacy() does nothing; the import
 * then reads the env file, validates the server, hands the secrets to the connect flow and ends in
 * finishImport() when the answer arrives. removeOnly() imports nothing and may leave an offer to
 * delete the env file, which deleteEnvFile() or keepEnvFile() settles. importHeadless() runs the
 * same import without a user and stops if a token is already stored.
 */
#include "legacy_import_flow.h"

#include "app_log.h"
#include "connect_flow.h"
#include "file_log.h"
#include "legacy_driver_migration.h"
#include "main_thread.h"
#include "settings_store.h"

#include <QStringList>

#include <utility>

namespace qbr {

namespace {

QString flagText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// No result means that the import ended before the connect flow was asked; a result that is not
// clean gives its title.
QString outcomeText(const std::optional<ConnectResult>& result) {
    if (!result) return QStringLiteral("not run");
    if (result->reason.kind() == ExitReason::Kind::clean) return QStringLiteral("ok");
    return QStringLiteral("failed: ") + result->text.title;
}

}  // namespace

LegacyImportFlow::LegacyImportFlow(std::shared_ptr<LegacyDriverMigration> migration,
                                   std::shared_ptr<SettingsStore> settings, std::shared_ptr<FileLog> log,
                                   ConnectFlow& connectFlow, Hooks hooks)
    : migration_(std::move(migration)),
      settings_(std::move(settings)),
      log_(std::move(log)),
      connectFlow_(connectFlow),
      hooks_(std::move(hooks)) {}

// An equal value is dropped without a call to the hook. The field is set before the hook runs, so
// a listener reads the new state. T is deduced from both arguments, so callers must pass exactly
// the field's type, which is why they spell out the optionals.
template <typename T>
void LegacyImportFlow::publish(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    hooks_.changed();
}

void LegacyImportFlow::say(const QString& message) { publish(message_, std::optional<QString>(message)); }

void LegacyImportFlow::detect() { publish(legacy_, migration_->detect()); }

void LegacyImportFlow::importLegacy(bool remove, Completion completion) {
    requireMainThread("LegacyImportFlow::importLegacy");
    // The early exits report through this before importLegacy() returns. It refers to
    // `completion`, so it must not be used once that has been moved into the connect callback
    // below.
    const auto done = [&completion](const std::optional<ConnectResult>& result) {
        if (completion) completion(result);
    };
    if (!legacy_ || busy_) return done(std::nullopt);

    const std::optional<QString> storedToken = hooks_.storedToken();
    // The first press with a token stored only arms the confirmation and asks; the second finds
    // replaceArmed_ set and goes on. If detection saw no token in the env file, there is no
    // question.
    if (storedToken && legacy_->tokenLast4 && !replaceArmed_) {
        publish(replaceArmed_, true);
        say(QStringLiteral("A token ") + *storedToken +
            QStringLiteral(" is already stored — press Import again to replace it with the env file's ") +
            *legacy_->tokenLast4 + QStringLiteral("."));
        AppLog::notice(AppLog::migration(), QStringLiteral("[AppModel] import needs confirmation — a token is already stored"));
        return done(std::nullopt);
    }

    // A confirmation covers one attempt. It is cleared before the server check, so a refused
    // import has to be confirmed again.
    publish(replaceArmed_, false);
    // Read again from the file, because legacy_ holds the secrets only in masked form.
    const LegacySecrets found = migration_->readSecrets();
    const QString server = found.server.value_or(settings_->serverURL());
    const auto checked = ConnectFlow::validateServerURL(server, settings_->allowInsecure());
    if (const auto* refusal = std::get_if<Refusal>(&checked)) {
        say(QStringLiteral("Import refused: ") + refusal->message);
        AppLog::notice(AppLog::migration(), QStringLiteral("[AppModel] import refused: ") + refusal->message);
        return done(std::nullopt);
    }

    // Set before connect(), so that finishImport() clears it last even if the answer were to come
    // during the call; the other order could leave the flow busy for good.
    publish(busy_, true);
    say(QStringLiteral("Checking the env file's token against ") + server + QStringLiteral("…"));
    const std::weak_ptr<const bool> alive = alive_;
    connectFlow_.connect(
        ConnectDraft{server, found.token.value_or(std::string()), found.llmKey.value_or(std::string()),
                     settings_->allowInsecure(), found.llmBase.value_or(QString())},
        [this, alive, remove, found, completion = std::move(completion)](const ConnectResult& result) {
            // The answer may come after this object is gone, so the check must precede any use of
            // `this`. In that case the completion is not called either.
            if (alive.expired()) return;
            finishImport(remove, found, result, completion);
        });
}

void LegacyImportFlow::finishImport(bool remove, const LegacySecrets& found, const ConnectResult& result,
                                    const Completion& completion) {
    // Cleared before the hooks and the completion run, so that an import started from one of them
    // is not turned away as busy.
    publish(busy_, false);
    hooks_.checked();
    if (result.reason.kind() != ExitReason::Kind::clean) {
        say(QStringLiteral("Import failed — nothing written: ") + result.text.title + QStringLiteral(". ") +
            result.text.detail);
        AppLog::notice(AppLog::migration(),
                       QStringLiteral("[AppModel] import dry run failed: exit %1").arg(result.reason.code()));
    } else {
        // Collects what was done, in order, for both the message and the log. With both secrets
        // found and a full removal it reads "server, token, key, agent removed, env file deleted".
        QStringList parts{QStringLiteral("server")};
        if (found.token) parts << QStringLiteral("token");
        if (found.llmKey) parts << QStringLiteral("key");
        // An env file that names no mode leaves the user's current setting alone.
        if (found.keepAwakeMode) settings_->setKeepAwakeMode(*found.keepAwakeMode);
        if (remove) {
            // A failed removal is told in the message but does not undo the import: the completion
            // still receives the clean result.
            try {
                migration_->removeAgent();
                parts << QStringLiteral("agent removed");
                // The service is gone, so nothing reads the env file any more, and its secrets
                // are in the keyring now.
                parts << deleteImportedEnvFile();
            } catch (const std::exception& e) {
                // A service that stays needs its env file: both are kept.
                parts << QStringLiteral("agent NOT removed: ") + QString::fromUtf8(e.what());
            }
        }
        const QString joined = parts.join(QStringLiteral(", "));
        say(QStringLiteral("Imported: ") + joined + QStringLiteral("."));
        log_->write("» legacy driver imported (" + joined.toStdString() + ")");
        // Comes before hooks_.imported(), so that the hook sees whether an install is still there.
        detect();
        hooks_.imported();
    }
    if (completion) completion(result);
}

// Turns its own failure into text and does not throw. An exception from here would reach the
// caller's handler, which would report the agent as not removed although it is gone.
QString LegacyImportFlow::deleteImportedEnvFile() {
    const QString path = QString::fromStdString(migration_->envFilePath().string());
    try {
        migration_->deleteEnvFile();
        log_->write("» env file deleted after the import: " + path.toStdString());
        return QStringLiteral("env file deleted");
    } catch (const std::exception& e) {
        const QString reason = QString::fromUtf8(e.what());
        AppLog::error(AppLog::migration(), QStringLiteral("[AppModel] env file NOT deleted after the import: ") + reason);
        return QStringLiteral("env file NOT deleted (it still holds the secrets): ") + reason;
    }
}

void LegacyImportFlow::removeOnly() {
    requireMainThread("LegacyImportFlow::removeOnly");
    // What the env file holds, read before detection forgets the Terminal driver: without its
    // service an env file alone is no Terminal driver.
    const std::optional<LegacyInstall> before = legacy_;
    try {
        migration_->removeAgent();
        const QString path = QString::fromStdString(migration_->envFilePath().string());
        say(QStringLiteral("Terminal driver removed; ") + path + QStringLiteral(" kept."));
        // Reached only when the removal succeeded. The offer needs an env file that held a token
        // or a key at the last detection; without either there are no secrets to clear away.
        if (before && before->envFileExists && (before->tokenLast4 || before->keyLast4)) {
            publish(envFileOffer_, std::optional<EnvFileOffer>(EnvFileOffer{path, before->tokenLast4, before->keyLast4}));
        }
    } catch (const std::exception& e) {
        say(QStringLiteral("Remove failed: ") + QString::fromUtf8(e.what()));
    }
    // Runs after a failure as well, since the removal may have got part of the way, for example
    // past the unit file but not the program folder.
    detect();
}

void LegacyImportFlow::deleteEnvFile() {
    requireMainThread("LegacyImportFlow::deleteEnvFile");
    try {
        migration_->deleteEnvFile();
        say(QStringLiteral("Env file deleted."));
        log_->write("» env file deleted: " + migration_->envFilePath().string());
        publish(envFileOffer_, std::optional<EnvFileOffer>());
    } catch (const std::exception& e) {
        // The offer stays, so the user may try again.
        say(QStringLiteral("Delete failed: ") + QString::fromUtf8(e.what()));
    }
    detect();
}

void LegacyImportFlow::keepEnvFile() {
    requireMainThread("LegacyImportFlow::keepEnvFile");
    if (!envFileOffer_) return;
    // The message comes first because the path lives in the offer that the next line clears.
    say(envFileOffer_->path + QStringLiteral(" kept."));
    publish(envFileOffer_, std::optional<EnvFileOffer>());
}

// Forgets the finding in memory only. Nothing on disk changes, so a later detect() brings it back
// while the install remains, and a replacement that was armed must be confirmed anew.
void LegacyImportFlow::dismiss() {
    requireMainThread("LegacyImportFlow::dismiss");
    publish(legacy_, std::optional<LegacyInstall>());
    publish(replaceArmed_, false);
}

void LegacyImportFlow::importHeadless() {
    requireMainThread("LegacyImportFlow::importHeadless");
    detect();
    if (!legacy_) {
        AppLog::notice(AppLog::migration(), QStringLiteral("[AppModel] -QBRImportLegacy: no Terminal driver found"));
        return;
    }
    // Nobody is there to press Import a second time, so a stored token ends the run here and never
    // arms the confirmation in importLegacy().
    if (hooks_.storedToken()) {
        AppLog::notice(AppLog::migration(),
                       QStringLiteral("[AppModel] -QBRImportLegacy: a token is already stored — use the banner"));
        return;
    }
    AppLog::info(AppLog::migration(), QStringLiteral("[AppModel] -QBRImportLegacy: importing (token %1, key %2)")
                                          .arg(flagText(legacy_->tokenLast4.has_value()),
                                               flagText(legacy_->keyLast4.has_value())));
    log_->write("» headless import of the Terminal driver requested (-QBRImportLegacy)");
    const std::weak_ptr<const bool> alive = alive_;
    // Passing true removes the service, and then the env file, once the check comes back clean. A
    // refused server address completes at once without a result and is logged as "not run".
    importLegacy(true, [this, alive](const std::optional<ConnectResult>& result) {
        if (alive.expired()) return;
        const QString outcome = outcomeText(result);
        AppLog::info(AppLog::migration(), QStringLiteral("[AppModel] -QBRImportLegacy: ") + outcome);
        log_->write("» headless import: " + outcome.toStdString());
    });
}

}  // namespace qbr
