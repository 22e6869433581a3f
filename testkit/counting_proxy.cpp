/*
 * Relays loopback TCP connections and tallies the bytes read from each side. The acceptor thread
 * pairs each client with a new server connection and starts a pump thread, which copies both ways
 * until either side ends or the proxy stops.
 */
#include "counting_proxy.h"

#include "loopback_ports.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qbr::testkit {

// port_ is declared before listener_, so its initial 0 is in place before listenOnLoopback() gets
// its address.
CountingProxy::CountingProxy(int serverPort) : serverPort_(serverPort), listener_(listenOnLoopback(1024, &port_)) {
    acceptor_ = std::thread([this] { acceptLoop(); });
}

CountingProxy::~CountingProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // Joined before pumps_ is walked, so no new pump can be added meanwhile.
    acceptor_.join();
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& pump : pumps_) pump.join();
}

void CountingProxy::acceptLoop() {
    for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (stopping_) return;
            continue;
        }
        const int server = connectToLoopback(serverPort_);
        if (server < 0) {
            ::close(client);
            continue;
        }
        std::lock_guard<std::mutex> guard(lock_);
        pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
}

void CountingProxy::pump(int client, int server) {
    char buffer[65536];
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    bool closed = false;
    while (!stopping_ && !closed) {
        // The 200 ms limit makes an idle pump look at stopping_ again.
        if (::poll(fds, 2, 200) <= 0) continue;
        for (int side = 0; side < 2 && !closed; ++side) {
            if (!fds[side].revents) continue;
            const ssize_t n = ::read(fds[side].fd, buffer, sizeof buffer);
            if (n <= 0) {
                closed = true;
                break;
            }
            (side == 0 ? up_ : down_) += static_cast<std::uint64_t>(n);
            // write() may take only part: of 1000 bytes it might accept 600, and the loop then
            // sends the other 400.
            for (ssize_t sent = 0; sent < n && !closed;) {
                const ssize_t w = ::write(fds[1 - side].fd, buffer + sent, static_cast<std::size_t>(n - sent));
                if (w <= 0) closed = true;
                else sent += w;
            }
        }
    }
    ::close(client);
    ::close(server);
}

}  // namespace qbr::testkit
