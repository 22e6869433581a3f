#pragma once

#include "base/event.h"

#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace qbr::testkit {

// A cpp-httplib server on 127.0.0.1 with an ephemeral port, plain or TLS, listening on a thread of
// its own from start() until it is destroyed. A handler that holds a request "until the test ends"
// waits on release(), which the destructor sets before stopping, so no test waits out a long hold.
//
//   LocalServer server;
//   server.routes().Get("/x", [](const httplib::Request&, httplib::Response& res) { ... });
//   server.start();
//   ... server.url("/x") ...
//
// Register routes before start(); handlers run on the server's own threads.
class LocalServer {
public:
    LocalServer();
    // TLS with the given leaf certificate and private key (PEM files, e.g. from TestCA).
    LocalServer(const std::string& certPath, const std::string& keyPath);
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    httplib::Server& routes() { return *server_; }
    void start();
    int port() const { return port_; }
    // "http://127.0.0.1:<port>" (or https) followed by path.
    std::string url(const std::string& path = "/") const;
    Event& release() { return release_; }

private:
    std::unique_ptr<httplib::Server> server_;
    const bool tls_;
    int port_ = 0;
    Event release_;
    std::atomic<bool> listenEnded_{false};
    std::thread thread_;
};

}  // namespace qbr::testkit
