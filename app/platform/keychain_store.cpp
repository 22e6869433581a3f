#include "platform/keychain_schema.h"  // first: see there

#include "platform/keychain_store.h"

#include "app_log.h"
#include "keychain_error.h"

#include <memory>

namespace qbr {

namespace {

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

QString accountText(SecretAccount account) { return QString::fromUtf8(rawValue(account)); }

// gnome-keyring answers a write to the default collection with "Object does not exist at path
// …/collection/login" (D-Bus UnknownMethod, as GDBus says of a path nobody serves; newer services
// say UnknownObject) when there is no login keyring and its creation was not confirmed, and
// libsecret fails with IsLocked when the keyring stayed locked.
bool noUsableKeyring(const GError& error) {
    if (error.domain == SECRET_ERROR) {
        return error.code == SECRET_ERROR_IS_LOCKED || error.code == SECRET_ERROR_NO_SUCH_OBJECT;
    }
    return error.domain == G_DBUS_ERROR &&
           (error.code == G_DBUS_ERROR_UNKNOWN_METHOD || error.code == G_DBUS_ERROR_UNKNOWN_OBJECT);
}

KeychainError errorFrom(const GError* error) {
    if (error == nullptr) return KeychainError(-1, "the Secret Service gave no reason");
    return KeychainError(error->code, error->message != nullptr ? error->message : "",
                         noUsableKeyring(*error) ? KeychainError::Cause::noUsableKeyring : KeychainError::Cause::other);
}

}  // namespace

KeychainStore::KeychainStore(std::string service) : service_(std::move(service)) {}

std::optional<std::string> KeychainStore::read(SecretAccount account) {
    const std::string accountName(rawValue(account));
    GError* raw = nullptr;
    ValuePtr value(secret_password_lookup_binary_sync(keychainSchema(), nullptr, &raw, serviceAttribute, service_.c_str(),
                                                      accountAttribute, accountName.c_str(), nullptr));
    ErrorPtr error(raw);
    if (error) {
        AppLog::error(AppLog::keychain(),
                      QStringLiteral("[KeychainStore] read %1 failed: %2").arg(accountText(account)).arg(error->code));
        throw errorFrom(error.get());
    }
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    if (data == nullptr) return std::string();
    if (!g_utf8_validate_len(data, length, nullptr)) return std::nullopt;
    return std::string(data, length);
}

void KeychainStore::write(std::string_view value, SecretAccount account) {
    const std::string accountName(rawValue(account));
    if (!g_utf8_validate_len(value.data(), value.size(), nullptr)) {
        AppLog::error(AppLog::keychain(), QStringLiteral("[KeychainStore] write %1 failed: %2")
                                              .arg(accountText(account))
                                              .arg(KeychainError::invalidParameter));
        throw KeychainError(KeychainError::invalidParameter, "the secret is not UTF-8 text");
    }
    const std::string label = "QBR Driver " + accountName;
    ValuePtr secret(secret_value_new(value.empty() ? "" : value.data(), static_cast<gssize>(value.size()), "text/plain"));
    GError* raw = nullptr;
    const gboolean stored = secret_password_store_binary_sync(
        keychainSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), nullptr, &raw, serviceAttribute,
        service_.c_str(), accountAttribute, accountName.c_str(), nullptr);
    ErrorPtr error(raw);
    if (!stored || error) {
        const int status = error ? error->code : -1;
        AppLog::error(AppLog::keychain(),
                      QStringLiteral("[KeychainStore] write %1 failed: %2").arg(accountText(account)).arg(status));
        throw errorFrom(error.get());
    }
    const QString masked = value.empty() ? QStringLiteral("(none)") : QString::fromStdString(mask(value));
    AppLog::info(AppLog::keychain(), QStringLiteral("[KeychainStore] stored %1 (%2)").arg(accountText(account), masked));
}

void KeychainStore::remove(SecretAccount account) {
    const std::string accountName(rawValue(account));
    GError* raw = nullptr;
    // FALSE without an error means there was nothing to remove, which is not a failure.
    const gboolean removed = secret_password_clear_sync(keychainSchema(), nullptr, &raw, serviceAttribute, service_.c_str(),
                                                        accountAttribute, accountName.c_str(), nullptr);
    ErrorPtr error(raw);
    if (error) {
        AppLog::error(AppLog::keychain(),
                      QStringLiteral("[KeychainStore] delete %1 failed: %2").arg(accountText(account)).arg(error->code));
        throw errorFrom(error.get());
    }
    if (removed) AppLog::info(AppLog::keychain(), QStringLiteral("[KeychainStore] removed %1").arg(accountText(account)));
}

}  // namespace qbr
