/*
 * Finds a legacy install by its unit file or its loaded unit, reads the settings out of its env
 * file, and deletes its parts on request. detect() returns a summary that carries only masked
 * secrets, while readSecrets() returns them whole for the import. The object holds just the home
 * path and the service manager, so each call looks at the disk afresh. After a successful
 * removeAgent() the env file may still be there, and detect() does not count it as an install.
 */
#include "legacy_driver_migration.h"

#include "app_log.h"
#include "qt_text.h"
#include "secret_store.h"
#include "service_manager.h"

#include "base/errors.h"
#include "runtime/env_file.h"

#include <QStringDecoder>

#include <system_error>

namespace qbr {
namespace {

// A "\r\n" pair counts as two breaks; the empty line this makes between them is skipped by the
// parser.
bool isLineBreak(QChar c) {
    switch (c.unicode()) {
    case '\n': case '\r': case '\v': case '\f': case 0x0085: case 0x2028: case 0x2029:
        return true;
    default:
        return false;
    }
}

// Takes off one pair, and only when both ends match. The length check keeps a lone quote
// character, which is its own front and back, from counting as a pair.
QString withoutPair(const QString& value, QChar quote) {
    if (value.size() >= 2 && value.front() == quote && value.back() == quote) return value.mid(1, value.size() - 2);
    return value;
}

// Present for any directory entry, a dangling symbolic link included: `systemctl link` leaves the
// unit file as a link, and a link whose target is gone still has to be removed.
bool entryExists(const std::filesystem::path& path) {
    std::error_code ec;
    // An entry that cannot be examined, for example in a folder without search permission, also
    // counts as absent.
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

QString text(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }
QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace

LegacyDriverMigration::LegacyDriverMigration(std::filesystem::path home,
                                             std::shared_ptr<const ServiceManager> serviceManager)
    : home_(std::move(home)), serviceManager_(std::move(serviceManager)) {}

std::filesystem::path LegacyDriverMigration::unitFilePath() const {
    return home_ / ".config/systemd/user" / unitName;
}
std::filesystem::path LegacyDriverMigration::envFilePath() const { return home_ / ".config/qbr/driver.env"; }
std::filesystem::path LegacyDriverMigration::appDirPath() const { return home_ / ".local/share/qbr"; }

std::map<QString, QString> LegacyDriverMigration::parseEnvFile(const QString& text) {
    std::map<QString, QString> values;
    qsizetype start = 0;
    // The loop goes one step past the last character, so a final line without a line break is
    // handled too.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !isLineBreak(text[i])) continue;
        const QString line = trimmedBlanks(text.mid(start, i - start));
        start = i + 1;
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        // The split is at the first "=", so a value may contain more of them: A=b=c gives key A
        // and value b=c.
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0) continue;
        const QString key = trimmedBlanks(line.left(equals));
        // The inner call runs first, so double quotes come off before single ones: "'x'" ends as
        // x, while '"x"' keeps its double quotes.
        const QString value = withoutPair(withoutPair(trimmedBlanks(line.mid(equals + 1)), QLatin1Char('"')), QLatin1Char('\''));
        values.emplace(key, value);  // the first occurrence of a key wins
    }
    return values;
}

LegacySecrets LegacyDriverMigration::readSecrets() const {
    std::map<QString, QString> values;
    try {
        // The engine's bounded reading: the check runs on the main thread, which a FIFO in the
        // file's place must not hold, nor a huge file fill with its size.
        const std::string bytes = EnvFile::readText(envFilePath().string());
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString decoded = decoder(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
        // The error state is known only after decoding has run. Text found not to be UTF-8 is
        // dropped whole, which leaves every field absent.
        if (!decoder.hasError()) values = parseEnvFile(decoded);
    } catch (const std::exception& error) {
        // A missing env file is an ordinary case and stays silent; a file that is there but cannot
        // be read is logged.
        if (entryExists(envFilePath())) {
            AppLog::notice(AppLog::migration(),
                           QStringLiteral("[Migration] env file unreadable: ") + QString::fromStdString(describe(error)));
        }
    }
    // A key with an empty value counts as absent. As the parser keeps the first occurrence, "KEY="
    // followed by "KEY=x" is absent too.
    const auto value = [&values](const char* key) -> std::optional<QString> {
        const auto it = values.find(QString::fromLatin1(key));
        if (it == values.end() || it->second.isEmpty()) return std::nullopt;
        return it->second;
    };
    const auto utf8 = [](const std::optional<QString>& v) -> std::optional<std::string> {
        if (!v) return std::nullopt;
        return v->toStdString();
    };

    LegacySecrets secrets;
    secrets.server = value("QBR_SERVER_URL");
    secrets.token = utf8(value("QBR_DRIVER_TOKEN"));
    secrets.llmKey = utf8(value("QBR_LLM_API_KEY"));
    secrets.llmBase = value("QBR_LLM_BASE_URL");
    // Looked up directly and not through value(), so that an empty setting still counts as
    // present. Exactly "job" gives whileJobRuns, any other text gives always, and a missing key
    // leaves the mode unset.
    if (const auto it = values.find(QStringLiteral("QBR_CAFFEINATE")); it != values.end()) {
        secrets.keepAwakeMode = it->second == QLatin1String("job") ? KeepAwakeMode::whileJobRuns : KeepAwakeMode::always;
    }
    return secrets;
}

std::optional<LegacyInstall> LegacyDriverMigration::detect() const {
    const bool plistExists = entryExists(unitFilePath());
    const bool loaded = serviceManager_->isLoaded(QString::fromLatin1(unitName));
    if (!plistExists && !loaded) {
        AppLog::debug(AppLog::migration(), QStringLiteral("[Migration] no legacy driver"));
        return std::nullopt;
    }

    // The whole secrets stay in this local. The result, which callers keep, gets their masked
    // forms, and the log line below tells only whether each was there.
    const LegacySecrets secrets = readSecrets();
    LegacyInstall install;
    install.plistPath = text(unitFilePath());
    install.envFilePath = text(envFilePath());
    install.appDirPath = text(appDirPath());
    install.plistExists = plistExists;
    install.agentLoaded = loaded;
    install.envFileExists = entryExists(envFilePath());
    install.server = secrets.server;
    if (secrets.token) install.tokenLast4 = QString::fromStdString(SecretStore::mask(*secrets.token));
    if (secrets.llmKey) install.keyLast4 = QString::fromStdString(SecretStore::mask(*secrets.llmKey));
    install.keepAwakeMode = secrets.keepAwakeMode;

    AppLog::info(AppLog::migration(),
                 QStringLiteral("[Migration] legacy driver found: unit=%1 loaded=%2 env=%3 token=%4 key=%5")
                     .arg(flag(install.plistExists), flag(install.agentLoaded), flag(install.envFileExists),
                          flag(install.tokenLast4.has_value()), flag(install.keyLast4.has_value())));
    return install;
}

void LegacyDriverMigration::removeAgent() const {
    // Disabling comes first, while the unit file is still in place for the service manager to work
    // with.
    const int status = serviceManager_->disable(QString::fromLatin1(unitName));
    AppLog::info(AppLog::migration(), QStringLiteral("[Migration] systemctl --user disable --now → %1").arg(status));

    if (entryExists(unitFilePath())) std::filesystem::remove(unitFilePath());
    // A unit file that cannot be deleted throws before this line and leaves the program folder
    // alone. Calling again is possible, since entries already gone are skipped. If the folder is
    // itself a symbolic link, only the link is removed.
    if (entryExists(appDirPath())) std::filesystem::remove_all(appDirPath());
    AppLog::info(AppLog::migration(), QStringLiteral("[Migration] removed the user service and ") + text(appDirPath()));
}

void LegacyDriverMigration::deleteEnvFile() const {
    if (entryExists(envFilePath())) std::filesystem::remove(envFilePath());
    AppLog::info(AppLog::migration(), QStringLiteral("[Migration] removed ") + text(envFilePath()));
}

}  // namespace qbr
