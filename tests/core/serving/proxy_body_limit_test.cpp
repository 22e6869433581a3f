// A real nginx with a 1-MB body limit (client_max_body_size, its default) in front of the fake
// server: a job that prints 20 MB gets every line through, once and in order.

#include "proxy_fixture.h"

namespace qbr {
namespace {

using namespace testkit;  // the serving fixture and the fakes

TEST(ProxyBodyLimit, ATwentyMegabyteFloodPassesAOneMegabyteLimitWhole) {
    QBR_REQUIRE_NGINX();
    NginxSettings settings;
    settings.maxBodySize = "1m";
    ProxiedHarness p(settings);
    p.h.server.keepBodies(false);

    constexpr int count = 200'000;
    const std::string tail(90, 'x');
    p.h.makeDriver(nlohmann::json::object(), 1);
    const auto done = runJob(p.h, jobRecord(1, "seq 1 " + std::to_string(count) + " | sed 's/$/ " + tail + "/'"), 120);
    ASSERT_TRUE(done) << p.dumpAll();
    EXPECT_EQ(done->exitCode, 0) << p.dumpAll();

    const std::vector<std::string> got = p.h.book.lines(1);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(count));
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < got.size(); ++i) wrong += got[i] != std::to_string(i + 1) + " " + tail;
    EXPECT_EQ(wrong, 0u) << "lines out of order or changed";
    EXPECT_EQ(logCount(*p.h.log, "warn", "for its size — cutting uploads to fit from now on"), 1u) << p.dumpAll();
    EXPECT_FALSE(logHas(*p.h.log, "error", "lost the server")) << p.dumpAll();
    // nginx did refuse, and so the limit was learned from it.
    EXPECT_NE(p.proxy.accessLog().find("\" 413 "), std::string::npos) << p.proxy.accessLog();
}

}  // namespace
}  // namespace qbr
