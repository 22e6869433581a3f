/*
 * Checks how a DriverConfig is built from parsed options, environment variables and env file
 * values. Server, token, LLM key and LLM base are looked up layer by layer and the first non-empty
 * value wins; the other fields come from the options or keep the engine's defaults. The layers are
 * passed in as plain maps, so the precedence tests depend on neither the process environment nor a
 * file, and configEnvironment(), which reads the real environment, is tested by itself.
 */
#include "host_config.h"

#include "base/constants.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qbr {
namespace {

TEST(CliConfig, AnOptionBeatsTheEnvironmentWhichBeatsTheEnvFile) {
    using Map = std::map<std::string, std::string>;
    // The token and the LLM key have no option column: they come only from the environment or the
    // env file. That is why "options over both", whose maps hold neither, expects both to be
    // empty.
    struct Case {
        const char* what;
        // An option that was not given is {}, one given as empty text is "". Both let the next
        // layer decide.
        std::optional<std::string> serverOption, llmBaseOption;
        Map environment, envFile;
        // A setting found in no layer ends up empty, except the LLM base, which falls back to the
        // built-in default. In "empty values fall through" the base is empty in all three layers
        // and so takes that default.
        std::string server, token, llmKey, llmBase;
    } cases[] = {
        {"defaults", {}, {}, {}, {}, "", "", "", DriverConstants::llmDefaultBase},
        {"env file only", {}, {},
         {},
         {{"QBR_SERVER_URL", "https://file"}, {"QBR_DRIVER_TOKEN", "file-token"},
          {"QBR_LLM_API_KEY", "file-key"}, {"QBR_LLM_BASE_URL", "https://file-llm"}},
         "https://file", "file-token", "file-key", "https://file-llm"},
        {"environment over env file", {}, {},
         {{"QBR_SERVER_URL", "https://env"}, {"QBR_DRIVER_TOKEN", "env-token"}, {"QBR_LLM_API_KEY", "env-key"},
          {"QBR_LLM_BASE_URL", "https://env-llm"}},
         {{"QBR_SERVER_URL", "https://file"}, {"QBR_DRIVER_TOKEN", "file-token"},
          {"QBR_LLM_API_KEY", "file-key"}, {"QBR_LLM_BASE_URL", "https://file-llm"}},
         "https://env", "env-token", "env-key", "https://env-llm"},
        {"options over both", "https://option", "https://option-llm",
         {{"QBR_SERVER_URL", "https://env"}, {"QBR_LLM_BASE_URL", "https://env-llm"}},
         {{"QBR_SERVER_URL", "https://file"}, {"QBR_LLM_BASE_URL", "https://file-llm"}},
         "https://option", "", "", "https://option-llm"},
        {"empty values fall through", "", "",
         {{"QBR_SERVER_URL", ""}, {"QBR_DRIVER_TOKEN", ""}, {"QBR_LLM_BASE_URL", ""}},
         {{"QBR_SERVER_URL", "https://file"}, {"QBR_DRIVER_TOKEN", "file-token"}, {"QBR_LLM_BASE_URL", ""}},
         "https://file", "file-token", "", DriverConstants::llmDefaultBase},
        {"each from its own layer", {}, "https://option-llm",
         {{"QBR_DRIVER_TOKEN", "env-token"}},
         {{"QBR_SERVER_URL", "https://file"}, {"QBR_LLM_API_KEY", "file-key"}},
         "https://file", "env-token", "file-key", "https://option-llm"},
        {"other keys are ignored", {}, {},
         {{"QBR_EXEC", "x"}},
         {{"qbr_driver_token", "lower"}, {"TOKEN", "t"}},
         "", "", "", DriverConstants::llmDefaultBase},
    };
    for (const auto& c : cases) {
        Options options;
        options.server = c.serverOption;
        options.llmBase = c.llmBaseOption;
        // The environment comes first and the env file second. Both are the same map type, so
        // swapping them would compile and silently reverse the precedence.
        const DriverConfig config = buildConfig(options, {c.environment, c.envFile});
        EXPECT_EQ(config.server, c.server) << c.what;
        EXPECT_EQ(config.token, c.token) << c.what;
        EXPECT_EQ(config.llmKey, c.llmKey) << c.what;
        EXPECT_EQ(config.llmBase, c.llmBase) << c.what;
    }
}

TEST(CliConfig, CommandLineFieldsPassThroughAndDefaultsStay) {
    const DriverConfig defaults = buildConfig(Options{}, {});
    // A config straight from the constructor serves as the reference, so the engine's defaults
    // need not be repeated here.
    const DriverConfig engine("", "");
    EXPECT_EQ(defaults.description(), engine.description());
    EXPECT_EQ(defaults.execCommand, engine.execCommand);
    EXPECT_EQ(defaults.pollWait, engine.pollWait);
    EXPECT_EQ(defaults.maxLLMJobs, 256);
    // 1 << 30 is 1073741824 bytes, or 1 GiB.
    EXPECT_EQ(defaults.maxDownloadBytes, std::uint64_t{1} << 30);
    // These stay unset until an option gives them; a single one that is set fails the whole
    // expectation.
    EXPECT_FALSE(defaults.serveJobs || defaults.idleExit || defaults.idleClose || defaults.reapInterval ||
                 defaults.caCertPath || defaults.envFilePath || defaults.maxJobs || defaults.clientHeader);

    // The numbers differ from one another, so two fields copied crosswise would show up: the job
    // counts are 2, 7 and 3, the times 1.5, 4, 5 and 6.
    Options options;
    options.execCommand = "sim --fast";
    options.extraPathDirs = {"/opt/a", "/opt/b"};
    options.pollWait = 1.5;
    options.maxJobs = 2;
    options.maxLLMJobs = 7;
    options.serveJobs = 3;
    options.idleExit = 4.0;
    options.idleClose = 5.0;
    options.reapInterval = 6.0;
    options.sweepAll = options.noSweep = options.insecure = options.dryRun = options.checkLLM = true;
    options.caCertPath = "/ca.pem";
    options.clientHeader = "cli/1";
    // Only the path is carried over, into envFilePath; the file's values reach buildConfig()
    // through its second argument.
    options.envFile = "/e.env";
    options.maxDownloadBytes = 4096;
    const DriverConfig config = buildConfig(options, {});
    EXPECT_EQ(config.execCommand, "sim --fast");
    EXPECT_EQ(config.extraPathDirs, options.extraPathDirs);
    EXPECT_EQ(config.pollWait, 1.5);
    EXPECT_EQ(config.maxJobs, 2);
    EXPECT_EQ(config.maxLLMJobs, 7);
    EXPECT_EQ(config.serveJobs, 3);
    EXPECT_EQ(config.idleExit, 4.0);
    EXPECT_EQ(config.idleClose, 5.0);
    EXPECT_EQ(config.reapInterval, 6.0);
    EXPECT_TRUE(config.sweepAll && config.noSweep && config.insecure && config.dryRun && config.checkLLM);
    EXPECT_EQ(config.caCertPath, "/ca.pem");
    EXPECT_EQ(config.clientHeader, "cli/1");
    EXPECT_EQ(config.envFilePath, "/e.env");
    EXPECT_EQ(config.maxDownloadBytes, 4096u);
}

// One name is set, one is set to empty text and two are unset. The empty one stays in the map as
// an empty entry and the unset ones are absent; buildConfig() falls through in both cases. The
// variables are removed at the end, so later tests in the same process do not see them.
TEST(CliConfig, ReadsOnlyTheFourNamesFromTheEnvironment) {
    ::setenv("QBR_DRIVER_TOKEN", "from-env", 1);
    ::setenv("QBR_SERVER_URL", "", 1);
    ::unsetenv("QBR_LLM_API_KEY");
    ::unsetenv("QBR_LLM_BASE_URL");
    const auto values = configEnvironment();
    EXPECT_EQ(values, (std::map<std::string, std::string>{{"QBR_DRIVER_TOKEN", "from-env"}, {"QBR_SERVER_URL", ""}}));
    ::unsetenv("QBR_DRIVER_TOKEN");
    ::unsetenv("QBR_SERVER_URL");
}

}  // namespace
}  // namespace qbr
