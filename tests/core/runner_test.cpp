#include "runtime/runner.h"

#include "fake_server.h"
#include "memory_log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

namespace qbr {
namespace {

using nlohmann::json;
using namespace testkit;
namespace fs = std::filesystem;

using LogLine = testkit::MemoryLog::Entry;

class RecordingObserver final : public DriverObserver {
public:
    struct Connected {
        std::string username;
        std::int64_t userId;
        std::string serverVersion;
        bool operator==(const Connected&) const = default;
    };
    void driverConnected(const std::string& username, std::int64_t userId, const std::string& serverVersion) override {
        std::lock_guard<std::mutex> guard(lock_);
        connected.push_back({username, userId, serverVersion});
    }
    std::mutex lock_;
    std::vector<Connected> connected;
};

// A folder holding an executable "ego-browser", removed afterwards.
class ExecutorDir {
public:
    ExecutorDir() {
        std::string pattern = (fs::temp_directory_path() / "qbr-runner-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
        const std::string exe = path_ + "/ego-browser";
        std::ofstream(exe) << "#!/bin/sh\nexit 0\n";
        chmod(exe.c_str(), 0755);
    }
    ~ExecutorDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

const std::string envPath = "/home/u/.config/qbr/driver.env";
const std::string hint = "driver out of date — re-run the install command from the Browser driver card";

class RunnerTest : public ::testing::Test {
protected:
    FakeServer server;
    ExecutorDir executor;
    std::shared_ptr<testkit::MemoryLog> log = std::make_shared<testkit::MemoryLog>();
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();

    DriverConfig config() const {
        DriverConfig c(server.url(), "tok-abcd1234");
        c.extraPathDirs = {executor.path()};
        c.envFilePath = envPath;
        c.dryRun = true;
        return c;
    }
    std::vector<LogLine> banner(const std::string& llmLine =
                                    "llm key  : none — browser jobs only (enrich/apply stay off until a key is installed)") const {
        return {{"info", "server   : " + server.url()},
                {"info", "token    : …1234"},
                {"info", "executor : ego-browser nodejs"},
                {"info", llmLine}};
    }
};

std::vector<LogLine> operator+(std::vector<LogLine> a, const std::vector<LogLine>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(RunnerTest, StartUpOutcomes) {
    const std::string badCA = executor.path() + "/ca.pem";
    std::ofstream(badCA) << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    const std::string connected = "connected as tester (user 42) · driver v2026.09.04";
    const auto greeting = [](json changes) {
        json g = FakeServer::defaultGreeting();
        for (auto& [key, value] : changes.items()) g[key] = value;
        return FakeReply::json(g);
    };
    json withoutUser = FakeServer::defaultGreeting();
    withoutUser.erase("user");

    struct Case {
        std::string name;
        std::function<void(DriverConfig&)> configure;
        std::optional<FakeReply> hello;
        ExitReason expected;
        std::vector<LogLine> log = {};  // empty: the banner, then one error line with the reason's message
        bool greeted = true;       // whether the server saw a greeting
        bool messagePrefix = false;
    };
    const std::string refused = "http://192.168.1.5:8765 is plain http off loopback — the token would travel in "
                                "clear; use https:// or pass --insecure on a trusted network";
    Case cases[] = {
        {"no token, even with a refused URL",
         [](DriverConfig& c) {
             c.token = "";
             c.server = "http://192.168.1.5:8765";
         },
         {},
         ExitReason::badConfig("no driver token: export QBR_DRIVER_TOKEN, or put QBR_DRIVER_TOKEN=... in " + envPath +
                               " (chmod 600). Issue one in the UI."),
         {{"error", "no driver token: export QBR_DRIVER_TOKEN, or put QBR_DRIVER_TOKEN=... in " + envPath +
                        " (chmod 600). Issue one in the UI."}},
         false},
        {"plain http off loopback", [](DriverConfig& c) { c.server = "http://192.168.1.5:8765"; }, {},
         ExitReason::badConfig(refused), {{"error", refused}}, false},
        {"unsplittable command", [](DriverConfig& c) { c.execCommand = "ego-browser 'nodejs"; }, {},
         ExitReason::serverUnreachable("ValueError: No closing quotation"),
         {{"error", "ValueError: No closing quotation"}}, false},
        {"blank command", [](DriverConfig& c) { c.execCommand = "   "; }, {},
         ExitReason::noExecutor("executor not found: (empty)"), {{"error", "executor not found: (empty)"}}, false},
        {"empty first word", [](DriverConfig& c) { c.execCommand = "'' nodejs"; }, {},
         ExitReason::noExecutor("executor not found: (empty)"), {{"error", "executor not found: (empty)"}}, false},
        {"missing executor", [](DriverConfig& c) { c.execCommand = "no-such-executor-qbr nodejs"; }, {},
         ExitReason::noExecutor("executor not found: no-such-executor-qbr"),
         {{"error", "executor not found: no-such-executor-qbr"}}, false},
        {"CA file without a certificate", [&](DriverConfig& c) { c.caCertPath = badCA; }, {},
         ExitReason::serverUnreachable("SSLError: no certificate in " + badCA),
         {{"error", "SSLError: no certificate in " + badCA}}, false},
        {"CA file that cannot be read", [&](DriverConfig& c) { c.caCertPath = executor.path() + "/missing.pem"; },
         {}, ExitReason::serverUnreachable("OSError: "), {}, false, true},
        {"401", {}, FakeReply::text(401, "bad token"),
         ExitReason::tokenRevoked("token rejected: GET /api/driver/hello -> 401: bad token")},
        {"426", {}, FakeReply::text(426, "too old"),
         ExitReason::outOfDate("GET /api/driver/hello -> 426: too old\n" + hint)},
        {"503", {}, FakeReply::text(503, "down"), ExitReason::serverUnreachable("GET /api/driver/hello -> 503: down")},
        {"protocol 3", {}, greeting({{"protocol", 3}}),
         ExitReason::outOfDate("server speaks driver protocol 3, this driver speaks 2 — " + hint)},
        {"protocol two", {}, greeting({{"protocol", "two"}}),
         ExitReason::serverUnreachable("ValueError: invalid literal for int(): two")},
        {"protocol [2]", {}, greeting({{"protocol", json::array({2})}}),
         ExitReason::serverUnreachable("ValueError: invalid literal for int(): "), {}, true, true},
        {"protocol as text", {}, greeting({{"protocol", "2"}}), ExitReason::clean(),
         {{"success", connected}, {"warn", "dry run — not serving jobs"}}},
        {"protocol null", {}, greeting({{"protocol", nullptr}}), ExitReason::clean(),
         {{"success", connected}, {"warn", "dry run — not serving jobs"}}},
        {"no protocol, no user", {}, FakeReply::json(json::object()), ExitReason::clean(),
         {{"success", "connected as ? (user ?) · driver v2026.09.04"}, {"warn", "dry run — not serving jobs"}}},
        {"user without fields", {}, FakeReply::json(withoutUser), ExitReason::clean(),
         {{"success", "connected as ? (user ?) · driver v2026.09.04"}, {"warn", "dry run — not serving jobs"}}},
        {"greeting that is not JSON", {}, FakeReply::text(200, "<html>"),
         ExitReason::serverUnreachable("GET /api/driver/hello -> JSONDecodeError: "), {}, true, true},
        {"greeting that is not an object", {}, FakeReply::text(200, "[2]"),
         ExitReason::serverUnreachable("GET /api/driver/hello -> JSONDecodeError: body is not an object")},
        {"--check-llm without a key", [](DriverConfig& c) { c.checkLLM = true; }, {},
         ExitReason::badConfig("--check-llm: no LLM key — export QBR_LLM_API_KEY or put QBR_LLM_API_KEY=... in " +
                               envPath + " (chmod 600)"),
         {{"success", connected},
          {"error", "--check-llm: no LLM key — export QBR_LLM_API_KEY or put QBR_LLM_API_KEY=... in " + envPath +
                        " (chmod 600)"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearReplies();
        server.clearRequests();
        if (c.hello) server.setReply("GET", "/api/driver/hello", *c.hello);
        DriverConfig cfg = config();
        if (c.configure) c.configure(cfg);
        auto sink = std::make_shared<testkit::MemoryLog>();
        DriverRunner runner(cfg, sink);
        const ExitReason reason = runner.run();
        EXPECT_EQ(reason.kind(), c.expected.kind());
        EXPECT_EQ(reason.code(), c.expected.code());
        const auto lines = sink->entries();
        if (c.messagePrefix) {
            EXPECT_EQ(reason.message().substr(0, c.expected.message().size()), c.expected.message()) << reason.message();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), (LogLine{"error", reason.message()}));
        } else {
            EXPECT_EQ(reason, c.expected) << reason.message();
            std::vector<LogLine> expected = c.log;
            if (c.greeted) expected = banner() + (c.log.empty() ? std::vector<LogLine>{{"error", c.expected.message()}} : c.log);
            EXPECT_EQ(lines, expected);
        }
        EXPECT_EQ(server.requestsTo("/api/driver/hello").size(), c.greeted ? 1u : 0u);
        EXPECT_TRUE(server.requestsTo("/api/driver/poll").empty());
    }
}

TEST_F(RunnerTest, ADryRunEndsCleanAndReportsTheConnection) {
    server.setGreeting({{"protocol", 2}, {"user", {{"username", "ann"}, {"id", "17"}}}, {"driver_version", "2026.10.01"}});
    DriverRunner runner(config(), log, observer);
    EXPECT_EQ(runner.run(), ExitReason::clean());
    EXPECT_EQ(observer->connected, (std::vector<RecordingObserver::Connected>{{"ann", 17, "2026.10.01"}}));
    EXPECT_EQ(log->entries(), (banner() + std::vector<LogLine>{{"success", "connected as ann (user 17) · driver v2026.09.04"},
                                                             {"warn", "dry run — not serving jobs"}}));
    EXPECT_TRUE(server.requestsTo("/api/driver/poll").empty());
}

TEST_F(RunnerTest, AnUnknownUserIsReportedAsZero) {
    server.setGreeting(json::object());
    DriverRunner runner(config(), log);
    runner.setObserver(observer);
    EXPECT_EQ(runner.run(), ExitReason::clean());
    EXPECT_EQ(observer->connected, (std::vector<RecordingObserver::Connected>{{"?", 0, ""}}));
}

TEST_F(RunnerTest, SendsTheLLMSummaryAndNamesTheProviderHost) {
    DriverConfig c = config();
    c.llmKey = "sk-secret-wxyz";
    c.llmBase = "https://API.Example.com/v1//";
    c.clientHeader = "qbr-app/1";
    DriverRunner runner(c, log);
    EXPECT_EQ(runner.run(), ExitReason::clean());
    EXPECT_EQ(log->entries()[3], (LogLine{"info", "llm key  : …wxyz (api.example.com)"}));
    const auto hello = server.requestsTo("/api/driver/hello");
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(hello[0].header("X-QBR-Driver-LLM"),
              R"({"present": true, "last4": "wxyz", "base_url": "https://API.Example.com/v1"})");
    EXPECT_EQ(hello[0].header("X-QBR-Driver-Client"), "qbr-app/1");
    EXPECT_EQ(hello[0].header("Authorization"), "Bearer tok-abcd1234");
}

// Four characters, not four bytes: the last bytes of a key could be the tail of one character.
TEST_F(RunnerTest, ShowsTheLastFourCharactersOfANonASCIIKey) {
    DriverConfig c = config();
    c.llmKey = "sk-cl\xC3\xA9\xE2\x82\xAC\xC3\xB1";
    c.llmBase = "https://api.example.com";
    DriverRunner runner(c, log);
    EXPECT_EQ(runner.run(), ExitReason::clean());
    EXPECT_EQ(log->entries()[3], (LogLine{"info", "llm key  : \u2026l\xC3\xA9\xE2\x82\xAC\xC3\xB1 (api.example.com)"}));
    EXPECT_EQ(server.requestsTo("/api/driver/hello").at(0).header("X-QBR-Driver-LLM"),
              R"({"present": true, "last4": "l\u00e9\u20ac\u00f1", "base_url": "https://api.example.com"})");
}

TEST_F(RunnerTest, WithoutAKeyTheSummarySaysSo) {
    DriverConfig c = config();
    c.llmBase = "";
    DriverRunner runner(c, log);
    EXPECT_EQ(runner.run(), ExitReason::clean());
    EXPECT_EQ(server.requestsTo("/api/driver/hello").at(0).header("X-QBR-Driver-LLM"),
              R"({"present": false, "last4": null, "base_url": "https://api.deepseek.com"})");
}

TEST_F(RunnerTest, PlainHttpOffLoopbackPassesThePolicyWhenInsecure) {
    DriverConfig c = config();
    c.server = "http://192.168.1.5:8765";
    c.insecure = true;
    c.execCommand = "no-such-executor-qbr";  // ends the run before any traffic
    DriverRunner runner(c, log);
    EXPECT_EQ(runner.run(), ExitReason::noExecutor("executor not found: no-such-executor-qbr"));
}

TEST_F(RunnerTest, StopBeforeRunEndsBeforeServing) {
    DriverConfig c = config();
    c.dryRun = false;
    DriverRunner runner(c, log);
    runner.stop();
    EXPECT_EQ(runner.run(), ExitReason::stopped());
    EXPECT_EQ(log->entries(), (std::vector<LogLine>{{"warn", "stopping — killing jobs and closing their tabs"}} + banner() +
                             std::vector<LogLine>{{"success", "connected as tester (user 42) · driver v2026.09.04"},
                                                  {"warn", "stopped"}}));
    EXPECT_TRUE(server.requestsTo("/api/driver/poll").empty());
}

TEST_F(RunnerTest, StopDuringAHeldGreetingReturnsPromptly) {
    FakeReply held;
    held.holdUntil = "never";
    server.setReply("GET", "/api/driver/hello", held);
    DriverRunner runner(config(), log);
    auto run = std::async(std::launch::async, [&] { return runner.run(); });
    ASSERT_TRUE(server.waitForRequest("/api/driver/hello", 10.0));
    const auto start = std::chrono::steady_clock::now();
    runner.stop();
    runner.stop();  // a second stop is harmless
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    const ExitReason reason = run.get();
    EXPECT_EQ(reason.kind(), ExitReason::Kind::serverUnreachable);
    EXPECT_NE(reason.message().find("GET /api/driver/hello -> Cancelled: "), std::string::npos) << reason.message();
    const auto lines = log->entries();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), LogLine{"warn", "stopping — killing jobs and closing their tabs"}), 2);
    // The second stop may log after the run has ended; the run's own last word is the error.
    std::vector<LogLine> runLines;
    for (const LogLine& line : lines) {
        if (line.text != "stopping — killing jobs and closing their tabs") runLines.push_back(line);
    }
    ASSERT_FALSE(runLines.empty());
    EXPECT_EQ(runLines.back(), (LogLine{"error", reason.message()}));
}

TEST_F(RunnerTest, StopFromManyThreadsAtOnce) {
    DriverRunner runner(config(), log);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { runner.stop(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(log->entries().size(), 8u);
}

// Serving arrives with the serve loop; until then a run past its checks says so and ends.
TEST_F(RunnerTest, ARunWithABudgetServesItAndEndsClean) {
    DriverConfig c = config();
    c.dryRun = false;
    c.serveJobs = 1;
    c.pollWait = 1;
    server.queueJob({{"job_id", 1}, {"payload", "true"}});
    DriverRunner runner(c, log);
    EXPECT_EQ(runner.run(), ExitReason::clean());
    const auto entries = log->entries();
    EXPECT_NE(std::find(entries.begin(), entries.end(),
                        LogLine{"success", "serving up to 3 job(s) at once — ctrl-c to stop"}),
              entries.end());
    EXPECT_EQ(entries.back(), (LogLine{"success", "job 1: finished with exit 0"}));
    EXPECT_EQ(server.requestsTo("/api/driver/jobs/1/complete").size(), 1u);
}

TEST(RunnerHostname, LowerCasesTheHostOfAURL) {
    struct Case {
        const char* url;
        const char* host;
    } cases[] = {
        {"https://API.Example.COM/v1", "api.example.com"},
        {"https://api.deepseek.com", "api.deepseek.com"},
        {"https://user:pw@Host.example:8443/x", "host.example"},
        {"http://[::1]:9000/", "::1"},
        {"user@box:8080/x", "box:8080"},
        {"Box:8080", "Box:8080"},
        {"a://b@Host/x", "host"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(DriverRunner::hostname(c.url), c.host) << c.url;
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

TEST(RunnerChildEnvironment, DropsSecretsAndPutsTheExecutorFirstOnPath) {
    ScopedEnv path("PATH", "/usr/bin");
    ScopedEnv token("QBR_DRIVER_TOKEN", "secret-token");
    ScopedEnv key("QBR_LLM_API_KEY", "secret-key");
    ScopedEnv other("QBR_RUNNER_TEST_OTHER", "kept");
    auto env = DriverRunner::childEnvironment("/opt/tools/bin/ego-browser", {"/opt/tools/bin", "", "/x"});
    EXPECT_EQ(env["PATH"], "/opt/tools/bin:/x:/usr/bin");
    EXPECT_EQ(env.count("QBR_DRIVER_TOKEN"), 0u);
    EXPECT_EQ(env.count("QBR_LLM_API_KEY"), 0u);
    EXPECT_EQ(env["QBR_RUNNER_TEST_OTHER"], "kept");

    EXPECT_EQ(DriverRunner::childEnvironment("ego-browser", {"/x", "/x"})["PATH"], "/x:/usr/bin");
    EXPECT_EQ(DriverRunner::childEnvironment("/ego", {})["PATH"], "/:/usr/bin");
}

TEST(RunnerChildEnvironment, WithoutPathUsesTheDefaultSearchPath) {
    ScopedEnv path("PATH", nullptr);
    EXPECT_EQ(DriverRunner::childEnvironment("/opt/e/ego", {"/y"})["PATH"], "/opt/e:/y:/usr/local/bin:/usr/bin:/bin");
}

}  // namespace
}  // namespace qbr
