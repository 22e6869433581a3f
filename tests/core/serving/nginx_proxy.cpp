#include "nginx_proxy.h"

#include "loopback_ports.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qbr::testkit {
namespace {

// nginx's durations, in whole milliseconds so that fractions of a second survive.
std::string duration(double seconds) {
    return std::to_string(static_cast<long long>(std::llround(seconds * 1000))) + "ms";
}

std::string config(const std::string& dir, int port, int upstreamPort, const NginxSettings& s) {
    std::ostringstream c;
    // One process in the foreground that SIGTERM ends; no "user" directive, which only a root
    // master uses, so the same file serves root and ordinary users.
    c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      << "pid " << dir << "/nginx.pid;\nlock_file " << dir << "/nginx.lock;\n"
      << "error_log stderr;\n"
      << "events { worker_connections 256; }\n"
      << "http {\n"
      << "    access_log " << dir << "/access.log;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        c << "    " << temp << "_temp_path " << dir << "/" << temp << ";\n";
    }
    c << "    upstream qbr_server {\n        server 127.0.0.1:" << upstreamPort << ";\n";
    if (s.upstreamKeepalive) c << "        keepalive " << *s.upstreamKeepalive << ";\n";
    if (s.upstreamKeepaliveTimeout) c << "        keepalive_timeout " << duration(*s.upstreamKeepaliveTimeout) << ";\n";
    c << "    }\n"
      << "    server {\n        listen 127.0.0.1:" << port << ";\n";
    if (s.maxBodySize) c << "        client_max_body_size " << *s.maxBodySize << ";\n";
    if (s.keepaliveTimeout) c << "        keepalive_timeout " << duration(*s.keepaliveTimeout) << ";\n";
    c << "        location / {\n"
      << "            proxy_pass http://qbr_server;\n"
      // HTTP/1.1 without "Connection: close" is what lets the upstream connections be kept.
      << "            proxy_http_version 1.1;\n"
      << "            proxy_set_header Connection \"\";\n";
    if (s.readTimeout) c << "            proxy_read_timeout " << duration(*s.readTimeout) << ";\n";
    c << "        }\n    }\n}\n";
    return c.str();
}

bool exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

std::optional<std::string> NginxProxy::binary() {
    std::vector<std::string> candidates = {"/usr/sbin/nginx"};
    if (const char* path = std::getenv("PATH")) {
        std::istringstream dirs(path);
        for (std::string dir; std::getline(dirs, dir, ':');) {
            if (!dir.empty()) candidates.push_back(dir + "/nginx");
        }
    }
    for (const auto& candidate : candidates) {
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

NginxProxy::NginxProxy(int upstreamPort, const NginxSettings& settings) {
    const auto nginx = binary();
    if (!nginx) throw std::runtime_error(kMissing);
    // The free port may be taken between choosing and binding it: another one is tried then.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (start(*nginx, upstreamPort, settings)) return;
    }
    throw std::runtime_error("nginx did not start:\n" + errorLog());
}

NginxProxy::~NginxProxy() { stop(); }

std::string NginxProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string NginxProxy::errorLog() const { return read("error.log"); }
std::string NginxProxy::accessLog() const { return read("access.log"); }

std::string NginxProxy::read(const char* name) const {
    std::ifstream in(dir_ / name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool NginxProxy::start(const std::string& nginx, int upstreamPort, const NginxSettings& settings) {
    const std::string dir = dir_.path().string();
    port_ = closedLoopbackPort();
    std::ofstream(dir_ / "nginx.conf") << config(dir, port_, upstreamPort, settings);

    // Everything the child needs is made before fork(): a threaded parent's child may only make
    // async-signal-safe calls.
    const std::string logPath = dir_ / "error.log";
    const std::string confPath = dir_ / "nginx.conf";
    std::vector<std::string> args = {nginx, "-p", dir, "-c", confPath, "-e", "stderr"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int null = ::open("/dev/null", O_RDONLY);
        if (log >= 0) {
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
        }
        if (null >= 0) ::dup2(null, STDIN_FILENO);
        // The test's own sockets must not live on in nginx: a connection it inherited would stay
        // open after the test closed its end.
        ::close_range(3, ~0U, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (exited(pid_)) {
            pid_ = -1;
            if (errorLog().find("Address already in use") != std::string::npos) return false;
            throw std::runtime_error("nginx did not start:\n" + errorLog());
        }
        const int fd = connectToLoopback(port_);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    throw std::runtime_error("nginx did not accept connections within 10 s:\n" + errorLog());
}

void NginxProxy::stop() {
    if (pid_ <= 0) return;
    // SIGTERM is nginx's fast shutdown: open connections are closed, not drained.
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (exited(pid_)) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace qbr::testkit
