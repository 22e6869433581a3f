/*
 * Serves hand-written bytes over loopback TCP, for replies that a proper HTTP server would not
 * send. One thread accepts a connection, reads the request's head, hands the socket to the
 * conversation and closes it, so connections are served strictly one after another. The stop flag
 * is shared with the conversation, which has to watch it during long work because the destructor
 * joins the thread.
 */
#include "raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace qbr::testkit {

RawServer::RawServer(std::string reply, bool reset)
    : RawServer([reply = std::move(reply), reset](int fd, const std::string&, const std::atomic<bool>&) {
          sendAll(fd, reply);
          // A linger time of zero turns the close that follows the conversation into a reset
          // instead of an orderly end.
          if (reset) {
              const linger hard{1, 0};
              ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          }
      }) {}

RawServer::RawServer(Conversation conversation) : conversation_(std::move(conversation)) {
    // Listening comes before the thread starts, so the port is known and clients can already queue
    // when the constructor returns.
    listen();
    thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
    stopping_ = true;
    // The thread polls the listener, so it must have ended before the descriptor is closed.
    thread_.join();
    ::close(listener_);
}

void RawServer::listen() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (listener_ >= 0) ::close(listener_);
        throw std::runtime_error("RawServer: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
}

bool RawServer::sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a
        // vanished client an error return rather than a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// True when the whole time has passed, false when stopping cut it short. It sleeps in slices of at
// most 20 ms to notice the flag: a pause of 50 ms takes about 20, 20 and 10.
bool RawServer::pause(double seconds, const std::atomic<bool>& stopping) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!stopping) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
    }
    return false;
}

void RawServer::serve() {
    while (!stopping_) {
        pollfd ready{listener_, POLLIN, 0};
        // The short time-out brings the loop back to the stop flag when nobody connects.
        if (::poll(&ready, 1, 20) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        // Reads until the end of the request's head (a body, if any, is left to the conversation).
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos && !stopping_) {
            pollfd in{fd, POLLIN, 0};
            if (::poll(&in, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // A client that hangs up early still gets its conversation, with whatever part of the
            // head arrived.
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        conversation_(fd, head, stopping_);
        ::close(fd);
    }
}

RawServer::Conversation endlessTrailers() {
    return [](int fd, const std::string&, const std::atomic<bool>& stopping) {
        // The zero-size chunk ends the body, but the blank line that would end the trailers never
        // follows, so the client keeps reading trailer lines.
        if (!RawServer::sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n")) return;
        const std::string line = "X-Trailer: " + std::string(200, 't') + "\r\n";
        while (!stopping && RawServer::sendAll(fd, line)) {
        }
    };
}

RawServer::Conversation endlessHeadLines() {
    return [](int fd, const std::string&, const std::atomic<bool>& stopping) {
        if (!RawServer::sendAll(fd, "HTTP/1.1 200 OK\r\n")) return;
        const std::string line = "X-Filler: " + std::string(200, 'f') + "\r\n";
        while (!stopping && RawServer::sendAll(fd, line)) {
        }
    };
}

// Sends one piece after each pause: every 0.1 for 1 second gives about ten. The reply is never
// completed, neither by a last chunk nor by the blank line after the head; the connection just
// closes when the time is up.
RawServer::Conversation trickled(double every, double forSeconds, bool inBody) {
    return [=](int fd, const std::string&, const std::atomic<bool>& stopping) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(forSeconds);
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        if (inBody) {
            if (!RawServer::sendAll(fd, head + "Transfer-Encoding: chunked\r\n\r\n")) return;
        } else if (!RawServer::sendAll(fd, head)) {
            return;
        }
        // In the body a piece is a one-byte chunk holding a space; in the head it is one more
        // header line.
        const std::string piece = inBody ? "1\r\n \r\n" : "X-Slow: 1\r\n";
        while (std::chrono::steady_clock::now() < end) {
            if (!RawServer::pause(every, stopping) || !RawServer::sendAll(fd, piece)) return;
        }
    };
}

}  // namespace qbr::testkit
