#pragma once

#include "base/periodic_task.h"
#include "protocol/trust.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qbr {

// The one HTTP layer of the system, on libcurl. A session owns a connection pool and its settings;
// each request is an HttpCall that blocks the thread that performs it and can be cancelled at once
// from any other thread. http and https only; a followed redirect keeps the scheme the call began
// with (one to another scheme fails the call with URLError "redirect from https to http refused").
//
// What goes on the wire: the request line, Host, the caller's headers exactly as given and in
// that order, and Content-Length when there is a body; nothing else (no Accept, User-Agent,
// Expect or default Content-Type). A header whose name is not an HTTP token, or whose value holds
// CR, LF or NUL, fails the call before anything is sent. No cookies, no cache, no stored
// credentials. Proxies are taken from the environment (http_proxy, https_proxy, no_proxy) as
// curl does. The idle time-out counts from the start of the exchange and from every byte sent or
// received since, to the millisecond; connecting (TCP and TLS) is bounded by it as well. Progress
// alone does not keep a call alive: its reply has a deadline from the moment the request went out,
// and its sending a floor on the rate (see HttpRequest::replyTimeout). While a
// transfer waits, its connections acknowledge what they receive at once (TCP_QUICKACK), so a server
// that writes a reply's head and body apart with Nagle's algorithm on is not held up ~40 ms a reply.

// The most header bytes one call reads: every response's head (interim ones and followed redirects
// included) and the trailer lines after a chunked body. curl bounds a head but not trailers, and a
// trailer line is progress like any other, so a peer could otherwise send them for ever. Past it
// the call fails with URLError "reply headers larger than N bytes".
inline constexpr std::size_t kReplyHeaderLimit = std::size_t{1} << 20;

// The receive buffer of an exchange that runs many at once and mostly carries short replies (see
// HttpRequest::receiveBuffer): curl's least. One that shares its page with other objects saves the
// page each call would otherwise touch, about 2 KiB per job in a burst of a thousand LLM jobs.
inline constexpr std::size_t kSmallReceiveBuffer = 1024;

struct HttpHeader {
    std::string name;
    std::string value;
    bool operator==(const HttpHeader&) const = default;
};

struct HttpResponse;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;      // sent in this order, and no others beyond what HTTP needs
    std::optional<std::string> body;
    // When not empty, the body is these pieces one after another, sent from the caller's memory
    // without being copied (body is then not used); they must stay alive until perform() returns.
    std::vector<std::string_view> bodyPieces;
    double idleTimeout = 60.0;            // the longest wait without progress, seconds
    // Deadlines besides the idle time-out, so that a peer that trickles a byte at a time cannot
    // hold a call for as long as it likes. Seconds; infinity means none.
    //
    // The whole exchange, from perform() on, progress or not; never longer than the session's cap.
    std::optional<double> timeLimit;
    // The reply, counted from the moment the request's last byte went out; absent: idleTimeout.
    // The sending is not counted against it and has a floor of its own instead: a body of N bytes
    // must be out within replyTimeout + N / sendRateFloor seconds of the start, so that a large
    // upload on a slow link goes through and one that crawls does not.
    std::optional<double> replyTimeout;
    double sendRateFloor = 16.0 * 1024;  // bytes per second
    // When set, each byte of the reply's body moves the reply's deadline on by 1 / receiveRateFloor
    // seconds, so that a long download at a fair rate completes and a trickle does not.
    std::optional<double> receiveRateFloor;
    std::optional<bool> followRedirects;  // absent: the session's setting
    // When set, the most of the final response's body that is read into HttpResponse::body. A
    // longer body of a status below 300 ends the call with URLError "reply larger than N bytes";
    // for a status of 300 or above (a report of failure, read for its first words) the body is
    // cut there and the response returned. Not applied to a body that goes to onBody.
    std::optional<std::size_t> bodyLimit;
    // When set, curl reads the reply through a buffer of this many bytes (1024 at least, curl's
    // least) instead of its own 16 KiB. A small buffer suits the many short exchanges that run at
    // once, a thousand LLM jobs each holding a call or two; a long reply still arrives whole, in
    // more reads.
    std::optional<std::size_t> receiveBuffer;
    // When set, the body goes here piece by piece instead of into HttpResponse::body; returning
    // false ends the transfer as a URLError.
    std::function<bool(std::string_view)> onBody;
    // When set, called once with the final response's status and headers (body empty) before the
    // first piece of its body reaches onBody, so a caller can decide where the body goes; returning
    // false ends the transfer as a URLError. Both run on the thread in perform() (on a session's
    // event loop, on the loop's thread); an exception either throws ends the transfer and leaves
    // perform() as it was thrown.
    std::function<bool(const HttpResponse&)> onHeaders;
    // When set, done on the thread in perform() whenever it falls due while the exchange waits, so
    // that one thread can keep something else going (a job's beat) during a long call. The
    // transfer is not read meanwhile, and the time the task takes does not count as the peer's
    // silence. What it throws ends the transfer and leaves perform() as it was thrown. Not owned;
    // it must outlive perform().
    PeriodicTask* whileWaiting = nullptr;
};

