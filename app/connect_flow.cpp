/*
 * Tries connection details with one dry run of the engine and saves them only when that run ends
 * clean. dryRun() collects missing secrets on the keyring's thread and hands over to
 * startDryRun(), which builds the configuration, turns away what cannot work and runs an engine on
 * a worker thread. The verdict is posted back to the main thread. connect() wraps dryRun() with a
 * completion that writes the typed secrets first and the settings after. Each step that returns to
 * the main thread tests a weak copy of alive_ before it touches the flow.
 */
#include "connect_flow.h"

#include "app_info.h"
#include "app_log.h"
#include "connect_capture.h"
#include "driver_factory.h"
#include "ego_locator.h"
#include "file_log.h"
#include "keychain_error.h"
#include "keyring_advice.h"
#include "keyring_queue.h"
#include "main_thread.h"
#include "secret_store.h"
#include "settings_store.h"

#include <QUrl>


namespace qbr {
namespace {

const char* const notConnectedMessage = "Not connected yet — press Connect to website.";
const char* const missingKeyMessage = "Paste the DeepSeek key first.";

// U+00A0, the no-break space, is not in this set: in front of a URL it stays and makes the scheme
// test in validateServerURL() refuse the text.
bool isBlankOrLineBreak(QChar c) {
    switch (c.unicode()) {
    case ' ': case '\t': case '\n': case '\r': case '\v': case '\f':
    case 0x0085: case 0x2028: case 0x2029:
        return true;
    default:
        return false;
    }
}

// A stored secret, or empty when there is none or it cannot be read: a keyring that is locked or
// missing must not stop the user from typing the secret instead. On the keyring's thread.
std::string storedOrEmpty(SecretStore& secrets, SecretAccount account) {
    try {
        return secrets.read(account).value_or(std::string());
    } catch (const std::exception&) {
        return {};
    }
}

// What the user reads under "Could not save to the keyring": what to do, when no keyring service,
// no default keyring or a locked one is the reason (the service's own words are in the journal);
// otherwise the store's description.
QString saveFailureDetail(const std::exception& failure) {
    const auto* keyring = dynamic_cast<const KeychainError*>(&failure);
    if (keyring) {
        // A cause without advice falls through to the exception's own text.
        if (auto advice = KeyringAdvice::forCause(keyring->cause(), KeyringAdvice::currentDesktop())) return *advice;
    }
    return QString::fromUtf8(failure.what());
}

// For ends found before an engine exists, so there is no username. The text is made first because
// the reason is moved into the result afterwards.
ConnectResult earlyResult(ExitReason reason, const std::optional<QString>& keyLast4 = std::nullopt) {
    StatusText text = StatusText::describe(reason, keyLast4);
    return ConnectResult{std::move(reason), std::nullopt, std::move(text)};
}

}  // namespace

ConnectFlow::ConnectFlow(std::shared_ptr<KeyringQueue> keyring, std::shared_ptr<SettingsStore> settings,
                         std::shared_ptr<FileLog> log, EgoPath egoPath, std::shared_ptr<DriverFactory> factory)
    : keyring_(std::move(keyring)),
      settings_(std::move(settings)),
      log_(std::move(log)),
      egoPath_(std::move(egoPath)),
      factory_(std::move(factory)) {}

ConnectFlow::~ConnectFlow() {
    // The order matters: with alive_ gone first, a verdict posted while the threads are being
    // joined finds its weak pointer expired and never touches the dying flow.
    alive_.reset();
    dryRuns_.stopAndJoin();
}

std::variant<QString, Refusal> ConnectFlow::validateServerURL(const QString& raw, bool allowInsecure) {
    qsizetype begin = 0;
    qsizetype end = raw.size();
    while (begin < end && isBlankOrLineBreak(raw[begin])) ++begin;
    while (end > begin && isBlankOrLineBreak(raw[end - 1])) --end;
    while (end > begin && raw[end - 1] == QLatin1Char('/')) --end;
    const QString text = raw.mid(begin, end - begin);

    if (text.isEmpty()) return Refusal{QStringLiteral("Enter the server URL.")};
    if (!text.startsWith(QLatin1String("https://")) && !text.startsWith(QLatin1String("http://"))) {
        return Refusal{QStringLiteral("The server URL must start with https:// (got ") + text + QStringLiteral(").")};
    }
    // StrictMode refuses malformed text where Qt's default mode would try to repair it. The host
    // is tested as well because a URL can be valid without one.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return Refusal{text + QStringLiteral(" is not a valid URL.")};
    if (auto message = ServerURLPolicy::refusal(text.toStdString(), allowInsecure)) {
        return Refusal{QString::fromStdString(*message)};
    }
    return text;
}

std::variant<DriverConfig, Refusal> ConnectFlow::buildConfig(const ConnectDraft& draft, bool dryRun, bool checkLLM,
                                                             const Stored& stored) const {
    auto server = validateServerURL(draft.serverURL, draft.allowInsecure);
    if (auto* refusal = std::get_if<Refusal>(&server)) return *refusal;

    // A typed token wins over the stored one. Only when both are empty is the draft refused, since
    // the engine has nothing to greet the server with.
    std::string token = draft.token.empty() ? stored.token : draft.token;
    if (token.empty()) return Refusal{QString::fromUtf8(notConnectedMessage)};
    // A key and its provider go together: a typed key to the provider named with it, the stored
    // key to the provider stored with it.
    const bool typedKey = !draft.llmKey.empty();
    std::string key = typedKey ? draft.llmKey : stored.llmKey;
    // A typed key with an empty llmBaseURL means the default provider, even if the settings name
    // another one for the stored key. Mixing the two would send a key to a provider it was not
    // issued for.
    const QString base = typedKey ? draft.llmBaseURL : settings_->llmBaseURL();

    DriverConfig config(std::get<QString>(server).toStdString(), std::move(token));
    config.execCommand = DriverConstants::defaultExecutor;
    config.extraPathDirs = EgoLocator::extraPathDirs();
    config.insecure = draft.allowInsecure;
    config.dryRun = dryRun;
    config.checkLLM = checkLLM;
    config.llmKey = std::move(key);
    // An empty base leaves the provider that DriverConfig starts with.
    if (!base.isEmpty()) config.llmBase = base.toStdString();
    config.clientHeader = AppInfo::clientHeader().toStdString();
    return config;
}

std::string ConnectFlow::maskForLog(std::string_view secret) {
    return secret.empty() ? std::string("(none)") : SecretStore::mask(secret);
}

std::shared_ptr<ConnectCheck> ConnectFlow::dryRun(const ConnectDraft& draft, bool checkLLM, Completion completion) {
    requireMainThread("ConnectFlow::dryRun");
    // The engine comes only after the stored secrets are read; abandoning before then stops nothing.
    auto engineSlot = std::make_shared<std::weak_ptr<DriverHandle>>();
    // The check holds the engine only weakly, so a caller that keeps the check after the run does
    // not keep the engine alive.
    auto check = std::make_shared<ConnectCheck>([engineSlot] {
        if (auto running = engineSlot->lock()) running->stop();
    });
    // With both secrets typed the keyring is not touched, so a refusal reaches the completion
    // before this function returns. Callers must be ready for that.
    if (!draft.token.empty() && !draft.llmKey.empty()) {
        startDryRun(draft, checkLLM, Stored{}, check, engineSlot, completion);
        return check;
    }
    const std::weak_ptr<const bool> alive = alive_;
    // The first function runs on the keyring's thread and must not use the flow; the second runs
    // on the main thread with what the first returned.
    keyring_->run(
        [](SecretStore& store) {
            return Stored{storedOrEmpty(store, SecretAccount::driverToken), storedOrEmpty(store, SecretAccount::llmKey)};
        },
        [this, alive, draft, checkLLM, check, engineSlot, completion = std::move(completion)](const Stored& stored) {
            // The flow may have gone or the user may have given up while the keyring was being
            // read. This is the last point at which an abandoned check can be dropped without
            // making an engine.
            if (!alive.lock() || check->abandoned()) return;
            startDryRun(draft, checkLLM, stored, check, engineSlot, completion);
        });
    return check;
}

void ConnectFlow::startDryRun(const ConnectDraft& draft, bool checkLLM, const Stored& stored,
                              const std::shared_ptr<ConnectCheck>& check,
                              const std::shared_ptr<std::weak_ptr<DriverHandle>>& engineSlot,
                              const Completion& completion) {
    // Each refusal below calls the completion directly and returns, leaving engineSlot empty, so a
    // later abandon() has no engine to stop.
    auto built = buildConfig(draft, true, checkLLM, stored);
    if (auto* refusal = std::get_if<Refusal>(&built)) {
        AppLog::notice(AppLog::connect(), QStringLiteral("[ConnectFlow] refused before running: ") + refusal->message);
        completion(earlyResult(ExitReason::badConfig(refusal->message.toStdString())));
        return;
    }
    DriverConfig config = std::get<DriverConfig>(std::move(built));
    // Reached when a key test was asked for but neither the draft nor the keyring holds a key.
    // Without a key test, a missing key is no obstacle to the run.
    if (checkLLM && config.llmKey.empty()) {
        completion(earlyResult(ExitReason::badConfig(missingKeyMessage)));
        return;
    }
    if (!egoPath_()) {
        AppLog::notice(AppLog::connect(), QStringLiteral("[ConnectFlow] ego-browser not found"));
        completion(earlyResult(ExitReason::noExecutor(EgoLocator::notFoundMessage())));
        return;
    }

    std::optional<QString> keyLast4;
    // Only the masked form travels on to the status text, so the verdict can point to the key
    // without carrying it.
    if (!config.llmKey.empty()) keyLast4 = QString::fromStdString(SecretStore::mask(config.llmKey));
    // The token is written masked and the key is left out. The provider is named only when it
    // differs from the default.
    log_->write("» dry run (check_llm=" + std::string(checkLLM ? "true" : "false") + ") against " + config.server +
                ", token " + maskForLog(config.token) +
                (config.llmBase == DriverConstants::llmDefaultBase ? std::string() : ", LLM provider " + config.llmBase));

    // The engine holds its observer weakly, so the worker's function below has to own the capture;
    // otherwise the username would be lost before run() returns.
    auto capture = std::make_shared<ConnectCapture>();
    std::shared_ptr<DriverHandle> engine = factory_->make(config, log_, capture);
    std::weak_ptr<const bool> alive = alive_;
    *engineSlot = engine;
    // The slot is filled before the thread starts, so abandon() can stop the engine from then on.
    // DriverHandle allows stop() even before run() has begun.
    dryRuns_.start(
        "qbr-driver-dryrun",
        [engine, capture, alive, keyLast4, check, completion] {
            const ExitReason reason = engine->run();
            postToMainThread([alive, capture, keyLast4, check, completion, reason] {
                if (!alive.lock()) return;
                AppLog::info(AppLog::connect(), QStringLiteral("[ConnectFlow] dry run → exit %1%2")
                                                    .arg(reason.code())
                                                    .arg(check->abandoned() ? QStringLiteral(", abandoned") : QString()));
                // abandon() and this test both happen on the main thread, so once abandon() has
                // returned, the completion cannot run any more. The exit code is still logged.
                if (check->abandoned()) return;
                std::optional<QString> username;
                if (auto name = capture->username()) username = QString::fromStdString(*name);
                completion(ConnectResult{reason, username, StatusText::describe(reason, keyLast4)});
            });
        },
        [engine] { engine->stop(); });
}

std::shared_ptr<ConnectCheck> ConnectFlow::connect(const ConnectDraft& draft, Completion completion) {
    requireMainThread("ConnectFlow::connect");
    std::weak_ptr<const bool> alive = alive_;
    // The key is tested only when one was typed; a stored key is left as it is, and connecting
    // with a new token alone does not depend on it.
    return dryRun(draft, !draft.llmKey.empty(), [this, alive, draft, completion = std::move(completion)](const ConnectResult& result) {
        if (!alive.lock()) return;
        // Any other end goes to the caller unchanged, and the stored secrets and settings stay as
        // they were.
        if (result.reason.kind() != ExitReason::Kind::clean) {
            completion(result);
            return;
        }
        struct SaveFailure {
            std::string description;
            QString detail;
        };
        keyring_->run(
            [token = draft.token, key = draft.llmKey](SecretStore& store) -> std::optional<SaveFailure> {
                try {
                    // Empty fields are skipped, because writing them would replace a good stored
                    // secret with nothing. The first write that throws ends the job, so a failed
                    // token write leaves the key unwritten.
                    if (!token.empty()) store.write(token, SecretAccount::driverToken);
                    if (!key.empty()) store.write(key, SecretAccount::llmKey);
                } catch (const std::exception& e) {
                    // Both texts are taken here because the exception does not outlive the
                    // handler. The description goes to the journal, the detail to the user.
                    return SaveFailure{e.what(), saveFailureDetail(e)};
                }
                return std::nullopt;
            },
            [this, alive, draft, result, completion](const std::optional<SaveFailure>& failure) {
                if (!alive.lock()) return;
                if (failure) {
                    AppLog::error(AppLog::connect(), QStringLiteral("[ConnectFlow] keyring write failed: ") +
                                                         QString::fromStdString(failure->description));
                    // The dry run was clean, yet the result carries badConfig, so a caller that
                    // looks only at the reason does not take the details as saved. The username is
                    // kept, since the server did greet us.
                    completion(ConnectResult{ExitReason::badConfig(failure->description), result.username,
                                             StatusText{QStringLiteral("Could not save to the keyring"), failure->detail,
                                                        StatusText::Action::none}});
                    return;
                }
                // The draft passed this same validation before the run. It is repeated to get the
                // trimmed URL, so the settings hold the form the engine was tested with.
                const auto server = validateServerURL(draft.serverURL, draft.allowInsecure);
                if (const auto* url = std::get_if<QString>(&server)) settings_->setServerURL(*url);
                settings_->setAllowInsecure(draft.allowInsecure);
                // The provider changes only together with its key. An empty value is stored too:
                // it marks the new key as one for the default provider.
                if (!draft.llmKey.empty()) settings_->setLLMBaseURL(draft.llmBaseURL);
                log_->write("» connected as " + result.username.value_or(QStringLiteral("?")).toStdString() +
                            " — settings saved");
                completion(result);
            });
    });
}

}  // namespace qbr
