#include "protocol/http.h"

#include "base/clock_span.h"
#include "base/start_thread.h"
#include "base/text.h"

#include <curl/curl.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace qbr {
namespace {

// A transfer waits in curl_multi_poll until its sockets, curl's own timers, the idle limit or the
// deadline call for it, and a cancel (curl_multi_wakeup) ends the wait at once, so an idle
// long-poll sleeps for the whole of it. The one thing no event announces is the peer's
// acknowledgement of the request's last bytes, which starts the reply's clock: while the request
// is handed over but not acknowledged, the wait is cut to look again, first after this long ...
constexpr std::chrono::milliseconds kFirstUnackedLook(2);
// ... then twice as long each time, up to this.
constexpr std::chrono::milliseconds kLongestUnackedLook(1000);
constexpr long kMaxRedirects = 20;
// Idle multi handles a session keeps, each with the connections its last transfer left open.
constexpr size_t kMaxIdleTransfers = 8;
constexpr const char* kSchemes = "http,https";

TransportError cancelledError() { return TransportError(TransportError::Kind::cancelled, "cancelled"); }

TransportError failure(const std::string& description) {
    return TransportError(TransportError::Kind::failed, description);
}

void initCurlOnce() {
    // curl_global_init touches process-wide state and is not thread-safe on every build; a
    // function-local static runs it exactly once however many threads get here first.
    static const CURLcode status = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (status != CURLE_OK) throw failure(curl_easy_strerror(status));
}

// What a transfer that curl ended with `result` failed of. libcurl names each of its own time-outs
// (connecting, the exchange cap) CURLE_OPERATION_TIMEDOUT. A peer that the configured anchors do
// not vouch for is treated as a refused challenge.
TransportError::Kind kindOf(CURLcode result, bool anchored) {
    if (result == CURLE_OPERATION_TIMEDOUT) return TransportError::Kind::timedOut;
    if (result == CURLE_PEER_FAILED_VERIFICATION && anchored) return TransportError::Kind::untrusted;
    return TransportError::Kind::failed;
}

bool hasHeader(const std::vector<HttpHeader>& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [name](const HttpHeader& header) { return equalsIgnoringCase(header.name, name); });
}

// A header that could smuggle a second header or request line onto the wire is refused rather
// than sent: names are HTTP tokens, values carry no line breaks or NUL.
bool isWellFormed(const HttpHeader& header) {
    static constexpr std::string_view tokenExtras = "!#$%&'*+-.^_`|~";
    if (header.name.empty()) return false;
    for (unsigned char c : header.name) {
        if (!std::isalnum(c) && tokenExtras.find(static_cast<char>(c)) == std::string_view::npos) return false;
    }
    return header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// The scheme of a URL in lower case ("https"); empty when it names none.
std::string schemeOf(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return {};
    for (unsigned char c : url.substr(0, colon)) {
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
    }
    return asciiLower(url.substr(0, colon));
}

bool isFollowedRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A header line's parts lose the blanks and the line break around them.
std::string_view trimmedField(std::string_view text) { return trimmed(text, " \t\r\n"); }

// "HTTP/1.1 302 Found" -> 302; 0 when the line carries no status.
int statusOf(std::string_view statusLine) {
    const auto space = statusLine.find(' ');
    if (space == std::string_view::npos) return 0;
    return std::atoi(std::string(statusLine.substr(space + 1, 3)).c_str());
}

long millisecondsAtLeastOne(double seconds) {
    if (!std::isfinite(seconds)) return 0;  // curl: no limit
    // Saturate: a cast of a double past long's range has no defined value.
    return std::max(1L, static_cast<long>(std::ceil(std::min(seconds, kLongestSpanSeconds) * 1000.0)));
}

class HeaderList {
public:
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_slist_free_all(list_); }
    void add(const std::string& line) {
        curl_slist* grown = curl_slist_append(list_, line.c_str());
        if (!grown) throw failure("out of memory");
        list_ = grown;
    }
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

using Clock = std::chrono::steady_clock;

// How long the transfer may still go without progress; nullopt when the idle time-out is off.
std::optional<Clock::duration> idleLimitOf(double seconds) {
    if (!std::isfinite(seconds)) return std::nullopt;
    return std::chrono::milliseconds(millisecondsAtLeastOne(seconds));
}

struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// A multi handle of the pool and the sockets of the connections it holds. One thread at a time uses
// it (the transfer that took it from the pool), and curl opens and closes its sockets on that
// thread, through the callbacks below; so the list needs no lock.
struct PooledMulti {
    CURLM* handle = nullptr;
    std::vector<curl_socket_t> sockets;
};

void destroy(PooledMulti* multi) {
    curl_multi_cleanup(multi->handle);  // closes its connections through closeSocket()
    delete multi;
}

curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) static_cast<PooledMulti*>(user)->sockets.push_back(fd);
    return fd;
}

