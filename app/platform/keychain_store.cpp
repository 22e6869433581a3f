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
struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct ItemsFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
struct TableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;
using ItemsPtr = std::unique_ptr<GList, ItemsFree>;
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

QString accountText(SecretAccount account) { return QString::fromUtf8(rawValue(account)); }

// gnome-keyring answers a write to the default collection with "Object does not exist at path
// …/collection/login" (D-Bus UnknownMethod, as GDBus says of a path nobody serves; newer services
// say UnknownObject) when there is no login keyring and its creation was not confirmed, and
// libsecret fails with IsLocked when the keyring stayed locked.
// No Secret Service on the bus at all: nothing provides org.freedesktop.secrets.
KeychainError::Cause causeOf(const GError& error) {
    if (error.domain == G_IO_ERROR && error.code == G_IO_ERROR_TIMED_OUT) return KeychainError::Cause::noAnswer;
    if (error.domain == SECRET_ERROR) {
        if (error.code == SECRET_ERROR_IS_LOCKED) return KeychainError::Cause::locked;
        if (error.code == SECRET_ERROR_NO_SUCH_OBJECT) return KeychainError::Cause::noUsableKeyring;
        return KeychainError::Cause::other;
    }
    if (error.domain != G_DBUS_ERROR) return KeychainError::Cause::other;
    switch (error.code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        return KeychainError::Cause::noService;
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
        return KeychainError::Cause::noUsableKeyring;
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
        return KeychainError::Cause::noAnswer;
    default:
        return KeychainError::Cause::other;
    }
}

KeychainError errorFrom(const GError* error) {
    if (error == nullptr) return KeychainError(-1, "the Secret Service gave no reason");
    return KeychainError(error->code, error->message != nullptr ? error->message : "", causeOf(*error));
}

KeychainError lockedError(const char* what) {
    return KeychainError(SECRET_ERROR_IS_LOCKED, what, KeychainError::Cause::locked);
}

void logFailure(const char* operation, const QString& account, const KeychainError& error) {
    AppLog::error(AppLog::keychain(),
                  QStringLiteral("[KeychainStore] %1 %2 failed: %3").arg(QLatin1String(operation), account).arg(error.status()));
}

// The session's Secret Service, with a session for reading secrets. Throws when there is none.
ServicePtr secretService(GCancellable* cancellable) {
    GError* raw = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &raw));
    ErrorPtr error(raw);
    if (!service || error) throw errorFrom(error.get());
    return service;
}

// The default collection (the login keyring), or none when no collection is the default.
CollectionPtr defaultCollection(SecretService* service, GCancellable* cancellable) {
    GError* raw = nullptr;
    CollectionPtr collection(
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &raw));
    ErrorPtr error(raw);
    if (error) throw errorFrom(error.get());
    return collection;
}

}  // namespace

KeychainStore::KeychainStore(std::string service) : service_(std::move(service)), cancellable_(g_cancellable_new()) {}

KeychainStore::~KeychainStore() { g_object_unref(cancellable_); }

std::optional<std::string> KeychainStore::read(SecretAccount account) {
    const std::string accountName(rawValue(account));
    try {
        ServicePtr service = secretService(cancellable_);
        TablePtr attributes(secret_attributes_build(keychainSchema(), serviceAttribute, service_.c_str(), accountAttribute,
                                                    accountName.c_str(), nullptr));
        // Locked items are listed but not unlocked: a read never asks the user anything, and a
        // locked item is reported as locked instead of reading as missing.
        GError* raw = nullptr;
        ItemsPtr items(secret_service_search_sync(service.get(), keychainSchema(), attributes.get(),
                                                  SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                                  cancellable_, &raw));
        ErrorPtr error(raw);
        if (error) throw errorFrom(error.get());
        bool locked = false;
        for (GList* entry = items.get(); entry != nullptr; entry = entry->next) {
            auto* item = static_cast<SecretItem*>(entry->data);
            if (secret_item_get_locked(item)) {
                locked = true;
                continue;
            }
            ValuePtr value(secret_item_get_secret(item));
            if (!value) continue;
            gsize length = 0;
            const gchar* data = secret_value_get(value.get(), &length);
            if (data == nullptr) return std::string();
            if (!g_utf8_validate_len(data, length, nullptr)) return std::nullopt;
            return std::string(data, length);
        }
        if (locked) throw lockedError("the keyring that holds it is locked");
        return std::nullopt;
    } catch (const KeychainError& e) {
        logFailure("read", accountText(account), e);
        throw;
    }
}

