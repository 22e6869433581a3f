// The supervisor with the real engine against the fake server: the runs that need no serving
// (a dry run, a revoked token, an unreachable server, a stop during the greeting).
#include "driver_supervisor.h"

#include "fake_server.h"
#include "fast_timings.h"
#include "file_log.h"
#include "manual_clock.h"
#include "real_driver_factory.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>
#include <sstream>

namespace qbr {
namespace {

using State = DriverSupervisor::State;
using Kind = State::Kind;

// Joins a supervisor to the real engine with shortened timings, while the supervisor's own timers
// run on a manual clock. Engine threads and network calls take real time, but retry and drain
// timers fire only when a test advances the clock.
class EngineHarness {
public:
    EngineHarness()
        : clock(std::make_shared<ManualClock>(std::chrono::system_clock::now())),
          log(std::make_shared<FileLog>(std::filesystem::path(dir.path().toStdString()) / "logs")),
          supervisor(std::make_unique<DriverSupervisor>(
              std::make_shared<RealDriverFactory>(testkit::fastTimings()), log, clock, 60, 30)) {
        supervisor->setOnExit([this](const ExitReason& reason) { exits.push_back(reason); });
    }
    // Waits for the run to end while the supervisor and the log still exist. The 75 s drain limit
    // counts on the manual clock, which does not move here, so the real bound is the 30 s of
    // waitUntil. Without a run, stopped is true from the start.
    ~EngineHarness() {
        bool stopped = !supervisor->hasRun();
        supervisor->stop(75, [&] { stopped = true; });
        test::waitUntil([&] { return stopped; }, 30);
    }