int closeSocket(void* user, curl_socket_t fd) {
    auto& sockets = static_cast<PooledMulti*>(user)->sockets;
    sockets.erase(std::remove(sockets.begin(), sockets.end(), fd), sockets.end());
    return ::close(fd);
}

// A server that leaves Nagle's algorithm on and writes a reply's head and body apart holds the body
// until the head is acknowledged, and a client's delayed acknowledgement comes some 40 ms later; on
// a kept-alive connection that is every reply. Quick-ack mode acknowledges at once, but the kernel
// drops it again on its own, so it is set anew before every wait of a running transfer.
void quickAcknowledge(const PooledMulti& multi) {
    const int on = 1;
    for (const curl_socket_t fd : multi.sockets) ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace

// The one thread ("http-loop") and multi handle of a session made with eventLoop: it drives every
// call's transfer at once, keeps each one's limits as perform()'s own loop does, and hands each
// back to its caller when it ends. The multi handle, its connections and its sockets are the
// loop thread's alone; lock_ guards the hand-over only.
class HttpSession::Loop {
public:
    Loop();
    ~Loop();  // once no call of the session is left
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    PooledMulti& multi() { return multi_; }
    // Runs the call's transfer on the loop until curl is done with it, doing the request's
    // whileWaiting on this thread meanwhile; curl's result, or throws what ended it otherwise.
    CURLcode run(HttpCall::Impl& call, CURL* easy);

private:
    struct Transfer;
    void loop();
    // Starts the transfers handed over since the last turn; false once the loop is to end.
    bool admit();
    // Looks at every running transfer's limits; the longest the loop may wait for them.
    std::chrono::milliseconds step();
    // Removes the transfer from the multi handle and wakes its caller.
    void end(Transfer& transfer, CURLcode result, std::exception_ptr error = nullptr);

    PooledMulti multi_;
    std::mutex lock_;
    std::vector<Transfer*> incoming_;  // guarded by lock_
    bool stopping_ = false;            // guarded by lock_
    std::vector<Transfer*> active_;    // the loop thread's alone
    std::thread thread_;
};

// A transfer handed to the loop. It lives on the stack of the thread in perform(), which waits
// until done; the loop touches it only until then.
struct HttpSession::Loop::Transfer {
    HttpCall::Impl* call;
    CURL* easy;
    std::condition_variable wakeup;  // the caller's own, so that an end wakes one thread, not all
    // Guarded by the loop's lock.
    bool done = false;
    CURLcode result = CURLE_OK;
    std::exception_ptr error;  // what ended it instead of curl: a cancel, a limit, a failure
};

// What every call of one session shares: the session's settings, its DNS cache, its pool of
// connections, and the calls themselves so that cancelAll() and the session's end can reach them.
//
// curl does not support one connection cache shared by transfers on concurrent threads (its share
// handle's connection cache is documented as unsafe there), so the pool is a stack of idle multi
// handles instead: a transfer takes one, uses the connections it holds, and gives it back, and no
// multi handle is ever used by two threads at once. Only the DNS cache goes through the share handle.
struct HttpSession::Shared {
    explicit Shared(const HttpSessionOptions& options)
        : anchorsPEM(options.anchors ? std::optional<std::string>(toPEM(*options.anchors)) : std::nullopt),
          followRedirects(options.followRedirects),
          exchangeCap(options.exchangeCap) {
        initCurlOnce();
        share = curl_share_init();
        if (!share) throw failure("cannot create a connection pool");
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lockData);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlockData);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        if (options.eventLoop) loop = std::make_unique<Loop>();
    }
    ~Shared() {
        // The multi handles first: closing their connections may still consult the share.
        loop.reset();
        for (PooledMulti* multi : idleMultis) destroy(multi);
        curl_share_cleanup(share);
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    static void lockData(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->dataLocks[data].lock();
    }
    static void unlockData(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->dataLocks[data].unlock();
    }

    void enlist(HttpCall::Impl* call);
    void unlist(HttpCall::Impl* call);
    void cancelAll(bool closing);
    PooledMulti* takeMulti();
    void giveBack(PooledMulti* multi);

    // Fixed after construction.
    const std::optional<std::string> anchorsPEM;  // the anchors as the TLS library takes them
    const bool followRedirects;
    const double exchangeCap;
    CURLSH* share = nullptr;
    std::mutex dataLocks[CURL_LOCK_DATA_LAST];  // one per kind of shared data, as curl asks

    std::atomic<std::uint64_t> nextId{1};
    std::mutex callsLock;
    std::set<HttpCall::Impl*> calls;  // guarded by callsLock
    bool closed = false;              // guarded by callsLock
    std::vector<PooledMulti*> idleMultis;  // guarded by callsLock; the most recently used last
    std::unique_ptr<Loop> loop;    // fixed after construction; none unless eventLoop
};

