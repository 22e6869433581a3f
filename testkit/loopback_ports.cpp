/*
 * Makes loopback sockets in the states a client test needs: refused, listening, connected or never
 * answered. The helpers share one address with port 0, which lets the kernel choose a free port on
 * bind.
 */
#include "loopback_ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace qbr::testkit {
namespace {

sockaddr_in loopback() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Reads the chosen port back into addr as well, so the caller can connect to that same address
// afterwards.
int boundPort(int fd, sockaddr_in& addr) {
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

}  // namespace

// The port is bound only to learn a free number; closing the socket leaves nobody listening there,
// and nothing reserves it.
int closedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback();
    const int port = boundPort(fd, addr);
    ::close(fd);
    return port;
}

int listenOnLoopback(int backlog, int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback();
    *port = boundPort(fd, addr);
    // Without a descriptor the bind has no effect and *port is 0.
    if (fd < 0 || ::listen(fd, backlog) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

int connectToLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback();
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

UnansweredPort::UnansweredPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback();
    port_ = boundPort(listener_, addr);
    // A backlog of zero still queues a connection or two; these take those places.
    ::listen(listener_, 0);
    for (int& filler : fillers_) {
        // Non-blocking, because a connect that finds the queue full would otherwise hang the
        // constructor.
        filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    // Gives the fillers time to take their places before a test connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

UnansweredPort::~UnansweredPort() {
    for (int filler : fillers_) ::close(filler);
    ::close(listener_);
}

}  // namespace qbr::testkit