void KeychainStore::requireWritable() {
    ServicePtr service = secretService(cancellable_);
    CollectionPtr collection = defaultCollection(service.get(), cancellable_);
    if (!collection) {
        throw KeychainError(SECRET_ERROR_NO_SUCH_OBJECT, "no keyring is the default one", KeychainError::Cause::noUsableKeyring);
    }
    if (secret_collection_get_locked(collection.get())) throw lockedError("the default keyring is locked");
}

void KeychainStore::unlock() {
    ServicePtr service = secretService(cancellable_);
    CollectionPtr collection = defaultCollection(service.get(), cancellable_);
    if (!collection) {
        throw KeychainError(SECRET_ERROR_NO_SUCH_OBJECT, "no keyring is the default one", KeychainError::Cause::noUsableKeyring);
    }
    if (!secret_collection_get_locked(collection.get())) return;
    GList objects{collection.get(), nullptr, nullptr};
    GList* unlockedRaw = nullptr;
    GError* raw = nullptr;
    AppLog::info(AppLog::keychain(), QStringLiteral("[KeychainStore] asking to unlock the keyring"));
    const gint unlocked = secret_service_unlock_sync(service.get(), &objects, cancellable_, &unlockedRaw, &raw);
    ItemsPtr unlockedItems(unlockedRaw);
    ErrorPtr error(raw);
    if (error) throw errorFrom(error.get());
    // A dismissed prompt is no error to the service: it just unlocks nothing.
    if (unlocked == 0) throw lockedError("the keyring stayed locked (the prompt was dismissed)");
    AppLog::info(AppLog::keychain(), QStringLiteral("[KeychainStore] keyring unlocked"));
}

void KeychainStore::cancelAll() { g_cancellable_cancel(cancellable_); }

void KeychainStore::write(std::string_view value, SecretAccount account) {
    const std::string accountName(rawValue(account));
    if (!g_utf8_validate_len(value.data(), value.size(), nullptr)) {
        AppLog::error(AppLog::keychain(), QStringLiteral("[KeychainStore] write %1 failed: %2")
                                              .arg(accountText(account))
                                              .arg(KeychainError::invalidParameter));
        throw KeychainError(KeychainError::invalidParameter, "the secret is not UTF-8 text");
    }
    try {
        // Storing into a locked keyring would show the unlock prompt and wait for it; only
        // unlock() may do that.
        requireWritable();
    } catch (const KeychainError& e) {
        logFailure("write", accountText(account), e);
        throw;
    }
    const std::string label = "QBR Driver " + accountName;
    ValuePtr secret(secret_value_new(value.empty() ? "" : value.data(), static_cast<gssize>(value.size()), "text/plain"));
    GError* raw = nullptr;
    const gboolean stored = secret_password_store_binary_sync(
        keychainSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), cancellable_, &raw, serviceAttribute,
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
    try {
        // Deleting from a locked keyring would ask to unlock it first. Without a default keyring
        // there may still be items elsewhere to remove.
        requireWritable();
    } catch (const KeychainError& e) {
        if (e.cause() != KeychainError::Cause::noUsableKeyring) {
            logFailure("delete", accountText(account), e);
            throw;
        }
    }
    GError* raw = nullptr;
    // FALSE without an error means there was nothing to remove, which is not a failure.
    const gboolean removed = secret_password_clear_sync(keychainSchema(), cancellable_, &raw, serviceAttribute, service_.c_str(),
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
