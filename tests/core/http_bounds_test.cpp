// The HTTP layer against peers that try to hold a call without end: header lines that never stop,
// replies trickled a line at a time, bodies read at a crawl, redirects to another scheme. Every
// call ends at its bound, and the bound is what ended it.

#include "protocol/http.h"

#include "http_calls.h"
#include "raw_server.h"
#include "recording_server.h"
#include "test_ca.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>

namespace qbr {
namespace {

using testkit::failureOf;
using testkit::get;
using testkit::RawServer;
using testkit::RecordingServer;
using testkit::TestCA;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(HttpBounds, HeaderLinesWithoutEndFailTheCallAtTheBound) {
    struct Case {
        const char* what;
        RawServer::Conversation peer;
        std::string failure;
    } cases[] = {
        {"trailers after a chunked body", testkit::endlessTrailers(),
         "reply headers larger than " + std::to_string(kReplyHeaderLimit) + " bytes"},
        // curl bounds a head of its own, below ours.
        {"a head that never ends", testkit::endlessHeadLines(), ""},
    };
    for (const auto& c : cases) {
        RawServer peer(c.peer);
        auto session = HttpSession::make();
        HttpRequest request = get(peer.url() + "/");
        request.idleTimeout = 30.0;
        const auto start = Clock::now();
        const auto error = failureOf(*session, request);
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->kind(), TransportError::Kind::failed) << c.what << ": " << error->what();
        if (!c.failure.empty()) {
            EXPECT_EQ(std::string(error->what()), c.failure) << c.what;
        }
        EXPECT_LT(Clock::now() - start, 20s) << c.what;
    }
}

// Progress does not keep a call alive: a reply that trickles in ends at its deadline, counted from
// the moment the request went out, while no pause is ever long enough for the idle time-out.
TEST(HttpBounds, ATrickledReplyEndsAtItsDeadline) {
    struct Case {
        const char* what;
        bool inBody;
        std::optional<double> timeLimit;
        std::optional<double> replyTimeout;
        const char* failure;  // the start of the error's text; empty for curl's own
    } cases[] = {
        {"header lines, the reply's deadline", false, std::nullopt, std::nullopt, "no whole reply "},
        {"body bytes, the reply's deadline", true, std::nullopt, std::nullopt, "no whole reply "},
        {"header lines, the whole exchange's limit", false, 1.5, std::numeric_limits<double>::infinity(), ""},
        {"body bytes, the whole exchange's limit", true, 1.5, std::numeric_limits<double>::infinity(), ""},
    };
    for (const auto& c : cases) {
        RawServer peer(testkit::trickled(0.2, 60, c.inBody));
        auto session = HttpSession::make();
        HttpRequest request = get(peer.url() + "/");
        request.idleTimeout = 1.0;
        request.timeLimit = c.timeLimit;
        request.replyTimeout = c.replyTimeout;
        const auto start = Clock::now();
        const auto error = failureOf(*session, request);
        const auto took = Clock::now() - start;
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->kind(), TransportError::Kind::timedOut) << c.what << ": " << error->what();
        EXPECT_EQ(std::string(error->what()).rfind(c.failure, 0), 0u) << c.what << ": " << error->what();
        EXPECT_LT(took, 10s) << c.what;
    }
}

// A peer that reads an upload at `perRead` bytes every `every` seconds, then answers 200 "ok".
RawServer::Conversation reader(std::size_t perRead, double every) {
    return [=](int fd, const std::string& head, const std::atomic<bool>& stopping) {
        const auto at = head.find("Content-Length: ");
        const auto ends = head.find("\r\n\r\n");
        if (at == std::string::npos || ends == std::string::npos) return;
        const std::size_t length = std::stoul(head.substr(at + 16));
        std::size_t got = head.size() - (ends + 4);
        std::string buffer(perRead, '\0');
        while (got < length) {
            if (!RawServer::pause(every, stopping)) return;
            const ssize_t n = ::recv(fd, buffer.data(), std::min(perRead, length - got), 0);
            if (n <= 0) return;
            got += static_cast<std::size_t>(n);
        }
        RawServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    };
}

// The sending of a large body is bounded by a floor on its rate, not by the reply's deadline: at a
// fair rate it goes through however long it takes, and at a crawl it fails.
TEST(HttpBounds, AnUploadIsBoundedByItsRateNotByTheReplysDeadline) {
    const std::string body(8u << 20, 'b');
    struct Case {
        const char* what;
        RawServer::Conversation peer;
        bool goesThrough;
    } cases[] = {
        {"read at some 3 MiB/s, above the floor", reader(64 << 10, 0.02), true},
        {"read at some 160 KiB/s, below the floor", reader(16 << 10, 0.1), false},
    };
    for (const auto& c : cases) {
        RawServer peer(c.peer);
        auto session = HttpSession::make();
        HttpRequest request = get(peer.url() + "/upload");
        request.method = "POST";
        request.headers = {{"Content-Type", "application/octet-stream"}};
        request.bodyPieces = {body};
        request.idleTimeout = 5.0;
        request.replyTimeout = 0.5;          // far shorter than the sending takes
        request.sendRateFloor = 1024 * 1024;  // 8 MiB may take 8.5 s to go out
        const auto start = Clock::now();
        try {
            const HttpResponse response = session->prepare(request)->perform();
            EXPECT_TRUE(c.goesThrough) << c.what << ": went through";
            EXPECT_EQ(response.body, "ok") << c.what;
            EXPECT_GT(Clock::now() - start, 500ms) << c.what << ": the sending took less than the reply's deadline";
        } catch (const TransportError& error) {
            EXPECT_FALSE(c.goesThrough) << c.what << ": " << error.what();
            if (c.goesThrough) continue;
            EXPECT_EQ(error.kind(), TransportError::Kind::timedOut) << c.what;
            EXPECT_EQ(std::string(error.what()).rfind("request not sent within ", 0), 0u) << c.what << ": " << error.what();
            EXPECT_LT(Clock::now() - start, 30s) << c.what;
        }
    }
}

// A followed redirect keeps its scheme: https never becomes http, nor http https.
TEST(HttpBounds, AFollowedRedirectNeverChangesTheScheme) {
    const TestCA ca;
    const TestCA::Leaf leaf{ca.certPath(), ca.keyPath()};
    RecordingServer plain;
    RecordingServer secure(leaf.certPath, leaf.keyPath);
    plain.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("clear", "text/plain"); });
    secure.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
    plain.Get("/up", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(secure.url("/x"), 302); });
    secure.Get("/down", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain.url("/x"), 301); });
    secure.Get("/here", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/x", 307); });
    plain.start();
    secure.start();

    HttpSessionOptions options;
    options.anchors = ca.anchors();
    options.followRedirects = true;
    auto session = HttpSession::make(options);
    struct Case {
        std::string url;
        std::string outcome;
    } cases[] = {
        {secure.url("/down"), "redirect from https to http refused"},
        {plain.url("/up"), "redirect from http to https refused"},
        {secure.url("/here"), "200 secret"},
    };
    for (const auto& c : cases) {
        std::string outcome;
        try {
            const HttpResponse response = session->prepare(get(c.url))->perform();
            outcome = std::to_string(response.status) + " " + response.body;
        } catch (const TransportError& error) {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, c.outcome) << c.url;
    }
}

}  // namespace
}  // namespace qbr