// One transfer. It holds its multi handle from construction on (one of the pool's, or the event
// loop's), so that cancel() can wake the thread that runs it at any moment of the call's life.
struct HttpCall::Impl {
    Impl(std::shared_ptr<HttpSession::Shared> sharedState, HttpRequest req)
        : shared(std::move(sharedState)),
          request(std::move(req)),
          multi(shared->loop ? &shared->loop->multi() : shared->takeMulti()) {
        shared->enlist(this);
    }
    ~Impl() {
        shared->unlist(this);
        if (!shared->loop) shared->giveBack(multi);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void cancel() {
        cancelled.store(true);
        curl_multi_wakeup(multi->handle);
    }

    HttpResponse perform();
    // On an event loop's thread: the transfer starts now.
    void beginInLoop();
    // On an event loop's thread, each turn: notes the request sent and throws when the call is
    // cancelled or a limit ran out, as awaitProgress() would; else the longest the loop may wait.
    std::chrono::milliseconds stepInLoop(CURL* easy, Clock::time_point now);

    // Fixed after construction.
    const std::shared_ptr<HttpSession::Shared> shared;
    const HttpRequest request;
    PooledMulti* const multi;

    std::atomic<bool> cancelled{false};
    std::atomic<bool> started{false};

    // Touched only by the thread in perform() and the curl callbacks it runs; on an event loop, by
    // the loop's thread from the hand-over until the transfer is handed back (under the loop's
    // lock both ways), and by perform()'s thread before and after.
    char errorText[CURL_ERROR_SIZE] = "";
    HttpResponse response;
    bool headersDelivered = false;
    bool bodyCut = false;  // the body of a failure status reached bodyLimit and was cut there
    std::size_t headerBytes = 0;  // of every head and trailer line so far
    bool following = false;       // redirects are followed (set with the target)
    std::exception_ptr callbackError;
    // The idle clock: when a byte last went out or came in, and the counts it was measured by.
    Clock::time_point lastProgress;
    curl_off_t sentSoFar = 0;
    curl_off_t receivedSoFar = 0;
    // The deadlines' clock: when the exchange began, and when the request's last byte went out.
    Clock::time_point startedAt;
    std::optional<Clock::time_point> sentAt;
    // Every byte of the request is with the kernel, waiting for the peer to acknowledge it (and
    // sentAt not yet known); the next look for that comes after unackedLook.
    bool handedOver = false;
    std::chrono::milliseconds unackedLook = kFirstUnackedLook;
    std::optional<Clock::duration> loopIdleLimit;  // on an event loop: the idle limit

private:
    bool inPieces() const;  // the body is request.bodyPieces
    bool hasBody() const;   // a body goes out, if only an empty one
    // Sets the transfer up from the request, in the steps below.
    void configure(CURL* easy, HeaderList& headers);
    // The caller's headers exactly as given, and blank entries that keep curl from adding its own.
    void listHeaders(HeaderList& headers) const;
    // The URL, the schemes, the sockets (kept in the pooled multi) and the redirects.
    void setTarget(CURL* easy, const HeaderList& headers);
    // The connect limit, the exchange cap and the progress reports the idle clock runs on.
    void setLimits(CURL* easy);
    // The longest the whole exchange may take, in seconds: the call's limit within the session's cap.
    double exchangeLimit() const;
    // The method and the body: none, in memory, or read from request.bodyPieces.
    void setBody(CURL* easy);
    // Where the response's header lines and body go.
    void setCallbacks(CURL* easy);
    // Peer verification, and the session's anchors in place of the system roots when it has them.
    void setTrust(CURL* easy) const;
    // Runs the transfer until curl is done with it and returns curl's result.
    CURLcode transfer(CURL* easy);
    // The result of the transfer that has just ended.
    CURLcode endedResult() const;
    // Notes the moment the whole request has gone out, once it has.
    void noteSent(CURL* easy);
    // The body's size in bytes; 0 when there is none.
    curl_off_t bodySize() const;
    // When the sending (before sentAt) or the reply (after it) must be done; none without a deadline.
    std::optional<Clock::time_point> deadline() const;
    // Waits for the transfer's sockets, never past the idle limit or the deadline. Throws when the
    // call is cancelled, when the limit ran out without progress, or when the deadline passed.
    void awaitProgress(const std::optional<Clock::duration>& idleLimit);
    // Throws when the limit ran out without progress, or when the deadline passed.
    void checkLimits(Clock::time_point now, const std::optional<Clock::duration>& idleLimit) const;
    // Whether the transfer failed on a connection from the pool that the peer had closed, before
    // the request could have been acted on: sent again once, on a fresh connection.
    bool cutOffUnsent(CURL* easy, CURLcode result) const;
    // What a transfer left behind, cleared for the one that sends the request again.
    void startOver();
    // The response of a transfer that ended with `result`, or the failure it ended with.
    HttpResponse finish(CURL* easy, CURLcode result);
    bool deliverHeaders();
    // Throws when a redirect about to be followed would change the scheme.
    void checkRedirect(const HttpHeader& header) const;
    std::chrono::milliseconds pollWait(Clock::time_point now, const std::optional<Clock::duration>& idleLimit) const;
    static int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent);
    static size_t onHeaderLine(char* data, size_t size, size_t count, void* user);
    static size_t onBodyPiece(char* data, size_t size, size_t count, void* user);
    // The request body from request.bodyPieces, read and rewound as curl asks.
    static size_t onUploadRead(char* data, size_t size, size_t count, void* user);
    static int onUploadSeek(void* user, curl_off_t offset, int origin);
    std::size_t uploadPiece = 0;   // where the next upload read starts: the piece ...
    std::size_t uploadOffset = 0;  // ... and the offset in it
};

