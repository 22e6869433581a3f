// A pooled connection that the peer closed while a request went out on it: the request is sent
// again, once, on a fresh connection when the peer cannot have acted on it.

#include "protocol/http.h"

#include "http_calls.h"
#include "raw_server.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <string>

namespace qbr {
namespace {

using testkit::RawServer;

// The length a request's head announces; 0 without one.
std::size_t contentLength(const std::string& head) {
    const auto at = head.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
}

// Reads from fd until `text` holds `size` bytes, or the peer or the listener goes.
bool readUpTo(int fd, std::string& text, std::size_t size, const std::atomic<bool>& stopping) {
    char buffer[65536];
    while (text.size() < size && !stopping) {
        pollfd in{fd, POLLIN, 0};
        if (::poll(&in, 1, 20) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text.size() >= size;
}

// How the peer leaves the second request on a kept-alive connection.
enum class Drop {
    closeAfterHead,  // reads its head, then closes as an idle-closing server's kernel would
    resetAfterHead,  // the same with a reset
};

// Answers the first request on every connection and keeps the connection open; the second request
// on it is dropped as `drop` says. Counts the requests it answered.
RawServer::Conversation answersOneThenDrops(Drop drop, std::atomic<int>& answered) {
    return [drop, &answered](int fd, const std::string& first, const std::atomic<bool>& stopping) {
        const auto headEnd = [](const std::string& text) { return text.find("\r\n\r\n") + 4; };
        std::string request = first;
        if (!readUpTo(fd, request, headEnd(request) + contentLength(request), stopping)) return;
        // Counted first: the client may look as soon as the answer is out.
        ++answered;
        if (!RawServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
        std::string second = request.substr(headEnd(request) + contentLength(request));
        while (second.find("\r\n\r\n") == std::string::npos) {
            if (!readUpTo(fd, second, second.size() + 1, stopping)) return;
        }
        if (drop == Drop::resetAfterHead) {
            const linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
    };
}

HttpRequest post(std::string url, std::size_t bytes) {
    HttpRequest request = testkit::get(std::move(url));
    request.method = "POST";
    request.body = std::string(bytes, 'x');
    return request;
}

// Bodies larger than any socket buffer cannot all have gone out when the peer stops reading.
constexpr std::size_t kLarge = std::size_t{8} << 20;

TEST(HttpReuse, ARequestThePeerCannotHaveReadIsSentAgainOnAFreshConnection) {
    struct Case {
        const char* what;
        Drop drop;
        std::size_t body;  // none: a GET
    } cases[] = {
        // The cases curl already sends again by itself, kept so that they stay so.
        {"GET, closed", Drop::closeAfterHead, 0},
        {"GET, reset", Drop::resetAfterHead, 0},
        {"small POST, closed", Drop::closeAfterHead, 1000},
        {"small POST, reset", Drop::resetAfterHead, 1000},
        // A body cut off on its way out: "Send failure: Broken pipe" or "Connection reset by peer".
        {"large POST, closed before its body", Drop::closeAfterHead, kLarge},
        {"large POST, reset before its body", Drop::resetAfterHead, kLarge},
    };
    for (const auto& c : cases) {
        // Several rounds: how far the body got when the close met it varies from run to run.
        for (int round = 0; round < 5; ++round) {
            std::atomic<int> answered{0};
            RawServer peer(answersOneThenDrops(c.drop, answered));
            auto session = HttpSession::make();
            const auto request = [&] { return c.body ? post(peer.url() + "/x", c.body) : testkit::get(peer.url() + "/x"); };
            ASSERT_EQ(session->prepare(request())->perform().status, 200) << c.what;
            std::optional<int> status;
            std::string failure;
            try {
                status = session->prepare(request())->perform().status;
            } catch (const TransportError& error) {
                failure = error.what();
            }
            EXPECT_EQ(status, 200) << c.what << ": " << failure;
            EXPECT_EQ(answered.load(), 2) << c.what;
            EXPECT_EQ(peer.connections(), 2u) << c.what;
        }
    }
}

TEST(HttpReuse, AFreshConnectionCutOffIsAFailureAndIsNotTriedAgain) {
    // Every connection but the first is reset as soon as its request's head has been read; the
    // first answers one request and drops the next.
    std::atomic<int> answered{0};
    const auto pooledThenRefused = [&answered, first = answersOneThenDrops(Drop::resetAfterHead, answered),
                                    count = 0](int fd, const std::string& head,
                                               const std::atomic<bool>& stopping) mutable {
        if (count++ == 0) return first(fd, head, stopping);
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    };
    RawServer peer(pooledThenRefused);
    auto session = HttpSession::make();
    ASSERT_EQ(session->prepare(post(peer.url() + "/x", kLarge))->perform().status, 200);
    // Pooled and cut off: sent again once, on a fresh connection, which is cut off too.
    EXPECT_TRUE(testkit::failureOf(*session, post(peer.url() + "/x", kLarge)));
    EXPECT_EQ(peer.connections(), 2u);
    // Fresh from the start and cut off: a failure at once.
    auto other = HttpSession::make();
    EXPECT_TRUE(testkit::failureOf(*other, post(peer.url() + "/x", kLarge)));
    EXPECT_EQ(peer.connections(), 3u);
    EXPECT_EQ(answered.load(), 1);
}

}  // namespace
}  // namespace qbr
