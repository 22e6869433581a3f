#include "runtime/runner.h"

#include "fake_provider.h"
#include "fake_server.h"
#include "loopback_ports.h"
#include "memory_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace qbr {
namespace {

using testkit::FakeProvider;
using testkit::FakeServer;
using LogLine = testkit::MemoryLog::Entry;

const std::string envPath = "/home/u/.config/qbr/driver.env";

// A dry run with --check-llm against the fake server, the executor being any program on PATH.
class LLMKeyCheck : public ::testing::Test {
protected:
    FakeServer server;
    FakeProvider provider{"/v1"};
    std::shared_ptr<testkit::MemoryLog> log = std::make_shared<testkit::MemoryLog>();

    DriverConfig config(const std::string& key, const std::string& base) const {
        DriverConfig c(server.url(), "tok-abcd1234");
        c.execCommand = "sh";
        c.envFilePath = envPath;
        c.dryRun = true;
        c.checkLLM = true;
        c.llmKey = key;
        c.llmBase = base;
        return c;
    }
    // The lines after the banner and the greeting.
    std::vector<LogLine> linesAfterGreeting() const {
        auto lines = log->entries();
        const auto connected = std::find_if(lines.begin(), lines.end(), [](const LogLine& line) {
            return line.text.rfind("connected as ", 0) == 0;
        });
        return connected == lines.end() ? lines : std::vector<LogLine>(connected + 1, lines.end());
    }
};

TEST_F(LLMKeyCheck, EndsTheRunByWhatTheProviderSays) {
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(testkit::closedLoopbackPort());
    struct Case {
        std::string name;
        std::string key;
        std::string base;  // empty: the fake provider
        std::optional<FakeProvider::Reply> models;
        ExitReason expected;
        bool prefixOnly = false;
    } cases[] = {
        {"accepted", "sk-live-wxyz", "", FakeProvider::Reply::json({{"data", nlohmann::json::array()}}),
         ExitReason::clean()},
        {"rejected", "sk-live-wxyz", "", FakeProvider::Reply::withStatus(401, "invalid key"),
         ExitReason::llmKeyRejected("the LLM provider at 127.0.0.1 rejected the key …wxyz — check QBR_LLM_API_KEY")},
        {"provider failing", "sk-live-wxyz", "", FakeProvider::Reply::withStatus(502, " bad\ngateway "),
         ExitReason::serverUnreachable("could not validate the LLM key against 127.0.0.1: unreachable: HTTP 502 bad "
                                       "gateway")},
        {"unreachable provider", "sk-live-wxyz", unreachable, std::nullopt,
         ExitReason::serverUnreachable(
             "could not validate the LLM key against 127.0.0.1: unreachable: provider unreachable: URLError: "),
         true},
        {"no key", "", "", std::nullopt,
         ExitReason::badConfig("--check-llm: no LLM key — export QBR_LLM_API_KEY or put QBR_LLM_API_KEY=... in " +
                               envPath + " (chmod 600)")},
        {"unusable base URL", "sk-live-wxyz", "ftp://models.example.com", std::nullopt,
         ExitReason::badConfig(
             "--check-llm: LLM base URL must be http(s)://host[:port][/path], got 'ftp://models.example.com'")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log = std::make_shared<testkit::MemoryLog>();
        const std::size_t asked = provider.requestCount();
        if (c.models) provider.pushModels(*c.models);

        DriverRunner runner(config(c.key, c.base.empty() ? provider.baseURL() + "/" : c.base), log);
        const ExitReason reason = runner.run();

        EXPECT_EQ(reason.kind(), c.expected.kind());
        if (c.prefixOnly) {
            EXPECT_EQ(reason.message().rfind(c.expected.message(), 0), 0u) << reason.message();
        } else {
            EXPECT_EQ(reason, c.expected) << reason.message();
        }
        const auto after = linesAfterGreeting();
        if (c.expected == ExitReason::clean()) {
            EXPECT_EQ(after, (std::vector<LogLine>{{"success", "llm key …wxyz accepted by 127.0.0.1"},
                                                   {"warn", "dry run — not serving jobs"}}));
        } else {
            EXPECT_EQ(after, (std::vector<LogLine>{{"error", reason.message()}}));
        }
        EXPECT_EQ(provider.requestCount(), asked + (c.models ? 1 : 0));
        if (c.models) {
            const auto request = provider.requests().back();
            EXPECT_EQ(request.method, "GET");
            EXPECT_EQ(request.target, "/v1/models");
            EXPECT_EQ(request.header("Authorization"), "Bearer " + c.key);
        }
    }
    EXPECT_TRUE(server.requestsTo("/api/driver/poll").empty());
}

TEST_F(LLMKeyCheck, ACodeOfSevenForARejectedKey) {
    provider.pushModels(FakeProvider::Reply::withStatus(403, "forbidden"));
    DriverRunner runner(config("sk-abcd", provider.baseURL()), log);
    EXPECT_EQ(runner.run().code(), 7);
}

// A stop is no verdict on the key: the run ends as stopped (130) with no error line.
TEST_F(LLMKeyCheck, AStopEndsACheckInFlightAsAQuietStop) {
    auto held = FakeProvider::Reply::json({{"data", nlohmann::json::array()}});
    held.hold = true;
    provider.pushModels(held);
    DriverRunner runner(config("sk-abcd", provider.baseURL()), log);
    auto run = std::async(std::launch::async, [&] { return runner.run(); });
    ASSERT_TRUE(provider.waitForHeld(1, 10.0));
    const auto start = std::chrono::steady_clock::now();
    runner.stop();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    EXPECT_EQ(run.get(), ExitReason::stopped());
    for (const auto& line : log->entries()) EXPECT_NE(line.level, "error") << line.text;
    EXPECT_EQ(log->entries().back(), (LogLine{"warn", "stopped"}));
}

TEST_F(LLMKeyCheck, AStopBeforeTheCheckEndsItAsAQuietStopToo) {
    DriverRunner runner(config("sk-abcd", provider.baseURL()), log);
    runner.stop();
    EXPECT_EQ(runner.run(), ExitReason::stopped());
    EXPECT_EQ(provider.requestCount(), 0u);
    for (const auto& line : log->entries()) EXPECT_NE(line.level, "error") << line.text;
}

}  // namespace
}  // namespace qbr
