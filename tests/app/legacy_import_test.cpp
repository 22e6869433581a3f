// Taking over the Terminal driver through the app model: which LLM provider an imported key is
// checked against and sent to, and what becomes of the env file that held the secrets in plain text.
#include "connect_draft.h"
#include "model_on_fakes.h"

#include "base/constants.h"

#include <gtest/gtest.h>

#include <QFileInfo>

namespace qbr {
namespace {

using test::ModelOnFakes;

struct LegacyImportTest : testing::Test {
    // Imports (removing the service) and waits for the verdict.
    std::optional<ConnectResult> importAndWait() {
        fakes.openPopover();
        std::optional<ConnectResult> result;
        bool done = false;
        fakes.model().importLegacy(true, [&](const std::optional<ConnectResult>& r) {
            result = r;
            done = true;
        });
        EXPECT_TRUE(ModelOnFakes::pump([&] { return done; }));
        return result;
    }
    ConnectResult connectAndWait(const ConnectDraft& draft) {
        std::optional<ConnectResult> result;
        fakes.model().connect(draft, [&](const ConnectResult& r) { result = r; });
        EXPECT_TRUE(ModelOnFakes::pump([&] { return result.has_value(); }));
        return result.value_or(ConnectResult{ExitReason::badConfig("no verdict"), std::nullopt, {}});
    }

    ModelOnFakes fakes;
};

TEST_F(LegacyImportTest, AKeyGoesOnlyToTheProviderItWasConfiguredFor) {
    struct Case {
        const char* name;
        QByteArray env;             // besides the server and the token
        QString storedBase;         // the provider stored before the import
        bool keyStored;             // a key is stored before the import
        std::string checkedBase;    // where the import's check sends the key
        QString savedBase;          // the provider stored afterwards
    } cases[] = {
        {"a key with its provider", "QBR_LLM_API_KEY=sk-env-1111\nQBR_LLM_BASE_URL=https://llm.invalid/v1\n", "",
         false, "https://llm.invalid/v1", "https://llm.invalid/v1"},
        {"a key for the default provider replaces a custom one", "QBR_LLM_API_KEY=sk-env-2222\n",
         "https://old-llm.invalid", true, DriverConstants::llmDefaultBase, ""},
        {"no key: the stored key keeps its provider", "QBR_LLM_BASE_URL=https://other.invalid\n",
         "https://stored-llm.invalid", true, "https://stored-llm.invalid", "https://stored-llm.invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelOnFakes local;
        local.settings->setAutoStart(false);
        local.settings->setLLMBaseURL(c.storedBase);
        if (c.keyStored) local.secrets->write("sk-stored-9999", SecretAccount::llmKey);
        local.installLegacy("QBR_SERVER_URL=" + local.server.toUtf8() + "\nQBR_DRIVER_TOKEN=qbr_token_env1\n" + c.env);
        local.openPopover();
        bool done = false;
        local.model().importLegacy(true, [&](const std::optional<ConnectResult>& r) {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->reason, ExitReason::clean());
            done = true;
        });
        ASSERT_TRUE(ModelOnFakes::pump([&] { return done; }));
        const auto checks = local.factory->checks->configs();
        ASSERT_EQ(checks.size(), 1u);
        EXPECT_EQ(checks[0].llmBase, c.checkedBase);
        EXPECT_EQ(local.settings->llmBaseURL(), c.savedBase);
        // Every run after the import sends the key where the setting says.
        ASSERT_TRUE(local.run(0));
        EXPECT_EQ(local.run(0)->config.llmBase, c.checkedBase);
    }
}

TEST_F(LegacyImportTest, AKeyTypedInThePanelOrRemovedLeavesTheImportedProviderBehind) {
    fakes.installLegacy("QBR_SERVER_URL=" + fakes.server.toUtf8() +
                        "\nQBR_DRIVER_TOKEN=qbr_token_env1\nQBR_LLM_API_KEY=sk-env-1111\n"
                        "QBR_LLM_BASE_URL=https://llm.invalid/v1\n");
    ASSERT_TRUE(importAndWait());
    ASSERT_EQ(fakes.settings->llmBaseURL(), "https://llm.invalid/v1");

    // A check without a typed key sends the stored key to its own provider.
    EXPECT_EQ(connectAndWait(ConnectDraft{fakes.server, "", "", false}).reason, ExitReason::clean());
    EXPECT_EQ(fakes.factory->checks->configs().back().llmBase, "https://llm.invalid/v1");

    // The panel's field asks for a DeepSeek key: the typed key is checked with, and kept for, the default provider.
    EXPECT_EQ(connectAndWait(ConnectDraft{fakes.server, "", "sk-typed-3333", false}).reason,
              ExitReason::clean());
    EXPECT_EQ(fakes.factory->checks->configs().back().llmBase, DriverConstants::llmDefaultBase);
    EXPECT_EQ(fakes.settings->llmBaseURL(), "");

    fakes.settings->setLLMBaseURL("https://llm.invalid/v1");
    fakes.model().removeKey();
    fakes.settleKeyring();
    EXPECT_EQ(fakes.settings->llmBaseURL(), "") << "the provider went with its key";
}

TEST_F(LegacyImportTest, AnEnvFileThatCannotBeDeletedAfterTheImportIsSaid) {
    // A folder with something in it where the env file belongs cannot be deleted as a file; the
    // token stored already is the one checked.
    fakes.configure();
    fakes.settings->setAutoStart(false);
    fakes.writeFile(".config/systemd/user/com.qbr.driver.service", "[Service]\nExecStart=qbr-driver\n");
    fakes.writeFile(".config/qbr/driver.env/keep", "x");
    const auto result = importAndWait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->reason, ExitReason::clean());
    ASSERT_TRUE(fakes.model().migrationMessage());
    EXPECT_TRUE(fakes.model().migrationMessage()->startsWith(
        "Imported: server, agent removed, env file NOT deleted (it still holds the secrets): "))
        << fakes.model().migrationMessage()->toStdString();
}

TEST_F(LegacyImportTest, AServiceThatCannotBeRemovedKeepsItsEnvFile) {
    fakes.settings->setAutoStart(false);
    // The program folder is removed as a folder; a file in its place fails the removal.
    fakes.writeFile(".config/systemd/user/com.qbr.driver.service/keep", "x");
    fakes.writeFile(".config/qbr/driver.env", "QBR_SERVER_URL=" + fakes.server.toUtf8() + "\nQBR_DRIVER_TOKEN=qbr_token_env1\n");
    ASSERT_TRUE(importAndWait());
    ASSERT_TRUE(fakes.model().migrationMessage());
    EXPECT_TRUE(fakes.model().migrationMessage()->contains("agent NOT removed"));
    EXPECT_FALSE(fakes.model().migrationMessage()->contains("env file"));
    ASSERT_TRUE(fakes.model().legacy());
    EXPECT_TRUE(QFileInfo::exists(fakes.model().legacy()->envFilePath)) << "a service that stays needs its env file";
}

}  // namespace
}  // namespace qbr
