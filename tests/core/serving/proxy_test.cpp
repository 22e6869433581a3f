// Serving through a real nginx in front of the fake server: a reverse proxy's own limits (how long
// it lets a reply be silent, how long it keeps idle connections) must cost the engine neither a
// job's pick-up time nor a line.

#include "proxy_fixture.h"

#include <iostream>

namespace qbr {
namespace {

using namespace testkit;  // the serving fixture and the fakes

TEST(Proxy, NginxTakesEverySettingTheTestsVary) {
    QBR_REQUIRE_NGINX();
    FakeServer server;
    NginxSettings settings;
    settings.readTimeout = 2.5;
    settings.maxBodySize = "1m";
    settings.keepaliveTimeout = 0.5;
    settings.upstreamKeepalive = 4;
    settings.upstreamKeepaliveTimeout = 0.5;
    NginxProxy proxy(server.port(), settings);
    Api api(proxy.url(), "token-1234", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(api.hello(), FakeServer::defaultGreeting()) << proxy.errorLog();
    EXPECT_EQ(proxy.errorLog().find("[emerg]"), std::string::npos) << proxy.errorLog();
}

TEST(Proxy, AJobServedThroughNginxArrivesWhole) {
    QBR_REQUIRE_NGINX();
    ProxiedHarness p(NginxSettings{});
    serveTwo(p.h, jobRecord(1, kCountingScript));
    EXPECT_EQ(p.h.book.lines(1), countedLines()) << p.dumpAll();
    ASSERT_EQ(p.h.book.completions(2).size(), 1u) << p.dumpAll();
    // The requests did pass through nginx.
    EXPECT_NE(p.proxy.accessLog().find("POST /api/driver/jobs/1/lines"), std::string::npos) << p.proxy.accessLog();
    EXPECT_FALSE(logHas(*p.h.log, "warn", "")) << p.dumpAll();
}

// The seconds from now until the observer hears that the job started.
double secondsUntilStarted(const RecordingObserver& observer, std::int64_t id, double timeout) {
    const auto start = std::chrono::steady_clock::now();
    eventually(
        [&] {
            for (const auto& call : observer.calls()) {
                if (call.what == "started" && call.id == id) return true;
            }
            return false;
        },
        timeout);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Proxy, PollsTheProxyCutsShortAreNoOutage) {
    QBR_REQUIRE_NGINX();
    // The proxy gives up on a reply after 2 s; the engine asks to be held 10 s. Failed polls back
    // off as they do in production, so that a backoff would show as a late pick-up.
    Timings timings = fastTimings();
    timings.pollBackoffMin = 2;
    timings.pollBackoffMax = 30;
    NginxSettings settings;
    settings.readTimeout = 2;
    ProxiedHarness p(settings, timings);
    p.h.server.newestPollOnly(true);
    p.h.makeDriver(nlohmann::json::object(), 1, 10.0);
    p.h.serve(2);

    // Queued while the polls are being cut: after the first cut, before anything was learned.
    ASSERT_TRUE(p.h.server.waitForRequest("/api/driver/poll", 10, 2)) << p.dumpAll();
    p.h.server.queueJob(jobRecord(1, "echo one"));
    const double first = secondsUntilStarted(*p.h.observer, 1, 20);
    ASSERT_TRUE(p.h.book.waitCompletion(1, 20)) << p.dumpAll();

    // Cut again after the job, the polls learn to end before the proxy ends them.
    ASSERT_TRUE(eventually([&] { return logHas(*p.h.log, "info", "a proxy ends held polls"); }, 20)) << p.dumpAll();
    ASSERT_TRUE(eventually([&] { return p.h.server.requestsTo("/api/driver/poll").back().queryValue("wait") == "1"; }))
        << p.dumpAll();
    p.h.server.queueJob(jobRecord(2, "echo two"));
    const double second = secondsUntilStarted(*p.h.observer, 2, 20);
    ASSERT_TRUE(p.h.result(30)) << p.dumpAll();

    EXPECT_EQ(p.h.book.lines(1), std::vector<std::string>{"one"});
    EXPECT_EQ(p.h.book.lines(2), std::vector<std::string>{"two"});
    EXPECT_EQ(logCount(*p.h.log, "info", "a proxy ends held polls after about 2 s — waiting 1 s per poll"), 1u)
        << p.dumpAll();
    EXPECT_EQ(logCount(*p.h.log, "", "poll failed"), 0u) << p.dumpAll();
    for (const auto& call : p.h.observer->calls()) EXPECT_NE(call.what, "retrying") << call.message;
    // The proxy did cut polls: its log has the 504s.
    EXPECT_NE(p.proxy.accessLog().find("\" 504 "), std::string::npos) << p.proxy.accessLog();
    std::cout << "picked up " << first << " s after being queued during cut polls, " << second
              << " s once the wait was learned\n";
}

TEST(Proxy, KeepAlivesAsShortAsTheBeatLoseNoLineAndDoubleNone) {
    QBR_REQUIRE_NGINX();
    struct Case {
        const char* what;
        bool upstreamKeepalive;  // nginx keeps its connections to the server, which closes them
    } cases[] = {
        {"nginx closes the engine's idle connections", false},
        {"and the server closes nginx's", true},
    };
    // Some 6 s of output at an uneven pace: uploads leave at every moment of a connection's idle
    // time, and some closes cross a request on the wire.
    const char* script = "i=0; while [ $i -lt 120 ]; do i=$((i+1)); echo \"n$i\"; "
                         "case $((i % 3)) in 0) sleep 0.03;; 1) sleep 0.05;; *) sleep 0.07;; esac; done";
    std::vector<std::string> expected;
    for (int i = 1; i <= 120; ++i) expected.push_back("n" + std::to_string(i));
    for (const auto& c : cases) {
        Timings timings = fastTimings();
        timings.heartbeat = 0.3;
        NginxSettings settings;
        settings.keepaliveTimeout = 0.3;
        if (c.upstreamKeepalive) {
            settings.upstreamKeepalive = 4;
            settings.upstreamKeepaliveTimeout = 60;
        }
        ProxiedHarness p(settings, timings);
        p.h.server.setKeepAliveTimeout(0.3);
        serveTwo(p.h, jobRecord(1, script));
        EXPECT_EQ(p.h.book.lines(1), expected) << c.what << "\n" << p.dumpAll();
        ASSERT_EQ(p.h.book.completions(1).size(), 1u) << c.what << "\n" << p.dumpAll();
        EXPECT_EQ(p.h.book.completions(1)[0].exitCode, 0) << c.what;
        ASSERT_EQ(p.h.book.completions(2).size(), 1u) << c.what << "\n" << p.dumpAll();
        EXPECT_FALSE(logHas(*p.h.log, "error", "")) << c.what << "\n" << p.dumpAll();
        for (const auto& line : p.h.log->entries()) {
            if (line.level != "warn") continue;
            // nginx does not send a POST again itself when the server closed the kept connection
            // it went out on ("upstream prematurely closed connection"): its 502 is a failed
            // upload, which the job sends again.
            EXPECT_TRUE(c.upstreamKeepalive && line.text.find("-> 502: 502 Bad Gateway") != std::string::npos)
                << c.what << ": " << line.text << "\n" << p.dumpAll();
        }
    }
}

}  // namespace
}  // namespace qbr
