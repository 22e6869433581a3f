#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qbr::testkit {

// A TCP proxy on 127.0.0.1 that passes every connection on to a server on another loopback port
// and counts the bytes of each direction: what HTTP puts on the wire, headers included. One thread
// per connection. Destroying it closes every connection and joins the threads.
class CountingProxy {
public:
    explicit CountingProxy(int serverPort);
    ~CountingProxy();
    CountingProxy(const CountingProxy&) = delete;
    CountingProxy& operator=(const CountingProxy&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::uint64_t up() const { return up_; }      // client to server
    std::uint64_t down() const { return down_; }  // server to client

private:
    void acceptLoop();
    void pump(int client, int server);

    const int serverPort_;
    int port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> up_{0}, down_{0};
    std::mutex lock_;
    std::vector<std::thread> pumps_;  // guarded by lock_
    std::thread acceptor_;
};

}  // namespace qbr::testkit
