#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace qbr::testkit {

// A loopback TCP listener (127.0.0.1, an ephemeral port) that answers every connection with
// exactly the bytes it was given, after reading the request's head, and then closes: plainly, or
// with a reset (SO_LINGER of zero) so that the peer sees ECONNRESET. It stands for a peer that
// breaks HTTP in ways a real server library will not: a body shorter than its Content-Length, a
// reset mid-reply. Thread-safe; the destructor stops the listener and joins its thread.
class RawServer {
public:
    RawServer(std::string reply, bool reset);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::size_t connections() const { return connections_.load(); }

private:
    void serve();

    const std::string reply_;
    const bool reset_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    std::thread thread_;
};

}  // namespace qbr::testkit