void HttpSession::Shared::enlist(HttpCall::Impl* call) {
    std::lock_guard<std::mutex> guard(callsLock);
    calls.insert(call);
    // A call prepared on a session that is going away never starts.
    if (closed) call->cancelled.store(true);
}

void HttpSession::Shared::unlist(HttpCall::Impl* call) {
    std::lock_guard<std::mutex> guard(callsLock);
    calls.erase(call);
}

PooledMulti* HttpSession::Shared::takeMulti() {
    {
        std::lock_guard<std::mutex> guard(callsLock);
        if (!idleMultis.empty()) {
            PooledMulti* multi = idleMultis.back();
            idleMultis.pop_back();
            return multi;
        }
    }
    CURLM* handle = curl_multi_init();
    if (!handle) throw failure("cannot create a transfer");
    return new PooledMulti{handle, {}};
}

void HttpSession::Shared::giveBack(PooledMulti* multi) {
    {
        std::lock_guard<std::mutex> guard(callsLock);
        if (!closed && idleMultis.size() < kMaxIdleTransfers) {
            idleMultis.push_back(multi);
            return;
        }
    }
    destroy(multi);  // outside the lock: it closes connections
}

void HttpSession::Shared::cancelAll(bool closing) {
    // Cancelling is a flag and a write to the transfer's wake-up pipe, so holding the lock across
    // it stays bookkeeping; the lock keeps each call alive while it is woken.
    std::vector<PooledMulti*> idle;
    {
        std::lock_guard<std::mutex> guard(callsLock);
        for (HttpCall::Impl* call : calls) call->cancel();
        if (closing) {
            closed = true;
            idle.swap(idleMultis);
        }
    }
    // A session that goes away closes its idle connections now, not when its last call ends.
    for (PooledMulti* multi : idle) destroy(multi);
}

void HttpCall::Impl::checkRedirect(const HttpHeader& header) const {
    if (!following || !isFollowedRedirect(response.status) || !equalsIgnoringCase(header.name, "Location")) return;
    // A location without a scheme of its own ("/x", "//host/x") keeps the request's.
    const std::string to = schemeOf(header.value);
    const std::string from = schemeOf(request.url);
    if (!to.empty() && to != from) throw failure("redirect from " + from + " to " + to + " refused");
}

bool HttpCall::Impl::deliverHeaders() {
    headersDelivered = true;
    return !request.onHeaders || request.onHeaders(response);
}

int HttpCall::Impl::onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* self = static_cast<Impl*>(user);
    if (sent != self->sentSoFar || received != self->receivedSoFar) {
        self->sentSoFar = sent;
        self->receivedSoFar = received;
        self->lastProgress = Clock::now();
    }
    return 0;
}

