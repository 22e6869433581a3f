#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace qbr::testkit {

// A loopback TCP listener (127.0.0.1, an ephemeral port) that speaks to every connection byte by
// byte, after reading the request's head, and then closes. It stands for a peer that breaks HTTP in
// ways a real server library will not: a body shorter than its Content-Length, a reset mid-reply,
// trailer lines without end, a reply trickled a line at a time, a body read at a crawl.
// Connections are served one at a time, on the listener's thread. Thread-safe; the destructor
// stops the listener (ending a conversation at its next pause) and joins its thread.
class RawServer {
public:
    // What one connection hears once its request's head has been read: given the descriptor, that
    // head (with whatever of the body came with it), and the listener's stopping flag. It returns
    // when it is done; the connection is closed then.
    using Conversation = std::function<void(int fd, const std::string& head, const std::atomic<bool>& stopping)>;

    // Answers with exactly these bytes, then closes: plainly, or with a reset (SO_LINGER of zero)
    // so that the peer sees ECONNRESET.
    RawServer(std::string reply, bool reset);
    explicit RawServer(Conversation conversation);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::size_t connections() const { return connections_.load(); }

    // For conversations: sends all of `bytes`; false once the peer has gone.
    static bool sendAll(int fd, std::string_view bytes);
    // Waits `seconds`; false when the listener began to stop meanwhile.
    static bool pause(double seconds, const std::atomic<bool>& stopping);

private:
    void listen();
    void serve();

    const Conversation conversation_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    std::thread thread_;
};

// Conversations of a hostile peer.
//
// A chunked 200 whose body ends at once and whose trailer lines never do.
RawServer::Conversation endlessTrailers();
// A 200 whose head never ends: one header line after another, as fast as they are read.
RawServer::Conversation endlessHeadLines();
// A 200 written a line (or a body byte) every `every` seconds, for `forSeconds` at most, after
// which the peer gives up and closes. A head of header lines, then a chunked body of one byte at a
// time when `inBody`.
RawServer::Conversation trickled(double every, double forSeconds, bool inBody = false);

}  // namespace qbr::testkit
