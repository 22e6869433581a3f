/*
 * Checks the parts around stored secrets: the account names, the masked form shown in place of a
 * secret, and the error type. MemorySecretStore stands in for a real keychain, so the behaviour
 * shared through SecretStore can be tried without one. A failure set on it makes later calls throw
 * until it is cleared.
 */
#include "keychain_error.h"
#include "memory_secret_store.h"
#include "secret_store.h"

#include <gtest/gtest.h>

namespace qbr {
namespace {

TEST(SecretAccount, RawValuesAreTheAccountNames) {
    EXPECT_EQ(rawValue(SecretAccount::driverToken), "driver-token");
    EXPECT_EQ(rawValue(SecretAccount::llmKey), "llm-key");
    EXPECT_EQ(allSecretAccounts[0], SecretAccount::driverToken);
    // Each name must lead back to its own account, and the lookup is case-sensitive, as the next
    // line shows.
    for (SecretAccount account : allSecretAccounts) EXPECT_EQ(secretAccountFromRaw(rawValue(account)), account);
    EXPECT_EQ(secretAccountFromRaw("Driver-Token"), std::nullopt);
}

// Characters are counted, not bytes. The last four of "schlüssel€" are s, e, l and €; as € takes
// three bytes, a cut by bytes would keep only "l€". A text that is not UTF-8 has no such
// characters, so its last four bytes are kept.
TEST(SecretStoreMask, ShowsFourMiddleDotsAndTheLastFourCharacters) {
    struct Case {
        const char* secret;
        const char* masked;
    } cases[] = {
        {"qbr_abcdef1234", "····1234"},
        {"abcd", "····abcd"},
        {"abc", "····abc"},
        {"x", "····x"},
        {"schlüssel€", "····sel€"},  // characters, not bytes
        {"sk-\U0001F511\U0001F600ab", "····\U0001F511\U0001F600ab"},  // four-byte characters stay whole
        {"ab\xff\xfe", "····ab\xff\xfe"},  // not UTF-8: cut by bytes
    };
    for (const Case& c : cases) EXPECT_EQ(SecretStore::mask(c.secret), c.masked) << c.secret;
}

TEST(SecretStoreLast4, IsNoneForAMissingOrEmptySecretOrAFailedRead) {
    MemorySecretStore store;
    EXPECT_EQ(store.last4(SecretAccount::driverToken), std::nullopt);
    store.write("", SecretAccount::driverToken);
    EXPECT_EQ(store.last4(SecretAccount::driverToken), std::nullopt);
    store.write("tok", SecretAccount::driverToken);
    EXPECT_EQ(store.last4(SecretAccount::driverToken), "····tok");
    store.write("token-5678", SecretAccount::driverToken);
    EXPECT_EQ(store.last4(SecretAccount::driverToken), "····5678");
    // A token is stored at this point, so the missing result comes from the failed read: last4()
    // turns the error into none instead of passing it on.
    store.setFailure(KeychainError(-25293, "locked"));
    EXPECT_EQ(store.last4(SecretAccount::driverToken), std::nullopt);
}

TEST(MemorySecretStore, KeepsEachAccountApartAndRemovesWhatIsThere) {
    MemorySecretStore store;
    store.write("the-token", SecretAccount::driverToken);
    store.write("the-key", SecretAccount::llmKey);
    EXPECT_EQ(store.read(SecretAccount::driverToken), "the-token");
    EXPECT_EQ(store.read(SecretAccount::llmKey), "the-key");
    store.remove(SecretAccount::driverToken);
    // Removing an account that is already gone is no error, and the other account is untouched.
    store.remove(SecretAccount::driverToken);
    EXPECT_EQ(store.read(SecretAccount::driverToken), std::nullopt);
    EXPECT_EQ(store.read(SecretAccount::llmKey), "the-key");
}

TEST(MemorySecretStore, AnInjectedFailureThrowsAndChangesNothing) {
    MemorySecretStore store;
    store.write("kept", SecretAccount::llmKey);
    store.setFailure(KeychainError(-25308, "User interaction is not allowed."));
    EXPECT_THROW(store.write("new", SecretAccount::llmKey), KeychainError);
    EXPECT_THROW(store.remove(SecretAccount::llmKey), KeychainError);
    // Written out as try and catch because EXPECT_THROW checks only the type, and the status is
    // wanted here too.
    try {
        store.read(SecretAccount::llmKey);
        FAIL() << "read must throw while a failure is set";
    } catch (const KeychainError& e) {
        EXPECT_EQ(e.status(), -25308);
    }
    // Clearing the failure makes the store readable again and shows that neither the refused write
    // nor the refused removal took effect.
    store.setFailure(std::nullopt);
    EXPECT_EQ(store.read(SecretAccount::llmKey), "kept");
}

TEST(KeychainError, DescribesItselfWithTheStoresMessageAndStatus) {
    EXPECT_STREQ(KeychainError(2, "Cannot autolaunch D-Bus without X11 $DISPLAY").what(),
                 "Keyring: Cannot autolaunch D-Bus without X11 $DISPLAY (2)");
    // With no message, the description builds one from the status, which then appears twice.
    // message() stays empty, so the substitute is used for display only.
    EXPECT_EQ(KeychainError(-50, "").description(), "Keyring: OSStatus -50 (-50)");
    EXPECT_EQ(KeychainError(-50, "").message(), "");
}

}  // namespace
}  // namespace qbr