size_t HttpCall::Impl::onHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t length = size * count;
    // Header bytes are not in curl's transfer counts, and a header line is progress all the same.
    self->lastProgress = Clock::now();
    std::string_view line(data, length);
    try {
        self->headerBytes += length;
        if (self->headerBytes > kReplyHeaderLimit) {
            throw failure("reply headers larger than " + std::to_string(kReplyHeaderLimit) + " bytes");
        }
        if (line.rfind("HTTP/", 0) == 0) {
            // A new status line: an interim (1xx) or redirect response was followed by another,
            // and only the final one's headers are kept.
            self->response.headers.clear();
            self->response.status = statusOf(line);
        } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            if (!self->response.headers.empty()) {
                std::string& value = self->response.headers.back().value;
                value += ' ';
                value += trimmedField(line);
            }
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            self->response.headers.push_back(
                {std::string(trimmedField(line.substr(0, colon))), std::string(trimmedField(line.substr(colon + 1)))});
            self->checkRedirect(self->response.headers.back());
        }
    } catch (...) {
        self->callbackError = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

size_t HttpCall::Impl::onBodyPiece(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t length = size * count;
    try {
        // curl drops the bodies of redirects it follows, so the first piece is the final response's.
        if (!self->headersDelivered && !self->deliverHeaders()) return CURL_WRITEFUNC_ERROR;
        if (self->request.onBody) {
            if (!self->request.onBody(std::string_view(data, length))) return CURL_WRITEFUNC_ERROR;
        } else if (const auto& limit = self->request.bodyLimit; limit && length > *limit - self->response.body.size()) {
            if (self->response.status < 300) {
                throw failure("reply larger than " + std::to_string(*limit) + " bytes");
            }
            self->response.body.append(data, *limit - self->response.body.size());
            self->bodyCut = true;
            return CURL_WRITEFUNC_ERROR;
        } else {
            self->response.body.append(data, length);
        }
    } catch (...) {
        self->callbackError = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

size_t HttpCall::Impl::onUploadRead(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const auto& pieces = self->request.bodyPieces;
    const size_t room = size * count;
    size_t filled = 0;
    while (filled < room && self->uploadPiece < pieces.size()) {
        const std::string_view piece = pieces[self->uploadPiece];
        const size_t n = std::min(room - filled, piece.size() - self->uploadOffset);
        std::memcpy(data + filled, piece.data() + self->uploadOffset, n);
        filled += n;
        self->uploadOffset += n;
        if (self->uploadOffset == piece.size()) {
            ++self->uploadPiece;
            self->uploadOffset = 0;
        }
    }
    return filled;
}

int HttpCall::Impl::onUploadSeek(void* user, curl_off_t offset, int origin) {
    // curl rewinds a body when it sends the request again (a kept-alive connection that turned out
    // to be closed); it only ever asks for an absolute position.
    auto* self = static_cast<Impl*>(user);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    auto left = static_cast<size_t>(offset);
    self->uploadPiece = 0;
    self->uploadOffset = 0;
    const auto& pieces = self->request.bodyPieces;
    while (self->uploadPiece < pieces.size() && left >= pieces[self->uploadPiece].size()) {
        left -= pieces[self->uploadPiece].size();
        ++self->uploadPiece;
    }
    if (left > 0 && self->uploadPiece == pieces.size()) return CURL_SEEKFUNC_FAIL;
    self->uploadOffset = left;
    return CURL_SEEKFUNC_OK;
}

bool HttpCall::Impl::inPieces() const { return !request.bodyPieces.empty(); }

bool HttpCall::Impl::hasBody() const { return inPieces() || request.body.has_value() || request.method == "POST"; }

void HttpCall::Impl::configure(CURL* easy, HeaderList& headers) {
    listHeaders(headers);
    setTarget(easy, headers);
    setLimits(easy);
    setBody(easy);
    setCallbacks(easy);
    setTrust(easy);
}

void HttpCall::Impl::listHeaders(HeaderList& headers) const {
    for (const HttpHeader& header : request.headers) {
        if (!isWellFormed(header)) throw failure("invalid header field " + header.name);
        // "Name;" is how curl is told to send a header whose value is empty.
        headers.add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    // curl adds headers of its own unless told not to; the caller's list is all that is sent,
    // beyond Host and Content-Length.
    if (!hasHeader(request.headers, "Accept")) headers.add("Accept:");
    if (!hasHeader(request.headers, "Expect")) headers.add("Expect:");
    if (hasBody() && !hasHeader(request.headers, "Content-Type")) headers.add("Content-Type:");
}

void HttpCall::Impl::setTarget(CURL* easy, const HeaderList& headers) {
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(easy, CURLOPT_SHARE, shared->share);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kSchemes);
    // A redirect keeps the scheme the call began with: one from https to http would fetch in clear
    // text what was asked for over TLS, and no other change of scheme is ever wanted. The header
    // callback refuses such a location with a clear reason; this is curl's own guard behind it.
    const std::string scheme = schemeOf(request.url);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                     scheme == "http" || scheme == "https" ? scheme.c_str() : kSchemes);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, multi);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &closeSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, multi);

    following = request.followRedirects.value_or(shared->followRedirects);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, following ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
}

void HttpCall::Impl::setLimits(CURL* easy) {
    // The idle time-out is kept by perform()'s own loop from the progress reported here: curl's
    // low-speed check averages over whole seconds and counts a body just handed to the socket as
    // progress, so a stalled POST would outlive its limit by several seconds. A connection (TCP and
    // TLS) that takes longer than the idle limit to come up fails in curl as well.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, millisecondsAtLeastOne(request.idleTimeout));
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, millisecondsAtLeastOne(exchangeLimit()));
    if (request.receiveBuffer) {
        const std::size_t size = std::clamp<std::size_t>(*request.receiveBuffer, 1024, CURL_MAX_READ_SIZE);
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(size));
    }
}

double HttpCall::Impl::exchangeLimit() const {
    return std::min(shared->exchangeCap, request.timeLimit.value_or(shared->exchangeCap));
}

