// The sockets of a session's connections: acknowledged at once while a transfer waits on them, so
// a server that leaves Nagle's algorithm on and writes a reply's head and body apart is not held up
// by a delayed acknowledgement; and closed with the session, none left behind.

#include "protocol/http.h"

#include "fake_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace qbr {
namespace {

using testkit::FakeReply;
using testkit::FakeServer;

// This process's TCP sockets whose peer is the server's port: the client ends of its connections.
std::vector<int> clientSockets(int serverPort) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) continue;
        sockaddr_in self{};
        length = sizeof self;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length);
        if (ntohs(peer.sin_port) == serverPort && ntohs(self.sin_port) != serverPort) found.push_back(fd);
    }
    return found;
}

HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.idleTimeout = 20;
    return request;
}

// After a few exchanges on one kept-alive connection the kernel acknowledges it lazily (it takes the
// traffic for a conversation); a transfer that waits for its reply turns quick acknowledgement on.
TEST(HttpSockets, AWaitingTransferAcknowledgesAtOnce) {
    FakeServer server;
    server.keepNagle(true);
    auto session = HttpSession::make();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(session->prepare(get(server.url() + "/driver/app.json"))->perform().status, 404);
    }
    FakeReply held = FakeReply::text(200, "late");
    held.holdUntil = "reply";
    server.setReply("GET", "/held", held);
    auto waiting = std::async(std::launch::async, [&] { return session->prepare(get(server.url() + "/held"))->perform(); });
    ASSERT_TRUE(server.waitForRequest("/held", 20));

    const std::vector<int> sockets = clientSockets(server.port());
    ASSERT_EQ(sockets.size(), 1u) << "the requests did not share one connection";
    // The transfer sets quick acknowledgement before it sleeps; give it the moment to get there.
    int quick = 0;
    for (int attempt = 0; attempt < 200 && !quick; ++attempt) {
        socklen_t length = sizeof quick;
        ASSERT_EQ(::getsockopt(sockets[0], IPPROTO_TCP, TCP_QUICKACK, &quick, &length), 0);
        if (!quick) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(quick, 1);
    server.release("reply");
    EXPECT_EQ(waiting.get().body, "late");
}

TEST(HttpSockets, ASessionsEndClosesEveryConnection) {
    FakeServer server;
    {
        auto session = HttpSession::make();
        std::vector<std::future<HttpResponse>> calls;
        // Several at once, so that the session holds several connections.
        for (int i = 0; i < 6; ++i) {
            calls.push_back(std::async(std::launch::async, [&] {
                return session->prepare(get(server.url() + "/driver/app.json"))->perform();
            }));
        }
        for (auto& call : calls) EXPECT_EQ(call.get().status, 404);
        EXPECT_FALSE(clientSockets(server.port()).empty());
    }
    EXPECT_TRUE(clientSockets(server.port()).empty());
}

}  // namespace
}  // namespace qbr