    DriverSupervisor::ConfigProvider provider(std::string server, bool dryRun) {
        // Captures by value because the supervisor keeps the provider and calls it again for each
        // launch, long after the arguments are gone.
        return [server, dryRun] {
            DriverConfig config(server, "qbr_e2e_token_abcd");
            config.execCommand = std::string(QBR_TESTKIT_DIR) + "/ego-browser-sim";
            config.dryRun = dryRun;
            // A short poll wait keeps a serving run from sitting in one request for long.
            config.pollWait = 0.2;
            config.noSweep = true;
            return std::optional<DriverConfig>(config);
        };
    }
    // Counts the exits since the harness was made, so waiting for a second one takes 2, not 1.
    bool waitForExits(std::size_t n) {
        return test::waitUntil([&] { return exits.size() >= n; }, 30);
    }
    std::string fileLog() const {
        std::ifstream in(log->filePath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    QTemporaryDir dir;
    test::LogCapture capture;
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<FileLog> log;
    std::unique_ptr<DriverSupervisor> supervisor;
    std::vector<ExitReason> exits;
};

TEST(DriverSupervisorWithTheEngine, ADryRunConnectsAndEndsIdle) {
    testkit::FakeServer server;
    EngineHarness h;
    int connected = 0;
    // A dry run passes through running on its way back to idle. Counting in the signal catches
    // that short state, which polling from outside could miss.
    QObject::connect(h.supervisor.get(), &DriverSupervisor::stateChanged, [&] {
        if (h.supervisor->state() == State::running()) ++connected;
    });
    h.supervisor->start(h.provider(server.url(), true));
    ASSERT_TRUE(h.waitForExits(1)) << h.fileLog();
    EXPECT_EQ(h.exits[0], ExitReason::clean());
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(h.supervisor->state(), State::idle());
    EXPECT_EQ(h.supervisor->username(), QStringLiteral("tester"));
    EXPECT_EQ(h.supervisor->serverVersion(), QStringLiteral("2026.09.04"));
    const std::string text = h.fileLog();
    EXPECT_NE(text.find("» driver run #1 starting (server " + server.url() + ", token ····abcd, key none)"),
              std::string::npos) << text;
    EXPECT_NE(text.find("· server   : " + server.url()), std::string::npos) << text;
    EXPECT_NE(text.find("» connected as tester (server driver v2026.09.04)"), std::string::npos) << text;
    EXPECT_NE(text.find("! dry run — not serving jobs"), std::string::npos) << text;
    EXPECT_NE(text.find("» driver run #1 ended: exit 0 after "), std::string::npos) << text;
    EXPECT_EQ(text.find("qbr_e2e_token_abcd"), std::string::npos) << "the token is never written in full";
}

TEST(DriverSupervisorWithTheEngine, ARevokedTokenStopsAndShowsWhy) {
    testkit::FakeServer server;
    // The reply must be in place before the start, as the greeting is the first thing the engine
    // asks for.
    server.setReply("GET", "/api/driver/hello", testkit::FakeReply::text(401, "token revoked"));
    EngineHarness h;
    h.supervisor->start(h.provider(server.url(), false));
    ASSERT_TRUE(h.waitForExits(1)) << h.fileLog();
    EXPECT_EQ(h.exits[0].kind(), ExitReason::Kind::tokenRevoked);
    EXPECT_EQ(h.supervisor->state(), State::stopped(h.exits[0]));
    ASSERT_TRUE(h.supervisor->lastError().has_value());
    EXPECT_TRUE(h.supervisor->lastError()->startsWith(QStringLiteral("token rejected: "))) << h.fileLog();
    // Well past the 30 s retry delay, so a retry timer set by mistake would have fired and raised
    // the generation.
    h.clock->advance(120);
    EXPECT_EQ(h.supervisor->generation(), 1) << "a revoked token is not retried";
}

TEST(DriverSupervisorWithTheEngine, AnUnreachableServerBacksOffAndRetries) {
    std::string url;
    {
        testkit::FakeServer gone;  // its port is free again once it is destroyed
        url = gone.url();
    }
    EngineHarness h;
    h.supervisor->start(h.provider(url, false));
    ASSERT_TRUE(h.waitForExits(1)) << h.fileLog();
    EXPECT_EQ(h.exits[0].kind(), ExitReason::Kind::serverUnreachable);
    EXPECT_EQ(h.supervisor->state().kind(), Kind::backoff);
    // The manual clock has not moved, so the run counts as 0 s long however long the refused
    // connection really took. That is under the 60 s needed for an immediate restart and leads to
    // the backoff.
    EXPECT_TRUE(h.capture.contains(QStringLiteral("[Supervisor] exit 1 after 0s — retry in 30s")));
    // The timer fires inside advance, so the new generation can be checked on the next line
    // without waiting.
    h.clock->advance(30);
    EXPECT_EQ(h.supervisor->generation(), 2);
    ASSERT_TRUE(h.waitForExits(2)) << h.fileLog();
    EXPECT_EQ(h.supervisor->state().kind(), Kind::backoff);
}

TEST(DriverSupervisorWithTheEngine, StopCutsAHangingGreetingShort) {
    testkit::FakeServer server;
    testkit::FakeReply hang = testkit::FakeReply::json(testkit::FakeServer::defaultGreeting());
    // Nothing releases this hold, so the greeting can end only by being cut off.
    hang.holdUntil = "never";
    server.setReply("GET", "/api/driver/hello", hang);
    EngineHarness h;
    h.supervisor->start(h.provider(server.url(), false));
    // Makes sure the engine is really inside the request. A stop sent earlier might find it before
    // the greeting.
    ASSERT_TRUE(server.waitForRequest("/api/driver/hello", 10).has_value());
    bool stopped = false;
    h.supervisor->stop(75, [&] { stopped = true; });
    ASSERT_TRUE(test::waitUntil([&] { return stopped; }, 30)) << h.fileLog();
    EXPECT_EQ(h.supervisor->state(), State::idle());
    // The clock was not advanced, so the completion cannot come from the drain timeout: the engine
    // itself returned, and its exit was reported once.
    EXPECT_FALSE(h.supervisor->isDraining());
    EXPECT_EQ(h.exits.size(), 1u);
    EXPECT_NE(h.fileLog().find("! stopping — killing jobs and closing their tabs"), std::string::npos) << h.fileLog();
}

}  // namespace
}  // namespace qbr