void HttpCall::Impl::setBody(CURL* easy) {
    if (request.method == "GET" && !request.body && !inPieces()) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        return;
    }
    if (request.method == "HEAD" && !request.body && !inPieces()) {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        return;
    }
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (inPieces()) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, bodySize());
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Impl::onUploadRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, this);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Impl::onUploadSeek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
    } else if (hasBody()) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, bodySize());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
    }
}

void HttpCall::Impl::setCallbacks(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::onHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::onBodyPiece);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
}

void HttpCall::Impl::setTrust(CURL* easy) const {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!shared->anchorsPEM) return;
    // Only the anchors count: no bundle file, no directory of system roots. Chain, validity and
    // host name are verified as always.
    curl_blob blob{const_cast<char*>(shared->anchorsPEM->data()), shared->anchorsPEM->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
}

curl_off_t HttpCall::Impl::bodySize() const {
    if (!inPieces()) return request.body ? static_cast<curl_off_t>(request.body->size()) : 0;
    curl_off_t size = 0;
    for (const std::string_view piece : request.bodyPieces) size += static_cast<curl_off_t>(piece.size());
    return size;
}

void HttpCall::Impl::noteSent(CURL* easy) {
    if (sentAt) return;
    // The request has gone out once the connection is up (curl notes that moment as
    // "pretransfer", never as zero), every byte of its body has been handed over, and the peer has
    // acknowledged all of it: a send buffer of megabytes drains slowly on a slow link, and that
    // time belongs to the sending, not to the reply.
    curl_off_t pretransfer = 0;
    curl_off_t uploaded = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    if (pretransfer <= 0 || uploaded < bodySize()) return;
    handedOver = true;
    // An event loop's multi handle holds every call's sockets, and which are this call's curl does
    // not say while it runs: there the reply's clock starts once the request is handed over.
    for (const curl_socket_t fd : shared->loop ? std::vector<curl_socket_t>() : multi->sockets) {
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) return;
    }
    sentAt = Clock::now();
}

std::optional<Clock::time_point> HttpCall::Impl::deadline() const {
    const double reply = request.replyTimeout.value_or(request.idleTimeout);
    if (!std::isfinite(reply)) return std::nullopt;
    const auto after = [](Clock::time_point from, double seconds) {
        return from + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(std::min(std::max(seconds, 0.0), kLongestSpanSeconds)));
    };
    if (!sentAt) {
        const double floor = request.sendRateFloor > 0 ? request.sendRateFloor : 1.0;
        return after(startedAt, reply + static_cast<double>(bodySize()) / floor);
    }
    const double allowance = request.receiveRateFloor && *request.receiveRateFloor > 0
                                 ? static_cast<double>(receivedSoFar) / *request.receiveRateFloor
                                 : 0.0;
    return after(*sentAt, reply + allowance);
}

// Never past the moment the idle limit or the deadline runs out, nor past the next look for the
// request's acknowledgement while one is awaited; without any of them, as long as curl_multi_poll
// can be asked to wait.
std::chrono::milliseconds HttpCall::Impl::pollWait(Clock::time_point now,
                                                   const std::optional<Clock::duration>& idleLimit) const {
    std::chrono::milliseconds wait(std::numeric_limits<int>::max());
    if (handedOver && !sentAt) wait = unackedLook;
    const auto until = [&](Clock::time_point end) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    };
    if (idleLimit) until(lastProgress + *idleLimit);
    if (const auto end = deadline()) until(*end);
    // On an event loop the caller does its own whileWaiting.
    if (request.whileWaiting && !shared->loop) until(request.whileWaiting->due());
    return wait;
}

HttpResponse HttpCall::Impl::perform() {
    if (started.exchange(true)) throw std::logic_error("an HttpCall is performed only once");
    if (cancelled.load()) throw cancelledError();

    const Clock::time_point began = Clock::now();
    for (bool fresh = false;; fresh = true) {
        HeaderList headers;
        std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
        if (!easy) throw failure("cannot create a transfer");
        configure(easy.get(), headers);
        if (fresh) {
            // The second try has what is left of the whole exchange's limit, not a limit anew.
            const double spent = std::chrono::duration<double>(Clock::now() - began).count();
            curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, millisecondsAtLeastOne(exchangeLimit() - spent));
            curl_easy_setopt(easy.get(), CURLOPT_FRESH_CONNECT, 1L);
        }

        CURLcode result;
        if (shared->loop) {
            result = shared->loop->run(*this, easy.get());
        } else {
            if (curl_multi_add_handle(multi->handle, easy.get()) != CURLM_OK) throw failure("cannot start the transfer");
            struct Detach {
                CURLM* multi;
                CURL* easy;
                ~Detach() { curl_multi_remove_handle(multi, easy); }
            } detach{multi->handle, easy.get()};
            result = transfer(easy.get());
        }
        if (fresh || !cutOffUnsent(easy.get(), result)) return finish(easy.get(), result);
        startOver();
    }
}

