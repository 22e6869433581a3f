/*
 * Drives the supervisor's state machine with a fake engine whose reports and endings the tests
 * choose. Time is a manual clock, so backoff and drain limits are reached exactly and without
 * waiting. Engine threads hand their reports and endings over as posted Qt events, and a test has
 * to deliver these before it looks at the state. The cases follow a run from launch through retry,
 * stop, drain and hold, with the rule that no two engines run at once: a launch asked for during a
 * drain waits until the old run has returned. Checks read the state, the file log and the captured
 * app log.
 */
#include "driver_supervisor.h"

#include "fake_driver_factory.h"
#include "file_log.h"
#include "manual_clock.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>
#include <sstream>

namespace qbr {
namespace {

using State = DriverSupervisor::State;
using Kind = State::Kind;
using test::FakeRun;

// A fixed instant, so that the end of a backoff can be written as an exact date in the expected
// states.
const Date start = std::chrono::system_clock::from_time_t(1'800'000'000);

std::optional<DriverConfig> config(std::string token = "qbr_token_abcd", std::string key = "") {
    DriverConfig c("https://qbr.example", std::move(token));
    c.llmKey = std::move(key);
    return c;
}

// One supervisor on a manual clock with a fake engine, its file log in a temporary folder, and
// the app log captured.
class Harness {
public:
    Harness()
        : factory(std::make_shared<test::FakeDriverFactory>()),
          clock(std::make_shared<ManualClock>(start)),
          log(std::make_shared<FileLog>(std::filesystem::path(dir.path().toStdString()) / "logs")),
          supervisor(std::make_unique<DriverSupervisor>(factory, log, clock, 60, 30)) {
        // Records only the ends that the supervisor passes on. The end of a drained run does not
        // show up here.
        supervisor->setOnExit([this](const ExitReason& reason) { exits.push_back(reason); });
    }
    ~Harness() {
        // The order matters: a fake run returns only once it is told to finish, so this comes
        // before the wait. The supervisor goes next, while the vector its exit callback writes to
        // still exists, as members declared after it would otherwise be destroyed first. Then the
        // started threads are waited for, and events they posted are delivered to whoever is left.
        factory->finishAll();
        supervisor.reset();
        test::waitUntil([this] {
            for (const auto& run : factory->runs) {
                // Runs whose thread never entered run() are passed over, as they would never count
                // as returned.
                if (run->started() && !run->returned()) return false;
            }
            return true;
        });
        QCoreApplication::sendPostedEvents();
    }

    DriverSupervisor::ConfigProvider provider(std::string token = "qbr_token_abcd", std::string key = "") {
        return [this, token, key] {
            // Counted so that a test can see that every launch asks for the configuration anew.
            ++providerCalls;
            return config(token, key);
        };
    }

    // The n-th run made (0-based), once its thread has entered run().
    FakeRun& run(std::size_t n) {
        EXPECT_TRUE(test::waitUntil([&] { return factory->runs.size() > n && factory->runs[n]->started(); }))
            << "run " << n << " never started";
        // The failed expectation above does not leave the function, so at() is what keeps a run
        // that was never made from being read out of bounds: it throws instead.
        return *factory->runs.at(n);
    }

    // Ends the n-th run and waits until the supervisor has taken its end in.
    void end(std::size_t n, ExitReason reason) {
        FakeRun& r = run(n);
        r.finish(std::move(reason));
        // Runs are indexed from 0 but logged from 1, so the end of run 0 is looked for as "run
        // #1". This fits as long as each launch makes exactly one run.
        const std::string g = std::to_string(n + 1);
        EXPECT_TRUE(test::waitUntil([&] {
            // An end is taken in by one of three routes, each with its own words: a current run
            // and a drained one are noted in the file log, a stale one only in the app log.
            const std::string text = fileLog();
            return text.find("driver run #" + g + " ended") != std::string::npos ||
                   text.find("drained run #" + g + " returned") != std::string::npos ||
                   capture.containsPart(QString::fromStdString("stale run #" + g + " ended"));
        })) << "the end of run " << g << " was not taken in";
    }

    // Delivers the reports engine threads have posted so far.
    static void deliver() { QCoreApplication::sendPostedEvents(); }

    std::string fileLog() const {
        std::ifstream in(log->filePath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Lines of the file log without their time stamps.
    std::vector<std::string> fileLines() const {
        std::vector<std::string> lines;
        std::istringstream in(fileLog());
        // The time stamp and the space after it fill the first 20 characters. A shorter line would
        // make substr throw, so each line must carry its stamp.
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(20));
        return lines;
    }

    QTemporaryDir dir;
    test::LogCapture capture;
    std::shared_ptr<test::FakeDriverFactory> factory;
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<FileLog> log;
    std::unique_ptr<DriverSupervisor> supervisor;
    std::vector<ExitReason> exits;
    int providerCalls = 0;
};

TEST(DriverSupervisor, StartsOnAThreadOfItsOwnAndSaysSoInTheFileLog) {
    Harness h;
    EXPECT_EQ(h.supervisor->state(), State::idle());
    h.supervisor->start(h.provider("qbr_token_abcd", "sk-key-wxyz"));
    // The state changes inside start itself, before the engine thread has reported anything.
    EXPECT_EQ(h.supervisor->state(), State::starting());
    FakeRun& run = h.run(0);
    EXPECT_EQ(run.threadName(), "qbr-driver-1");
    EXPECT_EQ(run.config.token, "qbr_token_abcd");
    EXPECT_EQ(run.log, h.log) << "the file log is the engine's log sink";
    EXPECT_EQ(h.supervisor->generation(), 1);
    EXPECT_TRUE(h.supervisor->hasRun());
    // Compares the whole log, so a second line written at the start would fail here as well.
    EXPECT_EQ(h.fileLines(), (std::vector<std::string>{
                                 "» driver run #1 starting (server https://qbr.example, token ····abcd, key ····wxyz)"}));
    EXPECT_TRUE(h.capture.contains(QStringLiteral("[Supervisor] idle → starting")));
}

TEST(DriverSupervisor, MasksAMissingTokenAndKeyInTheStartLine) {
    Harness h;
    h.supervisor->start(h.provider("", ""));
    h.run(0);
    // The two gaps are worded differently: a missing token reads "(none)", a missing key reads
    // "none".
    EXPECT_EQ(h.fileLines().at(0), "» driver run #1 starting (server https://qbr.example, token (none), key none)");
}

TEST(DriverSupervisor, WithoutAConfigurationItStopsAndAsksForPairing) {
    Harness h;
    h.supervisor->start([] { return std::optional<DriverConfig>(); });
    EXPECT_EQ(h.supervisor->state(),
              State::stopped(ExitReason::badConfig("not connected — press Connect to website in Setup")));
    EXPECT_TRUE(h.factory->runs.empty());
    h.supervisor->restart();  // a provider is stored: it is asked again
    EXPECT_TRUE(h.factory->runs.empty());
    // A null provider is accepted and launches nothing either.
    h.supervisor->start(nullptr);
    EXPECT_TRUE(h.factory->runs.empty());
}

TEST(DriverSupervisor, EveryEndOfARunLeadsToItsState) {
    struct Case {
        const char* name;
        ExitReason reason;
        // Seconds the manual clock moves before the run ends. They matter only for an unreachable
        // server: a run of exactly 60 s is relaunched at once, while one of 59.9 s waits 30 s
        // more, so its backoff ends 89.9 s after the start.
        double lasted;
        State expected;
        bool updateAvailable;
    } cases[] = {
        {"clean", ExitReason::clean(), 5, State::idle(), false},
        {"stopped", ExitReason::stopped(), 5, State::idle(), false},
        {"badConfig", ExitReason::badConfig("bad url"), 5, State::stopped(ExitReason::badConfig("bad url")), false},
        {"tokenRevoked", ExitReason::tokenRevoked("revoked"), 5, State::stopped(ExitReason::tokenRevoked("revoked")), false},
        {"llmKeyRejected", ExitReason::llmKeyRejected("no"), 5, State::stopped(ExitReason::llmKeyRejected("no")), false},
        {"noExecutor", ExitReason::noExecutor("executor not found: ego-browser"), 5,
         State::stopped(ExitReason::noExecutor("executor not found: ego-browser")), false},
        {"outOfDate", ExitReason::outOfDate("update"), 5, State::stopped(ExitReason::outOfDate("update")), true},
        {"unreachable after exactly 60 s", ExitReason::serverUnreachable("down"), 60, State::starting(), false},
        {"unreachable after 59.9 s", ExitReason::serverUnreachable("down"), 59.9,
         State::backoff(addSeconds(start, 59.9 + 30), QStringLiteral("down")), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case, so that no timer, error or exit is carried over from the
        // one before.
        Harness h;
        h.supervisor->start(h.provider());
        h.run(0);
        h.clock->advance(c.lasted);
        h.end(0, c.reason);
        EXPECT_EQ(h.supervisor->state(), c.expected) << h.supervisor->state().description().toStdString();
        EXPECT_EQ(h.supervisor->updateAvailable(), c.updateAvailable);
        EXPECT_EQ(h.exits, std::vector<ExitReason>{c.reason});
        // Clean and stopped carry no message, and the last error then stays empty instead of
        // becoming an empty string.
        if (c.reason.message().empty()) {
            EXPECT_EQ(h.supervisor->lastError(), std::nullopt);
        } else {
            EXPECT_EQ(h.supervisor->lastError(), QString::fromStdString(c.reason.message()));
        }
        // Starting appears as an expected state only where the supervisor relaunches, so it tells
        // whether a second engine must exist.
        const bool relaunched = c.expected == State::starting();
        EXPECT_EQ(h.factory->runs.size(), relaunched ? 2u : 1u);
        EXPECT_EQ(h.supervisor->hasRun(), relaunched);
    }
}

TEST(DriverSupervisor, AnUnreachableServerRestartsAtOnceAfterAMinuteAndLogsWhy) {
    Harness h;
    h.supervisor->start(h.provider());
    h.run(0);
    // Logged durations are cut to whole seconds, not rounded: 61.7 becomes "61s" in both logs.
    h.clock->advance(61.7);
    h.end(0, ExitReason::serverUnreachable("GET /api/driver/hello -> timed out"));
    EXPECT_EQ(h.run(1).threadName(), "qbr-driver-2");
    EXPECT_EQ(h.providerCalls, 2) << "each launch reads the configuration again";
    EXPECT_TRUE(h.capture.contains(QStringLiteral("[Supervisor] exit 1 after 61s — restarting immediately")));
    EXPECT_EQ(h.fileLines().at(1), "» driver run #1 ended: exit 1 — GET /api/driver/hello -> timed out after 61s");
}

TEST(DriverSupervisor, ABackoffRelaunchesWhenItsTimerFires) {
    Harness h;
    h.supervisor->start(h.provider());
    h.run(0);
    h.clock->advance(59.9);
    h.end(0, ExitReason::serverUnreachable("down"));
    // 59.9 s is printed as 59s, and the comparison with the 60 s limit also comes out as too
    // short.
    EXPECT_TRUE(h.capture.contains(QStringLiteral("[Supervisor] exit 1 after 59s — retry in 30s")));
    EXPECT_EQ(h.supervisor->state().kind(), Kind::backoff);
    // Stops 0.1 s before the retry is due. The next advance completes the 30 s and fires the timer
    // exactly on its deadline.
    h.clock->advance(29.9);
    EXPECT_EQ(h.factory->runs.size(), 1u);
    h.clock->advance(0.1);
    EXPECT_EQ(h.supervisor->state(), State::starting());
    EXPECT_EQ(h.run(1).threadName(), "qbr-driver-2");
}

TEST(DriverSupervisor, KickCutsABackoffShortAndDoesNothingElsewhere) {
    Harness h;
    h.supervisor->kick();  // idle
    EXPECT_TRUE(h.factory->runs.empty());
    h.supervisor->start(h.provider());
    h.run(0);
    h.supervisor->kick();  // a run is active
    EXPECT_EQ(h.factory->runs.size(), 1u);
    h.end(0, ExitReason::serverUnreachable("down"));
    h.supervisor->kick();
    EXPECT_TRUE(h.capture.contains(QStringLiteral("[Supervisor] kick — restarting now instead of waiting out the backoff")));
    EXPECT_EQ(h.run(1).threadName(), "qbr-driver-2");
    // A timer left behind would later try to launch beside the new run.
    EXPECT_EQ(h.clock->pendingCount(), 0u) << "the backoff timer was cancelled";
}

TEST(DriverSupervisor, StartDuringABackoffLaunchesAndCancelsTheTimer) {
    Harness h;
    h.supervisor->start(h.provider());
    // No time has passed since the start, so the unreachable server leads to a backoff and not to
    // an immediate relaunch.
    h.end(0, ExitReason::serverUnreachable("down"));
    h.supervisor->start(h.provider());
    h.run(1);
    // Reaches the moment at which the old timer was due. The count staying at 2 shows that it was
    // cancelled.
    h.clock->advance(30);
    EXPECT_EQ(h.factory->runs.size(), 2u);
}

TEST(DriverSupervisor, StartWhileARunIsActiveOnlyReplacesTheProvider) {
    Harness h;
    h.supervisor->start(h.provider("first-token"));
    h.run(0);
    h.supervisor->start(h.provider("second-token"));
    EXPECT_EQ(h.factory->runs.size(), 1u);
    EXPECT_TRUE(h.capture.contains(QStringLiteral("[Supervisor] start ignored — a run is active")));
    // By default a fake run ignores a stop. This one must answer it, or the restart would have to
    // wait for the run to end.
    h.run(0).setEndsOnStop(true);
    h.supervisor->restart();
    // The ignored start still left its provider behind, and the restart takes its configuration
    // from there.
    EXPECT_EQ(h.run(1).config.token, "second-token");
}

TEST(DriverSupervisor, StoppingTwiceAsksTheEngineOnceAndCallsBothCompletions) {
    Harness h;
    h.supervisor->start(h.provider());
    FakeRun& run = h.run(0);
    std::vector<int> done;
    h.supervisor->stop(75, [&] { done.push_back(1); });
    h.supervisor->stop(75, [&] { done.push_back(2); });
    // The second stop joins the one in progress: it neither asks the engine again nor sets another
    // timer, but its completion is kept and called after the first.
    EXPECT_EQ(run.stopCalls(), 1);
    EXPECT_EQ(h.clock->pendingCount(), 1u) << "one drain timer";
    EXPECT_TRUE(done.empty());
    // Chosen because a revoked token would normally lead to the stopped state. As the end was
    // asked for, the state goes to idle, and the message survives only as the last error.
    h.end(0, ExitReason::tokenRevoked("revoked while stopping"));
    EXPECT_EQ(done, (std::vector<int>{1, 2}));
    EXPECT_EQ(h.supervisor->state(), State::idle()) << "a requested stop ends idle whatever the reason";
    EXPECT_EQ(h.supervisor->lastError(), QStringLiteral("revoked while stopping"));
    EXPECT_EQ(h.clock->pendingCount(), 0u);
    EXPECT_EQ(h.fileLines().at(1), "» stop requested (run #1)");
}

TEST(DriverSupervisor, StopWithoutARunCompletesAtOnce) {
    struct Case {
        const char* name;
        // Brings the harness into the state in which stop finds no active run.
        std::function<void(Harness&)> arrange;
        State expected;
    } cases[] = {
        {"idle", [](Harness&) {}, State::idle()},
        {"stopped keeps its reason",
         [](Harness& h) { h.supervisor->start([] { return std::optional<DriverConfig>(); }); },
         State::stopped(ExitReason::badConfig("not connected — press Connect to website in Setup"))},
        {"backoff",
         [](Harness& h) {
             h.supervisor->start(h.provider());
             h.end(0, ExitReason::serverUnreachable("down"));
         },
         State::idle()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        c.arrange(h);
        bool done = false;
        h.supervisor->stop(75, [&] { done = true; });
        // Read straight after the call: with no run to wait for, the completion comes from within
        // stop.
        EXPECT_TRUE(done);
        EXPECT_EQ(h.supervisor->state(), c.expected);
        // Goes beyond the 30 s retry delay and the 75 s stop limit, so a timer left over from
        // either would have fired.
        h.clock->advance(100);
        // Only the backoff case ever had an engine, hence one run there and none elsewhere. The
        // std::string makes this a comparison of text and not of pointers.
        EXPECT_EQ(h.factory->runs.size(), c.name == std::string("backoff") ? 1u : 0u) << "no retry after a stop";
    }
}

TEST(DriverSupervisor, ARunThatIgnoresStopIsDrainedAfterTheTimeout) {
    Harness h;
    h.supervisor->start(h.provider());
    h.run(0);
    bool done = false;
    h.supervisor->stop(75, [&] { done = true; });
    // Just short of the limit: 74.9 s leave the stop pending, and the 0.1 s below complete the 75
    // s and fire the drain timer.
    h.clock->advance(74.9);
    EXPECT_FALSE(done);
    h.clock->advance(0.1);
    // The completion is called although the engine thread is still inside run(). For the caller
    // the stop is over; the supervisor only remembers the run as draining, so that no new one
    // starts beside it.
    EXPECT_TRUE(done);
    EXPECT_EQ(h.supervisor->state(), State::idle());
    EXPECT_FALSE(h.supervisor->hasRun());
    EXPECT_TRUE(h.supervisor->isDraining());
    EXPECT_EQ(h.fileLines().back(), "» driver did not stop in 75s — draining (no new run until it returns)");
    const auto drained = h.capture.find(QStringLiteral("[Supervisor] run #1 did not stop within 75.000000s — draining it"));
    ASSERT_TRUE(drained.has_value());
    // Logged as critical, since an engine that does not react to a stop is no normal end.
    EXPECT_EQ(drained->type, QtCriticalMsg);
}

TEST(DriverSupervisor, RestartDuringADrainWaitsForTheDrainedRun) {
    Harness h;
    h.supervisor->start(h.provider());
    h.run(0);
    h.supervisor->stop(75);
    // Runs out the stop limit, so the first run is now drained but has not returned.
    h.clock->advance(75);
    h.supervisor->restart();
    // The state already shows the coming launch, while the factory has still made just one engine.
    // The second is made when the first returns.
    EXPECT_EQ(h.supervisor->state(), State::starting());
    EXPECT_TRUE(h.capture.contains(QStringLiteral("[Supervisor] launch deferred — run #1 still draining")));
    EXPECT_EQ(h.factory->runs.size(), 1u);

    h.end(0, ExitReason::stopped());
    EXPECT_TRUE(h.capture.contains(QStringLiteral("[Supervisor] drained run #1 returned — launching the deferred run")));
    EXPECT_EQ(h.run(1).threadName(), "qbr-driver-2");
    // The deferred launch takes the next number at the time it happens, so the drain leaves no gap
    // in the generations.
    EXPECT_EQ(h.supervisor->generation(), 2);
    EXPECT_FALSE(h.supervisor->isDraining());
    EXPECT_TRUE(h.exits.empty()) << "a drained run's end is not reported";
    EXPECT_NE(h.fileLog().find("» drained run #1 returned (exit 130)"), std::string::npos);
}

TEST(DriverSupervisor, ADrainedRunReturningWithNoLaunchPendingStartsNothing) {
    Harness h;
    h.supervisor->start(h.provider());
    h.run(0);
    h.supervisor->stop(75);
    h.clock->advance(75);
    // An unreachable server would normally bring a backoff. From a drained run the reason is only
    // logged, and the state, the exits and the last error stay as they were.
    h.end(0, ExitReason::serverUnreachable("late"));
    EXPECT_EQ(h.supervisor->state(), State::idle());
    EXPECT_EQ(h.factory->runs.size(), 1u);
    EXPECT_TRUE(h.exits.empty());
    EXPECT_EQ(h.supervisor->lastError(), std::nullopt) << "a drained run's end changes nothing shown";
    EXPECT_TRUE(h.capture.contains(QStringLiteral("[Supervisor] drained run #1 returned — idle")));
}

TEST(DriverSupervisor, StopDuringAPendingLaunchCancelsIt) {
    Harness h;
    h.supervisor->start(h.provider());
    h.run(0);
    h.supervisor->stop(75);
    h.clock->advance(75);
    // The old run is still draining, so this start is only remembered. The stop that follows has
    // no engine to ask and takes the pending launch back at once.
    h.supervisor->start(h.provider());
    EXPECT_EQ(h.supervisor->state(), State::starting());
    h.supervisor->stop(75);
    EXPECT_EQ(h.supervisor->state(), State::idle());
    h.end(0, ExitReason::stopped());
    // The return of the drained run would have triggered the deferred launch, had the stop not
    // cancelled it.
    EXPECT_EQ(h.factory->runs.size(), 1u);
}

TEST(DriverSupervisor, ReportsOfTheCurrentRunBecomeState) {
    Harness h;
    h.supervisor->start(h.provider());
    // The test plays the engine by calling the observer directly. Each report is only posted, so
    // nothing is visible on the supervisor before deliver() runs.
    auto observer = h.run(0).observer();
    ASSERT_NE(observer, nullptr);

    observer->driverRetrying("poll failed", 2.5);
    h.deliver();
    EXPECT_EQ(h.supervisor->retryMessage(), QStringLiteral("poll failed — retrying in 3 s"));
    // The engine working again clears the notice at once, without waiting for a new connection.
    observer->driverPollRecovered();
    h.deliver();
    EXPECT_EQ(h.supervisor->retryMessage(), std::nullopt);
    // Sets the notice once more, so that the connection below has something to clear.
    observer->driverRetrying("poll failed", 2.5);
    h.deliver();

    observer->driverConnected("alice", 42, "2026.09.04");
    h.deliver();
    EXPECT_EQ(h.supervisor->state(), State::running());
    EXPECT_EQ(h.supervisor->username(), QStringLiteral("alice"));
    EXPECT_EQ(h.supervisor->serverVersion(), QStringLiteral("2026.09.04"));
    EXPECT_EQ(h.supervisor->retryMessage(), std::nullopt);
    EXPECT_EQ(h.fileLines().back(), "» connected as alice (server driver v2026.09.04)");

    observer->driverBusyLanesChanged({"linkedin", "llm"});
    observer->driverJobStarted(17, "linkedin", "browser");
    h.deliver();
    // Lanes come as a whole set with each report, while the job line follows the start and finish
    // reports.
    EXPECT_EQ(h.supervisor->busyLanes(), (QStringList{"linkedin", "llm"}));
    EXPECT_EQ(h.supervisor->lastJob(), QStringLiteral("job 17 · linkedin · browser…"));

    observer->driverJobFinished(17, "linkedin", 2, std::string("ValueError: bad"));
    h.deliver();
    // Counts finished jobs whatever their exit code: this one ended with 2, and of the two below
    // one fails and one succeeds, which makes 3.
    EXPECT_EQ(h.supervisor->servedCount(), 1);
    EXPECT_EQ(h.supervisor->lastJob(), QStringLiteral("job 17 · linkedin · exit 2"));
    EXPECT_EQ(h.supervisor->lastError(), QStringLiteral("ValueError: bad"));

    // A job failing without an error text counts, but leaves the last error alone.
    observer->driverJobFinished(18, "llm", 1, std::string(""));
    observer->driverJobFinished(19, "llm", 0, std::nullopt);
    h.deliver();
    EXPECT_EQ(h.supervisor->servedCount(), 3);
    EXPECT_EQ(h.supervisor->lastError(), QStringLiteral("ValueError: bad"));
    EXPECT_EQ(h.supervisor->state(), State::running());

    h.end(0, ExitReason::clean());
    // The end of the run clears what describes work in progress, while the user name and the
    // served count remain for display.
    EXPECT_TRUE(h.supervisor->busyLanes().isEmpty());
    EXPECT_EQ(h.supervisor->username(), QStringLiteral("alice")) << "kept after the run";
    EXPECT_EQ(h.supervisor->servedCount(), 3);
}

TEST(DriverSupervisor, RetryMessagesRoundTheWaitToWholeSeconds) {
    struct Case {
        // Halves go up: 2.5 gives 3 and 0.5 gives 1, where rounding to the nearest even number
        // would give 2 and 0. A wait under half a second is shown as 0 s.
        double seconds;
        const char* text;
    } cases[] = {{2.5, "x — retrying in 3 s"}, {1.5, "x — retrying in 2 s"}, {0.4, "x — retrying in 0 s"},
                 {29.6, "x — retrying in 30 s"}, {30, "x — retrying in 30 s"}, {0.5, "x — retrying in 1 s"}};
    Harness h;
    h.supervisor->start(h.provider());
    auto observer = h.run(0).observer();
    for (const Case& c : cases) {
        observer->driverRetrying("x", c.seconds);
        h.deliver();
        EXPECT_EQ(h.supervisor->retryMessage(), QString::fromUtf8(c.text)) << c.seconds;
    }
}

TEST(DriverSupervisor, ReportsAndEndsOfAnOlderRunAreIgnored) {
    Harness h;
    h.supervisor->start(h.provider());
    // Held by the test beyond the end of its run, as a slow engine thread might do.
    auto oldObserver = h.run(0).observer();
    // Reaches the 60 s limit, so the end below relaunches at once and the second run becomes the
    // current one without a backoff.
    h.clock->advance(60);
    h.end(0, ExitReason::serverUnreachable("down"));
    h.run(1);
    ASSERT_EQ(h.supervisor->generation(), 2);

    oldObserver->driverConnected("mallory", 1, "old");
    oldObserver->driverBusyLanesChanged({"stale"});
    oldObserver->driverJobFinished(1, "stale", 1, std::string("stale error"));
    h.deliver();
    // The new run has not connected, so running could only have come from the stale report.
    EXPECT_EQ(h.supervisor->state(), State::starting());
    EXPECT_EQ(h.supervisor->username(), std::nullopt);
    EXPECT_TRUE(h.supervisor->busyLanes().isEmpty());
    EXPECT_EQ(h.supervisor->servedCount(), 0);
    // This is the message with which the first run ended. The later error from its observer has
    // not replaced it.
    EXPECT_EQ(h.supervisor->lastError(), QStringLiteral("down"));
}

TEST(DriverSupervisor, TheObserverOfAForgottenRunIsReleased) {
    Harness h;
    h.supervisor->start(h.provider());
    FakeRun& run = h.run(0);
    // Looked at without being kept, so that the test itself does not hold on to the observer.
    EXPECT_NE(run.observer(), nullptr);
    h.supervisor->stop(75);
    // Once the stop limit has passed, the supervisor gives up the run and its observer, though the
    // engine thread goes on.
    h.clock->advance(75);
    EXPECT_EQ(run.observer(), nullptr) << "a drained engine reports to nobody";
}

TEST(DriverSupervisor, PublishesChangesAndStateTransitions) {
    Harness h;
    int states = 0;
    int changes = 0;
    // Connected after the harness is built and before the start, so every transition of the run is
    // counted.
    QObject::connect(h.supervisor.get(), &DriverSupervisor::stateChanged, [&] { ++states; });
    QObject::connect(h.supervisor.get(), &DriverSupervisor::changed, [&] { ++changes; });
    h.supervisor->start(h.provider());
    h.run(0).observer()->driverConnected("bob", 7, "v");
    h.deliver();
    h.end(0, ExitReason::tokenRevoked("token rejected: 401"));
    EXPECT_EQ(states, 3);  // starting, running, stopped
    // changed also fires for updates that leave the state as it is, so it must come more often
    // than stateChanged.
    EXPECT_GT(changes, states);
    const auto lines = h.capture.messages("supervisor");
    EXPECT_NE(std::find(lines.begin(), lines.end(), QStringLiteral("[Supervisor] starting → running")), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        QStringLiteral("[Supervisor] running → stopped(tokenRevoked: token rejected: 401)")),
              lines.end());
    // The clock was never moved, so the run counts as 0 s long.
    EXPECT_EQ(h.fileLines().back(), "» driver run #1 ended: exit 3 — token rejected: 401 after 0s");
}

TEST(DriverSupervisor, AVanishedSupervisorIgnoresTheEndOfItsRun) {
    // On the heap, so that the test decides when the harness itself goes.
    auto h = std::make_unique<Harness>();
    h->supervisor->start(h->provider());
    FakeRun& run = h->run(0);
    // The run reference stays valid, because the factory keeps its runs independently of the
    // supervisor.
    h->supervisor.reset();
    run.finish(ExitReason::clean());
    EXPECT_TRUE(test::waitUntil([&] { return run.returned(); }));
    QCoreApplication::sendPostedEvents();  // the posted end finds no supervisor
    h.reset();
}

TEST(DriverSupervisor, AHoldDrainsTheRunAndLaunchesNothingUntilResumed) {
    Harness h;
    h.supervisor->start(h.provider());
    FakeRun& first = h.run(0);
    h.supervisor->hold();
    // Holding twice is allowed and asks the engine to drain only once, as the count below shows.
    h.supervisor->hold();
    EXPECT_TRUE(h.supervisor->held());
    EXPECT_EQ(first.drainCalls(), 1);
    EXPECT_EQ(first.stopCalls(), 0) << "a pause lets the running jobs finish";
    EXPECT_EQ(h.fileLines().at(1), "» pause requested (run #1) — the running jobs finish, no new ones");

    // Nothing brings a held driver back: its own end, a start, a restart, a kick, a backoff's timer.
    h.end(0, ExitReason::clean());
    EXPECT_EQ(h.supervisor->state(), State::idle());
    h.supervisor->start(h.provider());
    h.supervisor->restart();
    h.supervisor->kick();
    // Long enough for a 30 s backoff timer to fire, had the end or one of the calls above set one.
    h.clock->advance(120);
    EXPECT_EQ(h.factory->runs.size(), 1u);

    // Launches on its own, without another start: the provider from before the hold is still
    // stored.
    h.supervisor->resume();
    EXPECT_FALSE(h.supervisor->held());
    EXPECT_EQ(h.run(1).threadName(), "qbr-driver-2");
}

TEST(DriverSupervisor, AHeldRunThatEndsBadlyGoesIdleUnlessTheUserMustSeeWhy) {
    struct Case {
        ExitReason reason;
        // A hold turns a failure that would be retried into idle, but keeps one that needs the
        // user, such as a revoked token, in view as stopped.
        State after;
    } cases[] = {
        {ExitReason::serverUnreachable("down"), State::idle()},  // no relaunch, no backoff
        {ExitReason::tokenRevoked("revoked"), State::stopped(ExitReason::tokenRevoked("revoked"))},
    };
    for (const auto& c : cases) {
        Harness h;
        h.supervisor->start(h.provider());
        h.run(0);
        h.supervisor->hold();
        h.end(0, c.reason);
        EXPECT_EQ(h.supervisor->state(), c.after) << c.reason.message();
        // Twice the retry delay, so a backoff hidden behind the idle state would show up as a
        // second run.
        h.clock->advance(60);
        EXPECT_EQ(h.factory->runs.size(), 1u) << c.reason.message();
    }
}

TEST(DriverSupervisor, AHoldCallsOffABackoffAndAResumeDuringTheDrainWaitsForTheRunsEnd) {
    Harness h;
    h.supervisor->start(h.provider());
    h.end(0, ExitReason::serverUnreachable("down"));
    ASSERT_EQ(h.supervisor->state().kind(), Kind::backoff);
    h.supervisor->hold();
    EXPECT_EQ(h.supervisor->state(), State::idle());
    // The retry timer is cancelled and not just ignored, so it cannot fire after the resume and
    // launch a second time.
    EXPECT_EQ(h.clock->pendingCount(), 0u);
    h.supervisor->resume();
    FakeRun& second = h.run(1);

    // Resumed while the held run still finishes its jobs: the next run follows its end.
    h.supervisor->hold();
    h.supervisor->resume();
    // The resume does not take back the drain already asked for: the run still finishes its jobs
    // and ends, and no new engine is made until then.
    EXPECT_EQ(second.drainCalls(), 1);
    EXPECT_EQ(h.factory->runs.size(), 2u);
    // A clean end normally leads to idle. After the resume the supervisor owes a launch, so the
    // third run follows directly.
    h.end(1, ExitReason::clean());
    EXPECT_EQ(h.run(2).threadName(), "qbr-driver-3");
    EXPECT_EQ(h.supervisor->state(), State::starting());
}

TEST(DriverSupervisorState, DescribesItselfAndComparesByValue) {
    EXPECT_EQ(State::idle().description(), QStringLiteral("idle"));
    // A reason without a message gives only its kind, with no colon after it.
    EXPECT_EQ(State::stopped(ExitReason::clean()).description(), QStringLiteral("stopped(clean)"));
    EXPECT_EQ(State::stopped(ExitReason::noExecutor("x")).description(), QStringLiteral("stopped(noExecutor: x)"));
    // Only the beginning is checked, since the date that follows is formatted text.
    EXPECT_TRUE(State::backoff(start, QStringLiteral("r")).description().startsWith(QStringLiteral("backoff(until ")));
    EXPECT_EQ(State::backoff(start, QStringLiteral("a")), State::backoff(start, QStringLiteral("a")));
    EXPECT_NE(State::backoff(start, QStringLiteral("a")), State::backoff(start, QStringLiteral("b")));
    // The date and the reason both take part in the comparison, so two backoffs one second apart
    // count as different states.
    EXPECT_NE(State::backoff(start, QStringLiteral("a")), State::backoff(addSeconds(start, 1), QStringLiteral("a")));
    EXPECT_NE(State::stopped(ExitReason::outOfDate("a")), State::stopped(ExitReason::outOfDate("b")));
    EXPECT_NE(State::starting(), State::running());
}

}  // namespace
}  // namespace qbr