struct HttpResponse {
    int status = 0;
    std::vector<HttpHeader> headers;  // of the final response
    std::string body;                 // empty when onBody took it
};

// A transport failure. kind() is decided where the failure is thrown, from curl's result code or
// from the idle check that ended the transfer, never from the text; what() is the description.
class TransportError : public std::runtime_error {
public:
    enum class Kind {
        cancelled,  // cancel(), cancelAll() or the session's end
        timedOut,   // the idle limit, the connect limit, a deadline or the exchange cap ran out
        untrusted,  // a peer that the configured anchors do not vouch for
        failed,     // everything else: refused, unreachable, refused header, reply too large, ...
    };

    TransportError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind() const { return kind_; }
    // The Python name the server reads: "Cancelled" for a cancelled transfer and for an untrusted
    // peer (a refused challenge), "URLError" for everything else.
    std::string name() const { return kind_ == Kind::cancelled || kind_ == Kind::untrusted ? "Cancelled" : "URLError"; }

private:
    Kind kind_;
};

struct HttpSessionOptions {
    // When present, the only certificates a server's chain may end in; the system roots do not count.
    std::optional<std::vector<Certificate>> anchors;
    bool followRedirects = false;
    double exchangeCap = 3600.0;  // every whole exchange ends after this long, progress or not
    // When set, every call's transfer runs on one thread of the session's own ("http-loop"), over
    // one multi handle and its connections, and perform() waits for it (doing the request's
    // whileWaiting meanwhile) instead of driving a multi handle of its own. For many long calls at
    // once (a burst of LLM jobs): each then costs its transfer and no multi handle or curl frames
    // on the caller's stack. Limits, cancels and failures are the same either way, with two
    // differences: the reply's deadline counts from the moment the request is handed to the kernel
    // rather than from the peer's acknowledgement of it, and the connections do not acknowledge
    // at once (TCP_QUICKACK), which would cost a system call per connection at every turn.
    bool eventLoop = false;
};

class HttpSession;

// One request. perform() once, on any thread; cancel() from any thread, before or during it.
class HttpCall {
public:
    ~HttpCall();
    HttpCall(const HttpCall&) = delete;
    HttpCall& operator=(const HttpCall&) = delete;

    std::uint64_t id() const { return id_; }
    // Blocks until the exchange ends. Throws TransportError.
    HttpResponse perform();
    // Ends the transfer at once (not at the next progress tick); perform() then throws "Cancelled".
    void cancel();

private:
    friend class HttpSession;
    struct Impl;
    HttpCall(std::unique_ptr<Impl> impl, std::uint64_t id);
    std::unique_ptr<Impl> impl_;
    const std::uint64_t id_;
};

// Thread-safe. Destroying the session cancels every call still running on it.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    static std::shared_ptr<HttpSession> make(HttpSessionOptions options = {});
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    std::shared_ptr<HttpCall> prepare(HttpRequest request);
    // Cancels every call prepared on this session that has not ended.
    void cancelAll();
    const HttpSessionOptions& options() const { return options_; }

private:
    friend class HttpCall;
    explicit HttpSession(HttpSessionOptions options);
    struct Shared;
    class Loop;
    const HttpSessionOptions options_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace qbr
