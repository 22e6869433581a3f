// Serving through a real nginx in front of the fake server: a reverse proxy's own limits (how long
// it lets a reply be silent, how long it keeps idle connections) must cost the engine neither a
// job's pick-up time nor a line.

#include "proxy_fixture.h"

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

}  // namespace
}  // namespace qbr
