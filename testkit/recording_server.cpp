/*
 * Gives each accepted connection a thread and keeps the bytes the HTTP parser consumes, so that a
 * handler can see the raw request, write raw bytes back or cut the connection.
 * process_and_close_socket() carries a connection from handshake to close: it wraps the socket in
 * a RecordingStream, waits for a request, starts a fresh record and lets httplib parse it and call
 * the handler. The static handler functions find their connection through a thread-local pointer
 * that is set just for that call. Shutdown runs from the released handlers through the listener
 * thread to the task queue, which joins the connection threads.
 */
#include "recording_server.h"

#include "base/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace qbr::testkit {
namespace {

// Limits each wait in the stream and, divided by 1000, each receive during a TLS handshake: 5000
// gives 5 s there. A value below 1000 would divide to 0, which SO_RCVTIMEO takes as no limit.
constexpr int kReadTimeoutMs = 5000;
constexpr int kKeepAliveMaxRequests = 1000;
constexpr int kSliceMs = 20;  // how often an idle connection looks whether the server stops

// Every connection gets a thread of its own, joined at shutdown; finished ones are joined as new
// connections come, so a long-lived server does not pile them up.
class ThreadPerTask final : public httplib::TaskQueue {
public:
    // Joins the threads already marked done, then starts one for fn, all under the lock. Joining a
    // marked thread hardly waits, because setting the mark is the last thing its function does.
    void enqueue(std::function<void()> fn) override {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = tasks_.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        tasks_.push_back({std::thread([fn = std::move(fn), done] {
                              fn();
                              done->store(true);
                          }),
                          done});
    }

    // Takes the whole list out under the lock and joins without it, since a join lasts as long as
    // the handler on that thread.
    void shutdown() override {
        std::list<Task> tasks;
        {
            std::lock_guard<std::mutex> guard(lock_);
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) task.thread.join();
    }

private:
    struct Task {
        std::thread thread;
        // Shared by the list entry and the thread. Atomic because the thread sets it without
        // taking lock_.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex lock_;
    std::list<Task> tasks_;
};

// A socket stream that keeps the bytes the parser consumed, so the request can be replayed with
// its headers in their original order.
class RecordingStream final : public httplib::Stream {
public:
    // With `ssl` the bytes travel through that TLS connection (already accepted) over fd.
    explicit RecordingStream(int fd, SSL* ssl = nullptr) : fd_(fd), ssl_(ssl) {}

    // Bytes already taken off the socket are invisible to poll(), so they have to be counted
    // first; otherwise the parser would wait for data it already has.
    bool is_readable() const override { return hasBuffered() || waitFor(POLLIN, kReadTimeoutMs); }
    bool is_writable() const override { return waitFor(POLLOUT, kReadTimeoutMs); }

    // Hands out bytes from buffer_ and refills it, up to 4096 at a time, once it is used up. Only
    // bytes given to the parser are recorded: of a 300-byte chunk read 100 at first, 100 are
    // recorded and 200 wait. Bytes of a following request that came in the same chunk therefore
    // land in that request's record. Returns 0 when the peer closed, -1 on timeout or error.
    ssize_t read(char* ptr, size_t size) override {
        if (offset_ == buffer_.size()) {
            // OpenSSL may hold decrypted bytes that poll() on the socket cannot see, so the wait
            // is skipped when some are pending.
            if ((ssl_ == nullptr || SSL_pending(ssl_) == 0) && !waitFor(POLLIN, kReadTimeoutMs)) return -1;
            char chunk[4096];
            ssize_t n;
            if (ssl_ != nullptr) {
                n = SSL_read(ssl_, chunk, sizeof chunk);
                // A proper TLS close counts as end of stream; other failures are errors.
                if (n <= 0) return SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
            } else {
                do {
                    n = ::recv(fd_, chunk, sizeof chunk, 0);
                } while (n < 0 && errno == EINTR);
            }
            if (n <= 0) return n;
            buffer_.assign(chunk, static_cast<std::size_t>(n));
            offset_ = 0;
        }
        const std::size_t n = std::min(size, buffer_.size() - offset_);
        std::copy_n(buffer_.data() + offset_, n, ptr);
        recorded_.append(buffer_.data() + offset_, n);
        offset_ += n;
        return static_cast<ssize_t>(n);
    }

    // After breakOff() this refuses, which is how the response httplib writes once the handler has
    // returned gets dropped. sendRaw() goes through writeRaw() and is not held back.
    ssize_t write(const char* ptr, size_t size) override {
        if (broken_) return -1;
        return writeRaw(ptr, size);
    }

