#pragma once

#include "base/event.h"

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qbr::testkit {

// One request exactly as it came off the wire: headers in the order and spelling the client
// sent them (cpp-httplib's own Request keeps them sorted), and the body bytes.
struct RecordedRequest {
    std::string method;
    std::string target;  // path and query, as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
    // The header names in the order they were sent.
    std::vector<std::string> headerNames() const;
    // The target up to its "?", and the raw value of the first query parameter of that name.
    std::string path() const;
    std::optional<std::string> queryValue(std::string_view name) const;
};

// A cpp-httplib server on 127.0.0.1 that serves each connection on a thread of its own, so any
// number of requests can be held at once, and that lets a handler see the raw request and ask
// whether the client is still there. Handlers are registered on it as on any httplib::Server;
// start() binds a free port and serves on a background thread until stop() or destruction.
// A handler that holds a request "until the test ends" waits on release(), which stop() sets
// first, so no test waits out a long hold:
//
//   RecordingServer server;
//   server.Get("/x", [&](const httplib::Request&, httplib::Response& res) { server.release().wait(60); ... });
//   server.start();
//   ... server.url("/x") ...
//
// With a certificate and key it serves https instead (TLS is handled on the connection's thread).
class RecordingServer : public httplib::Server {
public:
    RecordingServer();
    // https with the given certificate chain and private key (PEM files). Throws when they do not load.
    RecordingServer(const std::string& certPemPath, const std::string& keyPemPath);
    ~RecordingServer() override;
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    // Binds 127.0.0.1 on a free port and starts serving. Returns the port.
    int start();
    // Sets release(), stops accepting, ends idle keep-alive connections and joins every connection
    // thread. Handlers still running must return on their own (see release() and clientGone()).
    void stop();
    int port() const { return port_; }
    // "http://127.0.0.1:<port>", or https.
    std::string origin() const;
    // The origin followed by `path` ("/x?y=1").
    std::string url(const std::string& path) const { return origin() + path; }
    // Set once the server stops; what a handler holding a request waits on.
    Event& release() { return release_; }
    bool tls() const { return ctx_ != nullptr; }
    // Leaves Nagle's algorithm on for connections accepted from now on, as many small servers do;
    // a reply's head and body then go out as two writes with the body held until the head is
    // acknowledged.
    void keepNagle(bool on) { nagle_ = on; }
    // How long a kept-alive connection may stay idle before the server closes it (5 s unless
    // told), for connections accepted from now on; it is looked at every 20 ms.
    void setKeepAliveTimeout(double seconds) { keepAliveMs_ = static_cast<int>(seconds * 1000); }

    // From inside a handler only: the request being handled, as received.
    static RecordedRequest currentRequest();
    // From inside a handler only: true once the client has closed or reset the connection.
    static bool clientGone();
    // From inside a handler only: writes these bytes to the client exactly as given (through TLS on
    // https), whatever HTTP they make or break.
    static void sendRaw(std::string_view bytes);
    // From inside a handler only: nothing more goes out on this connection — the response the
    // handler returns is dropped — and it closes as soon as the handler returns: with a reset
    // (RST, no TLS close) when `reset`, else with a plain close.
    static void breakConnection(bool reset);

private:
    bool process_and_close_socket(socket_t sock) override;

    SSL_CTX* ctx_ = nullptr;
    std::atomic<bool> nagle_{false};
    std::atomic<int> keepAliveMs_{5000};
    int port_ = 0;
    Event release_;
    std::thread listener_;
};

}  // namespace qbr::testkit
