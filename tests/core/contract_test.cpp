/*
 * Pins down the small rules that the rest of the driver relies on: how a config describes itself
 * without showing its secrets, which exit code goes with which ending, which observer methods may
 * be left out, which server URLs are refused, and how the executor command is found. Most tests
 * run a table of inputs against exact expected values, so a change of wording in a message or
 * description has to be made here as well. The tests share no state; only the executor lookup
 * builds files, in a temporary directory of its own.
 */
#include "runtime/contract.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qbr {
namespace {

namespace fs = std::filesystem;

TEST(DriverConfigDescription, DefaultsAndMasks) {
    // The loop builds each config with the token tok-abcdef, shown here as an ellipsis and its
    // last four characters, cdef. A maxJobs that was not set prints as the word server, which
    // keeps it distinct from an explicit 0 further down.
    const std::string defaults =
        "DriverConfig(server: http://s, token: \u2026cdef, exec: ego-browser nodejs, llmKey: none, "
        "llmBase: https://api.deepseek.com, maxJobs: server, pollWait: 25.0, insecure: false, dryRun: false, "
        "checkLLM: false, client: none)";
    struct Case {
        const char* name;
        // Applied to a fresh config for each case, so a case names only the fields in which it
        // differs from the defaults.
        std::function<void(DriverConfig&)> change;
        std::string expected;
    } cases[] = {
        {"defaults", [](DriverConfig&) {}, defaults},
        {"empty token", [](DriverConfig& c) { c.token = ""; },
         "DriverConfig(server: http://s, token: none, exec: ego-browser nodejs, llmKey: none, "
         "llmBase: https://api.deepseek.com, maxJobs: server, pollWait: 25.0, insecure: false, dryRun: false, "
         "checkLLM: false, client: none)"},
        {"short secrets", [](DriverConfig& c) { c.token = "xyz"; c.llmKey = "abcd"; },
         "DriverConfig(server: http://s, token: \u2026xyz, exec: ego-browser nodejs, llmKey: \u2026abcd, "
         "llmBase: https://api.deepseek.com, maxJobs: server, pollWait: 25.0, insecure: false, dryRun: false, "
         "checkLLM: false, client: none)"},
        {"non-ASCII key keeps whole characters", [](DriverConfig& c) { c.llmKey = "sk-\u00e9\u00e9\u2713x"; },
         "DriverConfig(server: http://s, token: \u2026cdef, exec: ego-browser nodejs, llmKey: \u2026\u00e9\u00e9"
         "\u2713x, llmBase: https://api.deepseek.com, maxJobs: server, pollWait: 25.0, insecure: false, "
         "dryRun: false, checkLLM: false, client: none)"},
        {"every listed field set",
         [](DriverConfig& c) {
             c.execCommand = "node run.js";
             // Masked to its last four characters, 9876. A secret of four characters or fewer, as
             // in the short case above, is printed whole after the ellipsis.
             c.llmKey = "sk-secret-9876";
             c.llmBase = "https://llm.local/v1";
             c.maxJobs = 3;
             c.pollWait = 2.5;
             c.insecure = true;
             c.dryRun = true;
             c.checkLLM = true;
             c.clientHeader = "app/1.0";
         },
         "DriverConfig(server: http://s, token: \u2026cdef, exec: node run.js, llmKey: \u20269876, "
         "llmBase: https://llm.local/v1, maxJobs: 3, pollWait: 2.5, insecure: true, dryRun: true, "
         "checkLLM: true, client: app/1.0)"},
        {"unlisted fields stay out",
         [](DriverConfig& c) {
             // Setting these must leave the text equal to the defaults. A field that is added to
             // the description has to move from here to the case above.
             c.serveJobs = 5;
             c.idleExit = 1.0;
             c.idleClose = 2.0;
             c.reapInterval = 3.0;
             c.sweepAll = true;
             c.noSweep = true;
             c.caCertPath = "/ca.pem";
             c.extraPathDirs = {"/opt/bin"};
             c.envFilePath = "/env";
         },
         defaults},
        {"maxJobs zero is printed", [](DriverConfig& c) { c.maxJobs = 0; c.pollWait = 1e-5; },
         "DriverConfig(server: http://s, token: \u2026cdef, exec: ego-browser nodejs, llmKey: none, "
         "llmBase: https://api.deepseek.com, maxJobs: 0, pollWait: 1e-05, insecure: false, dryRun: false, "
         "checkLLM: false, client: none)"},
    };
    for (const auto& c : cases) {
        DriverConfig config("http://s", "tok-abcdef");
        c.change(config);
        EXPECT_EQ(config.description(), c.expected) << c.name;
    }
}

TEST(ExitReasonTest, CodesMessagesAndEquality) {
    struct Case {
        ExitReason reason;
        int code;
        std::string message;
    } cases[] = {
        {ExitReason::serverUnreachable("a"), 1, "a"}, {ExitReason::badConfig("b"), 2, "b"},
        {ExitReason::tokenRevoked("c"), 3, "c"},      {ExitReason::outOfDate("d"), 6, "d"},
        {ExitReason::llmKeyRejected("e"), 7, "e"},    {ExitReason::noExecutor("f"), 127, "f"},
        {ExitReason::clean(), 0, ""},                 {ExitReason::stopped(), 130, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.reason.code(), c.code) << c.message;
        EXPECT_EQ(c.reason.message(), c.message);
    }
    // Equality looks at both the kind and the message: the next two checks differ first in the
    // text alone, then in the kind alone. Clean and stopped both have an empty message, so only
    // their kind tells them apart.
    EXPECT_EQ(ExitReason::outOfDate("x"), ExitReason::outOfDate("x"));
    EXPECT_NE(ExitReason::outOfDate("x"), ExitReason::outOfDate("y"));
    EXPECT_NE(ExitReason::outOfDate("x"), ExitReason::tokenRevoked("x"));
    EXPECT_EQ(ExitReason::clean(), ExitReason::clean());
    EXPECT_NE(ExitReason::clean(), ExitReason::stopped());
}

TEST(DriverObserverTest, OnlyConnectedNeedsABody) {
    // This struct can be created only while driverConnected is the one method without a default
    // body; a second pure virtual method would stop the test from compiling.
    struct Connected : DriverObserver {
        void driverConnected(const std::string& username, std::int64_t userId, const std::string&) override {
            seen = username + "#" + std::to_string(userId);
        }
        std::string seen;
    };
    auto observer = std::make_shared<Connected>();
    // The calls go through the base reference, so the inherited bodies really run and are shown to
    // accept ordinary arguments.
    DriverObserver& base = *observer;
    base.driverBusyLanesChanged({"a"});
    base.driverJobStarted(1, "a", "browser");
    base.driverJobFinished(1, "a", 0, std::nullopt);
    base.driverRetrying("down", 30.0);
    base.driverConnected("ada", 7, "1.0");
    EXPECT_EQ(observer->seen, "ada#7");
}

TEST(ServerURLPolicyTest, RefusesPlainHttpOffLoopbackAndURLsWithoutAScheme) {
    // Both texts begin with a space because the refusal starts with the server text exactly as it
    // was given.
    const std::string plain =
        " is plain http off loopback — the token would travel in clear; use https:// or pass --insecure on a "
        "trusted network";
    const std::string noScheme = " has no scheme — write http:// or https://";
    // The table names the kind of refusal, and the switch below builds the full message from it.
    enum Refused { no, plainHttp, schemeless };
    struct Case {
        const char* server;
        bool insecure;
        Refused refused;
    } cases[] = {
        {"http://127.0.0.1:8765", false, no},
        {"http://127.0.0.1", false, no},
        {"http://localhost", false, no},
        {"http://localhost:8765/base/", false, no},
        {"http://[::1]:8765", false, no},
        {"http://192.168.1.5:8765", false, plainHttp},
        {"http://192.168.1.5:8765", true, no},
        {"http://example.com/", false, plainHttp},
        {"https://example.com", false, no},
        {"https://192.168.1.5:8443", false, no},
        {"ftp://example.com", false, no},
        // The host must be the one the request really reaches.
        {"http://127.0.0.1:x@example.com", false, plainHttp},
        {"http://localhost@example.com/", false, plainHttp},
        {"http://example.com?@127.0.0.1", false, plainHttp},
        {"http://example.com#@127.0.0.1", false, plainHttp},
        {"http://example.com/x://127.0.0.1", false, plainHttp},
        {"http://127.0.0.1.example.com", false, plainHttp},
        // A capitalised scheme still sends the token as plain http.
        {"HTTP://example.com", false, plainHttp},
        {"Http://example.com", true, no},
        {"http://", false, plainHttp},
        // Without a scheme no request can be sent at all, on loopback or with --insecure too.
        {"example.com:8765", false, schemeless},
        {"localhost:8765", false, schemeless},
        {"127.0.0.1:8765", true, schemeless},
        {"example.com/x://y", false, schemeless},
        {"://example.com", false, schemeless},
        // Blank text is no URL at all: not this policy's to name.
        {"", false, no},
        {"   ", false, no},
    };
    for (const auto& c : cases) {
        const auto refusal = ServerURLPolicy::refusal(c.server, c.insecure);
        switch (c.refused) {
        case no: EXPECT_EQ(refusal, std::nullopt) << c.server; break;
        case plainHttp: EXPECT_EQ(refusal, std::string(c.server) + plain) << c.server; break;
        case schemeless: EXPECT_EQ(refusal, std::string(c.server) + noScheme) << c.server; break;
        }
    }
}

TEST(ExecutorLocate, SplitsThenSearchesExtraDirectoriesFirst) {
    // A writable array, since mkdtemp replaces the six X characters in place.
    char pattern[] = "/tmp/qbr-locate-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    // The space in the name matters for the quoted command below: without its quotes the path
    // would be split into two words.
    fs::create_directories(root / "my bin");
    const std::string exe = (root / "my bin" / "ego-browser").string();
    // The temporary stream closes at the end of this statement, so the script is fully written
    // before its mode is changed.
    std::ofstream(exe) << "#!/bin/sh\n";
    ::chmod(exe.c_str(), 0755);
    const std::string extra = (root / "my bin").string();

    // The command is split as a shell would do it and only the first word is looked up, so nodejs
    // plays no part in the result.
    EXPECT_EQ(Executor::locate("ego-browser nodejs", {extra}), exe);
    EXPECT_EQ(Executor::locate("'" + exe + "' nodejs", {}), exe);
    // An unknown name gives no result, and neither does a command without a usable first word:
    // empty, blank, or an empty pair of quotes. The last two cases cannot be split at all, one for
    // its open quote and one for its trailing backslash.
    EXPECT_EQ(Executor::locate("qbr-no-such-command-here", {extra}), std::nullopt);
    EXPECT_EQ(Executor::locate("", {extra}), std::nullopt);
    EXPECT_EQ(Executor::locate("   ", {extra}), std::nullopt);
    EXPECT_EQ(Executor::locate("'' nodejs", {extra}), std::nullopt);
    EXPECT_EQ(Executor::locate("'ego-browser nodejs", {extra}), std::nullopt);
    EXPECT_EQ(Executor::locate("ego-browser\\", {extra}), std::nullopt);
    fs::remove_all(root);
}

}  // namespace
}  // namespace qbr