    // May send fewer bytes than asked, so callers have to look at the result. MSG_NOSIGNAL turns a
    // vanished peer into an error return instead of a SIGPIPE.
    ssize_t writeRaw(const char* ptr, size_t size) {
        if (!is_writable()) return -1;
        if (ssl_ != nullptr) {
            const int n = SSL_write(ssl_, ptr, static_cast<int>(size));
            return n > 0 ? n : -1;
        }
        ssize_t n;
        do {
            n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    socket_t socket() const override { return fd_; }

    bool hasBuffered() const { return offset_ < buffer_.size() || (ssl_ != nullptr && SSL_pending(ssl_) > 0); }
    // Leaves buffer_ alone: unread bytes there belong to the request about to be parsed.
    void startRecord() { recorded_.clear(); }
    const std::string& recorded() const { return recorded_; }
    // Only marks the stream. process_and_close_socket() acts on the marks after the handler has
    // returned.
    void breakOff(bool reset) {
        broken_ = true;
        reset_ = reset;
    }
    bool broken() const { return broken_; }
    bool resets() const { return reset_; }

private:
    // True means that the next call on the socket will not block, not that it will succeed: poll()
    // also reports hang-ups and errors. An interrupted wait starts again with the full timeout.
    bool waitFor(short events, int timeoutMs) const {
        pollfd p{fd_, events, 0};
        int r;
        do {
            r = ::poll(&p, 1, timeoutMs);
        } while (r < 0 && errno == EINTR);
        return r > 0;
    }

    // When the address cannot be had, ip and port stay as the caller set them.
    void address(bool remote, std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        const int r = remote ? ::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len)
                             : ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        if (r != 0) return;
        char text[INET6_ADDRSTRLEN] = {};
        if (addr.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            port = ntohs(in->sin_port);
        } else if (addr.ss_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
            ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            port = ntohs(in6->sin6_port);
        }
        ip = text;
    }

    // The descriptor and the TLS object are borrowed; process_and_close_socket() releases both.
    const int fd_;
    SSL* const ssl_;
    std::string buffer_;
    // Position of the next unread byte in buffer_, never past its end; equal to its size when
    // nothing is left.
    std::size_t offset_ = 0;
    std::string recorded_;
    bool broken_ = false;
    bool reset_ = false;
};

// One per thread, and each connection has its own thread, so handlers running at once do not see
// each other's stream. It is null outside a handler, and also on a thread that a handler starts
// itself.
thread_local RecordingStream* currentStream = nullptr;

// Cuts the record at the first blank line. The body is what the parser has consumed after it,
// undecoded, so a chunked body still has its chunk size lines. Without a blank line everything
// counts as head and the body is empty.
RecordedRequest parseRecorded(const std::string& raw) {
    RecordedRequest request;
    const std::size_t headEnd = raw.find("\r\n\r\n");
    const std::string head = raw.substr(0, headEnd);
    request.body = headEnd == std::string::npos ? std::string() : raw.substr(headEnd + 4);

    std::size_t pos = 0;
    bool first = true;
    // In "GET /x HTTP/1.1\r\nA: 1\r\n\r\nhi" the head is 21 characters long. The first line ends
    // at 15 and moves pos to 17; the second has no line end left, so eol becomes 21 and pos 23,
    // which ends the loop.
    while (pos <= head.size()) {
        std::size_t eol = head.find("\r\n", pos);
        if (eol == std::string::npos) eol = head.size();
        const std::string line = head.substr(pos, eol - pos);
        pos = eol + 2;
        if (first) {
            first = false;
            // The target lies between the first and the last space: at 3 and 6 in "GET /x
            // HTTP/1.1", giving "/x". A target that itself contains spaces stays whole, and with
            // fewer than two spaces it stays empty.
            const std::size_t a = line.find(' ');
            const std::size_t b = line.rfind(' ');
            request.method = line.substr(0, a);
            if (a != std::string::npos && b > a) request.target = line.substr(a + 1, b - a - 1);
            continue;
        }
        const std::size_t colon = line.find(':');
        // Lines without a colon are skipped. Blanks after the colon are dropped, those at the end
        // of the value are kept.
        if (colon == std::string::npos) continue;
        std::size_t v = colon + 1;
        while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
        request.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    return request;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    const std::string wanted = asciiLower(name);
    for (const auto& [key, value] : headers)
        if (asciiLower(key) == wanted) return value;
    return std::nullopt;
}

std::vector<std::string> RecordedRequest::headerNames() const {
    std::vector<std::string> names;
    for (const auto& header : headers) names.push_back(header.first);
    return names;
}

std::string RecordedRequest::path() const {
    return target.substr(0, target.find('?'));
}

// Compares and returns the text as sent, without percent-decoding. For "/x?a=1&b", "a" gives "1",
// "b" gives an empty string because it is there without a value, and "c" gives nullopt.
std::optional<std::string> RecordedRequest::queryValue(std::string_view name) const {
    const std::size_t question = target.find('?');
    if (question == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(target).substr(question + 1);
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest.remove_prefix(amp == rest.npos ? rest.size() : amp + 1);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) return std::string(eq == pair.npos ? "" : pair.substr(eq + 1));
    }
    return std::nullopt;
}

RecordingServer::RecordingServer() {
    // httplib's own pool has a limited number of threads, which held requests could use up. The
    // server takes ownership of the queue returned here.
    new_task_queue = [] { return new ThreadPerTask(); };
}

RecordingServer::RecordingServer(const std::string& certPemPath, const std::string& keyPemPath)
    : RecordingServer() {
    // TLS writes go through write(2): a client that hangs up mid-reply must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // A non-null ctx_ is also what marks the server as https for tls(), origin() and the
    // connection threads.
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, certPemPath.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, keyPemPath.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx_) != 1) {
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
        throw std::runtime_error("test server: cannot load " + certPemPath + " and " + keyPemPath);
    }
}

// The threads must be joined first: they use ctx_ and other members and call this class's
// override.
RecordingServer::~RecordingServer() {
    stop();
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

// Binds before the thread starts, so the port is known, and returns once the server reports that
// it runs. It must not be called while listener_ is joinable, because assigning over such a
// std::thread ends the process.
int RecordingServer::start() {
    port_ = bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1");
    // cpp-httplib listens with a backlog of 5; hundreds of clients connecting at once would see
    // their connections dropped and retried a second or more later. Listening again raises it.
    ::listen(svr_sock_, SOMAXCONN);
    listener_ = std::thread([this] { listen_after_bind(); });
    while (!is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port_;
}

// Sets release() even if the server was never started; a repeated call then finds nothing to join.
// The listener thread shuts the task queue down before it ends, so the join returns after the
// handlers have. Calling this from a handler would make it wait for itself.
void RecordingServer::stop() {
    release_.set();
    if (!listener_.joinable()) return;
    Server::stop();
    listener_.join();
}

std::string RecordingServer::origin() const {
    return std::string(ctx_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

RecordedRequest RecordingServer::currentRequest() {
    return currentStream ? parseRecorded(currentStream->recorded()) : RecordedRequest{};
}

// Looks without waiting and without consuming anything. POLLRDHUP shows a close even while unread
// bytes are queued, and a peek of 0 bytes is an end of stream. Over TLS the TCP close is what
// counts, as a TLS close message is just more readable bytes here.
bool RecordingServer::clientGone() {
    if (!currentStream) return true;
    pollfd p{currentStream->socket(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char byte;
    return ::recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Repeats until short writes add up to the whole, and gives up silently once the client cannot be
// written to.
void RecordingServer::sendRaw(std::string_view bytes) {
    if (!currentStream) return;
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = currentStream->writeRaw(bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

void RecordingServer::breakConnection(bool reset) {
    if (currentStream) currentStream->breakOff(reset);
}

// Owns the socket: each way out closes it, a failed handshake included, and returns true.
bool RecordingServer::process_and_close_socket(socket_t sock) {
    // A reply goes out as headers, then body; without this, Nagle's algorithm holds the body until
    // the client's delayed acknowledgement, some 40 ms per request.
    const int on = 1;
    if (!nagle_) ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SSL* ssl = nullptr;
    if (ctx_ != nullptr) {
        // A client that never finishes its handshake must not keep stop() waiting for ever.
        timeval limit{kReadTimeoutMs / 1000, 0};
        ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // The receive limit stays on the socket after the handshake, so an SSL_read() that has
        // only part of a record does not block for ever either.
        ssl = SSL_new(ctx_);
        if (ssl == nullptr || SSL_set_fd(ssl, sock) != 1 || SSL_accept(ssl) != 1) {
            if (ssl != nullptr) SSL_free(ssl);
            ERR_clear_error();
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
            return true;
        }
    }
    RecordingStream stream(sock, ssl);
    const int keepAliveMs = keepAliveMs_;
    for (int left = kKeepAliveMaxRequests; left > 0; --left) {
        // Wait for the next request on this connection, in slices, so a stop ends the wait.
        bool readable = stream.hasBuffered();
        // The same limit applies to the first request. Whole slices are waited: a limit of 50 ms
        // gives polls at 0, 20 and 40, up to 60 ms in all.
        for (int waited = 0; !readable && waited < keepAliveMs; waited += kSliceMs) {
            if (svr_sock_ == INVALID_SOCKET) break;
            pollfd p{sock, POLLIN, 0};
            readable = ::poll(&p, 1, kSliceMs) > 0;
        }
        // Checked again so that a request arriving while the server stops is not begun.
        if (!readable || svr_sock_ == INVALID_SOCKET) break;
        stream.startRecord();
        currentStream = &stream;
        bool connectionClosed = false;
        // The last request allowed on a connection is announced as such, so that httplib can tell
        // the client that the connection closes.
        const bool ok = process_request(stream, left == 1, connectionClosed, nullptr);
        currentStream = nullptr;
        if (!ok || connectionClosed || stream.broken()) break;
    }
    if (stream.resets()) {
        // A linger of zero makes close() send RST at once instead of FIN.
        const linger hard{1, 0};
        ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        // No SSL_shutdown() here, so no TLS close message precedes the reset. SSL_free() leaves
        // the descriptor open, because SSL_set_fd() does not hand over its ownership.
        if (ssl != nullptr) SSL_free(ssl);
        ERR_clear_error();
        ::close(sock);
        return true;
    }
    if (ssl != nullptr) {
        // Sends the TLS close message without waiting for the client's, so the client can tell a
        // finished stream from a truncated one.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ERR_clear_error();
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
}

}  // namespace qbr::testkit