bool HttpCall::Impl::cutOffUnsent(CURL* easy, CURLcode result) const {
    // curl itself sends a request again when a kept-alive connection turns out to be closed before
    // a byte of the answer, but not when the close cuts the sending of a body short, which is how
    // a large upload meets a connection that a proxy or the server closed while it sat in the pool.
    if (result != CURLE_SEND_ERROR && result != CURLE_RECV_ERROR && result != CURLE_GOT_NOTHING) return false;
    if (callbackError || cancelled.load() || headerBytes > 0 || receivedSoFar > 0) return false;
    long connects = 0;
    curl_off_t uploaded = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    // A request whose body did not all go out cannot have been acted on; one that did may have
    // been, and is not sent again here.
    return connects == 0 && uploaded < bodySize();
}

void HttpCall::Impl::startOver() {
    errorText[0] = '\0';
    response = HttpResponse();
    headersDelivered = false;
    bodyCut = false;
    headerBytes = 0;
    sentSoFar = 0;
    receivedSoFar = 0;
    sentAt.reset();
    uploadPiece = 0;
    uploadOffset = 0;
}

CURLcode HttpCall::Impl::transfer(CURL* easy) {
    const std::optional<Clock::duration> idleLimit = idleLimitOf(request.idleTimeout);
    startedAt = lastProgress = Clock::now();
    for (;;) {
        int running = 0;
        const CURLMcode status = curl_multi_perform(multi->handle, &running);
        if (status != CURLM_OK) throw failure(curl_multi_strerror(status));
        if (running == 0) return endedResult();
        noteSent(easy);
        awaitProgress(idleLimit);
    }
}

CURLcode HttpCall::Impl::endedResult() const {
    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi->handle, &queued)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
    return result;
}

void HttpCall::Impl::awaitProgress(const std::optional<Clock::duration>& idleLimit) {
    if (cancelled.load()) throw cancelledError();
    if (request.whileWaiting) {
        const Clock::time_point before = Clock::now();
        if (request.whileWaiting->runIfDue()) {
            // Nothing was read while the task ran: that time is not the peer's silence.
            lastProgress += Clock::now() - before;
            if (cancelled.load()) throw cancelledError();
        }
    }
    const Clock::time_point now = Clock::now();
    checkLimits(now, idleLimit);
    const auto wait = pollWait(now, idleLimit);
    if (handedOver && !sentAt) unackedLook = std::min(2 * unackedLook, kLongestUnackedLook);
    quickAcknowledge(*multi);
    const CURLMcode status = curl_multi_poll(multi->handle, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (status != CURLM_OK) throw failure(curl_multi_strerror(status));
    if (cancelled.load()) throw cancelledError();
}

void HttpCall::Impl::checkLimits(Clock::time_point now, const std::optional<Clock::duration>& idleLimit) const {
    if (idleLimit && now - lastProgress >= *idleLimit) {
        if (callbackError) std::rethrow_exception(callbackError);
        throw TransportError(TransportError::Kind::timedOut,
                             "timed out after " + std::to_string(millisecondsAtLeastOne(request.idleTimeout)) +
                                 " ms without progress");
    }
    if (const auto end = deadline(); end && now >= *end) {
        if (callbackError) std::rethrow_exception(callbackError);
        const auto took = std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - sentAt.value_or(startedAt)).count());
        throw TransportError(TransportError::Kind::timedOut, sentAt ? "no whole reply " + took + " ms after the request"
                                                                    : "request not sent within " + took + " ms");
    }
}

void HttpCall::Impl::beginInLoop() {
    loopIdleLimit = idleLimitOf(request.idleTimeout);
    startedAt = lastProgress = Clock::now();
}

std::chrono::milliseconds HttpCall::Impl::stepInLoop(CURL* easy, Clock::time_point now) {
    if (cancelled.load()) throw cancelledError();
    noteSent(easy);
    checkLimits(now, loopIdleLimit);
    return pollWait(now, loopIdleLimit);
}

HttpSession::Loop::Loop() {
    multi_.handle = curl_multi_init();
    if (!multi_.handle) throw failure("cannot create a transfer");
    try {
        thread_ = startThread([this] {
            ::pthread_setname_np(::pthread_self(), "http-loop");
            loop();
        });
    } catch (...) {
        curl_multi_cleanup(multi_.handle);
        throw;
    }
}

HttpSession::Loop::~Loop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    curl_multi_wakeup(multi_.handle);
    thread_.join();
    curl_multi_cleanup(multi_.handle);  // on a thread that no longer runs it
}

