#pragma once

// A real nginx in front of a loopback server, for the tests that show what a reverse proxy's own
// limits do to the engine. It runs as one ordinary process (no master, no daemon) from a config it
// writes into a folder of its own, where every file nginx touches lives (pid, lock, temporary
// bodies, access log), so it runs the same as root and as an ordinary user.

#include "temp_dir.h"

#include <sys/types.h>

#include <optional>
#include <string>

namespace qbr::testkit {

// The few settings the tests vary; absent ones keep nginx's defaults.
struct NginxSettings {
    std::optional<double> readTimeout;             // proxy_read_timeout: how long a reply may be silent
    std::optional<std::string> maxBodySize;        // client_max_body_size, e.g. "1m"
    std::optional<double> keepaliveTimeout;        // keepalive_timeout: idle client connections
    std::optional<int> upstreamKeepalive;          // keepalive: idle connections kept to the server
    std::optional<double> upstreamKeepaliveTimeout;  // and how long each is kept
};

// Owns the nginx process: started by the constructor, which returns once it accepts connections,
// and stopped (terminated and reaped) by the destructor. Not copyable. Construct only after
// checking available(); a start that fails throws std::runtime_error with nginx's own words.
class NginxProxy {
public:
    // upstreamPort: the loopback server it forwards every request to.
    NginxProxy(int upstreamPort, const NginxSettings& settings);
    ~NginxProxy();
    NginxProxy(const NginxProxy&) = delete;
    NginxProxy& operator=(const NginxProxy&) = delete;

    // The nginx binary, or absent when it is not installed.
    static std::optional<std::string> binary();
    static bool available() { return binary().has_value(); }
    // Why a test that needs nginx is skipped here.
    static constexpr const char* kMissing = "nginx is not installed (scripts/bootstrap installs nginx-light)";

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string url() const;
    // What nginx wrote to its error log (its stderr) so far, for a failing test to show.
    std::string errorLog() const;
    // The requests nginx has answered so far, one line each.
    std::string accessLog() const;

private:
    std::string read(const char* name) const;
    bool start(const std::string& nginx, int upstreamPort, const NginxSettings& settings);
    void stop();

    TempDir dir_{"qbr-nginx"};
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace qbr::testkit
