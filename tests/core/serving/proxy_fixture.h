#pragma once

// The serving fixture behind a real nginx: what the tests of a reverse proxy's limits share.

#include "nginx_proxy.h"
#include "serve_fixture.h"

#include <memory>
#include <string>

namespace qbr::testkit {

// A serve harness whose engine reaches the fake server through nginx. The proxy goes first, before
// the harness stops the serve loop and the server.
struct ProxiedHarness {
    explicit ProxiedHarness(const NginxSettings& settings, Timings timings = fastTimings())
        : h(timings), proxy(h.server.port(), settings) {
        h.api = std::make_shared<Api>(proxy.url(), "token-1234", std::nullopt, std::nullopt, std::nullopt);
    }
    // The engine's log and then nginx's, for a failing test to show.
    std::string dumpAll() const { return dump(*h.log) + "nginx:\n" + proxy.errorLog(); }

    ServeHarness h;
    NginxProxy proxy;
};

}  // namespace qbr::testkit

// Skips the test, saying why, where nginx is not installed.
#define QBR_REQUIRE_NGINX() \
    if (!::qbr::testkit::NginxProxy::available()) GTEST_SKIP() << ::qbr::testkit::NginxProxy::kMissing