CURLcode HttpSession::Loop::run(HttpCall::Impl& call, CURL* easy) {
    Transfer transfer{&call, easy, {}, false, CURLE_OK, nullptr};
    {
        std::lock_guard<std::mutex> guard(lock_);
        incoming_.push_back(&transfer);
    }
    curl_multi_wakeup(multi_.handle);
    PeriodicTask* const task = call.request.whileWaiting;
    std::unique_lock<std::mutex> held(lock_);
    while (!transfer.done) {
        if (!task) {
            transfer.wakeup.wait(held);
            continue;
        }
        if (transfer.wakeup.wait_until(held, task->due()) == std::cv_status::no_timeout) continue;
        held.unlock();
        try {
            task->runIfDue();
        } catch (...) {
            // What the task threw ends the call; the loop lets go of the transfer first, as it
            // lives here.
            call.cancel();
            held.lock();
            transfer.wakeup.wait(held, [&] { return transfer.done; });
            throw;
        }
        held.lock();
    }
    held.unlock();
    if (transfer.error) std::rethrow_exception(transfer.error);
    return transfer.result;
}

void HttpSession::Loop::loop() {
    while (admit()) {
        int running = 0;
        const CURLMcode status = curl_multi_perform(multi_.handle, &running);
        if (status != CURLM_OK) {
            // Every transfer fails with it; the loop still waits below rather than trying again
            // at once.
            const auto error = std::make_exception_ptr(failure(curl_multi_strerror(status)));
            while (!active_.empty()) end(*active_.back(), CURLE_OK, error);
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.handle, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            const auto found = std::find_if(active_.begin(), active_.end(),
                                            [&](const Transfer* t) { return t->easy == message->easy_handle; });
            if (found != active_.end()) end(**found, message->data.result);
        }
        const auto wait = step();
        if (curl_multi_poll(multi_.handle, nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) {
            // Only a broken wake-up pipe does this; waiting again at once would spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

bool HttpSession::Loop::admit() {
    std::vector<Transfer*> admitted;
    bool stopping = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        admitted.swap(incoming_);
        stopping = stopping_;
    }
    for (Transfer* transfer : admitted) {
        transfer->call->beginInLoop();
        if (curl_multi_add_handle(multi_.handle, transfer->easy) != CURLM_OK) {
            active_.push_back(transfer);
            end(*transfer, CURLE_OK, std::make_exception_ptr(failure("cannot start the transfer")));
            continue;
        }
        active_.push_back(transfer);
    }
    // The session ends only once its calls have: by then nothing is left to run.
    return !(stopping && active_.empty());
}

std::chrono::milliseconds HttpSession::Loop::step() {
    const Clock::time_point now = Clock::now();
    std::chrono::milliseconds wait(std::numeric_limits<int>::max());
    for (std::size_t i = 0; i < active_.size();) {
        Transfer& transfer = *active_[i];
        try {
            wait = std::min(wait, transfer.call->stepInLoop(transfer.easy, now));
            ++i;
        } catch (...) {
            end(transfer, CURLE_OK, std::current_exception());  // takes it out of active_ at i
        }
    }
    return wait;
}

void HttpSession::Loop::end(Transfer& transfer, CURLcode result, std::exception_ptr error) {
    curl_multi_remove_handle(multi_.handle, transfer.easy);
    active_.erase(std::find(active_.begin(), active_.end(), &transfer));
    std::lock_guard<std::mutex> guard(lock_);
    transfer.result = result;
    transfer.error = std::move(error);
    transfer.done = true;
    // Under the lock: once done is seen, the caller may leave and the transfer is gone.
    transfer.wakeup.notify_one();
}

HttpResponse HttpCall::Impl::finish(CURL* easy, CURLcode result) {
    if (callbackError) std::rethrow_exception(callbackError);
    if (result == CURLE_WRITE_ERROR && bodyCut) result = CURLE_OK;
    if (result != CURLE_OK) {
        const std::string description = errorText[0] ? errorText : curl_easy_strerror(result);
        throw TransportError(kindOf(result, shared->anchorsPEM.has_value()), description);
    }

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    if (!headersDelivered) {
        if (!deliverHeaders()) throw failure(curl_easy_strerror(CURLE_WRITE_ERROR));
    }
    return std::move(response);
}

HttpCall::HttpCall(std::unique_ptr<Impl> impl, std::uint64_t id) : impl_(std::move(impl)), id_(id) {}

HttpCall::~HttpCall() = default;

HttpResponse HttpCall::perform() { return impl_->perform(); }

void HttpCall::cancel() { impl_->cancel(); }

HttpSession::HttpSession(HttpSessionOptions options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>(options_)) {}

std::shared_ptr<HttpSession> HttpSession::make(HttpSessionOptions options) {
    return std::shared_ptr<HttpSession>(new HttpSession(std::move(options)));
}

HttpSession::~HttpSession() { shared_->cancelAll(true); }

std::shared_ptr<HttpCall> HttpSession::prepare(HttpRequest request) {
    auto impl = std::make_unique<HttpCall::Impl>(shared_, std::move(request));
    return std::shared_ptr<HttpCall>(new HttpCall(std::move(impl), shared_->nextId.fetch_add(1)));
}

void HttpSession::cancelAll() { shared_->cancelAll(false); }

}  // namespace qbr
