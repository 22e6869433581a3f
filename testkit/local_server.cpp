#include "local_server.h"

#include <stdexcept>

namespace qbr::testkit {

LocalServer::LocalServer() : server_(std::make_unique<httplib::Server>()), tls_(false) {}

LocalServer::LocalServer(const std::string& certPath, const std::string& keyPath)
    : server_(std::make_unique<httplib::SSLServer>(certPath.c_str(), keyPath.c_str())), tls_(true) {
    if (!server_->is_valid()) throw std::runtime_error("LocalServer: cannot load " + certPath);
}

LocalServer::~LocalServer() {
    release_.set();
    if (!thread_.joinable()) return;
    // stop() only reaches a server that is already listening, so wait for that first.
    while (!server_->is_running() && !listenEnded_.load()) std::this_thread::yield();
    server_->stop();
    thread_.join();
}

void LocalServer::start() {
    // Without it a reply written in two pieces waits out the client's delayed acknowledgement.
    server_->set_tcp_nodelay(true);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("LocalServer: cannot bind 127.0.0.1");
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        listenEnded_.store(true);
    });
}

std::string LocalServer::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace qbr::testkit
