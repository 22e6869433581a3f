/*
 * Supplies the one schema that the store's searches, writes and removals share, with its names
 * taken from KeychainStore's constants.
 */
#include "platform/keychain_schema.h"

#include "platform/keychain_store.h"

namespace qbr {

const SecretSchema* keychainSchema() {
    // Static, so the returned pointer stays valid; the entry with a null name ends the attribute
    // list.
    static const SecretSchema value = {
        KeychainStore::schemaName,
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {KeychainStore::serviceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {KeychainStore::accountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

}  // namespace qbr
