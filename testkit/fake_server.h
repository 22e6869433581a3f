#pragma once

#include "recording_server.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qbr::testkit {

// A reply that breaks HTTP on the wire: its head (with a Content-Length for the whole body) and
// the first `bodyBytes` bytes of its body go out — nothing at all when absent — then the
// connection stalls for `stall` seconds (less when the client hangs up first) and closes, with a
// reset when `reset`.
struct WireFault {
    std::optional<std::size_t> bodyBytes;
    double stall = 0.0;
    bool reset = false;
};

// What the fake answers to one request.
struct FakeReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // a Content-Type here replaces application/json
    double delay = 0.0;               // seconds to wait before answering
    std::string holdUntil;            // when set, answer only once release() opens this gate
    std::optional<WireFault> wire;    // when set, the reply is broken off as it says (status and
                                      // body still tell a JobBook whether the request was taken)

    static FakeReply json(const nlohmann::json& body, int status = 200);
    static FakeReply text(int status, std::string body);
    static FakeReply empty(int status);
    static FakeReply broken(const nlohmann::json& body, WireFault fault, int status = 200);
};

// An in-process fake of the server's driver API on 127.0.0.1 (an ephemeral port), plain http or
// https (on RecordingServer). Out of the box it answers the greeting, hands out queued jobs to long-polls (which hold
// for up to the wait they ask for and wake as soon as a job is queued), and acknowledges lines and
// completions. Tests script other replies per endpoint and read back every request as received.
//
// Thread-safe: every connection is served on a thread of its own, and every method may be called
// from any thread. Destroying the server releases every held request and joins its threads.
class FakeServer {
public:
    struct Tls {
        std::string certPemPath;  // the server's certificate chain (PEM)
        std::string keyPemPath;   // its private key (PEM)
    };
    // Computes the reply to a request; it runs on the connection's thread and may block
    // (wait through waitFor() so that stopping the server ends the wait).
    using Handler = std::function<FakeReply(const RecordedRequest&)>;

    explicit FakeServer(std::optional<Tls> tls = std::nullopt);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    // Releases every held request and joins the connection threads; the destructor does it too.
    // Owners whose handlers reach objects that die before the server call it first.
    void stop();
    FakeServer& operator=(const FakeServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" (https with Tls); `host` replaces 127.0.0.1, e.g. "localhost".
    std::string url(std::string_view host = "127.0.0.1") const;

    // The greeting reply (GET /api/driver/hello); defaultGreeting() until replaced.
    void setGreeting(nlohmann::json reply);
    static nlohmann::json defaultGreeting();

    // The application's pairing endpoints: POST /api/driver/pair/start answers the start reply
    // (defaultPairingStart() until replaced); POST /api/driver/pair/poll answers "pending" unless
    // a reply was queued for it with enqueueReply() — pairingStatus(), pairingApproval(), an HTTP
    // error or a malformed body, in the order queued.
    void setPairingStart(nlohmann::json reply);
    static nlohmann::json defaultPairingStart();
    static FakeReply pairingStatus(const std::string& status);
    static FakeReply pairingApproval(const std::string& token, const std::string& username);

    // The app manifest (GET /driver/app.json): 404 until one is set.
    void setManifest(nlohmann::json manifest);

    // Jobs handed out one per poll, in order.
    void queueJob(nlohmann::json job);
    // Whether a job goes only to the newest poll, as a server does that takes a driver's new poll
    // for the end of its previous one: a poll that a proxy between them gave up on is still held
    // here (nothing tells the server until it answers), and a job handed to it would be lost on
    // the way. Off unless told: tests of concurrent polls see every poll served.
    void newestPollOnly(bool on);
    std::size_t queuedJobs() const;

    // A reply for the next request to this method and path (no query); replies queued for one
    // endpoint are used in order and take precedence over every handler.
    void enqueueReply(const std::string& method, const std::string& path, FakeReply reply);
    // A reply for every request to this method and path from now on (until clearReplies()).
    void setReply(const std::string& method, const std::string& path, FakeReply reply);
    void clearReplies();
    // A handler for this method and every path that fully matches the regular expression.
    // Later routes take precedence over earlier ones and over the built-in endpoints.
    void route(const std::string& method, const std::string& pathPattern, Handler handler);

    // Opens a gate named by FakeReply::holdUntil; it stays open.
    void release(const std::string& gate);

    // Every request received so far, in order of arrival.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsTo(std::string_view path) const;
    // Waits until `count` requests to `path` have arrived; the last of them, or absent on timeout.
    std::optional<RecordedRequest> waitForRequest(std::string_view path, double timeoutSeconds,
                                                  std::size_t count = 1);
    void clearRequests();
    // Whether the record keeps each request's body (it does unless told otherwise); a test that
    // uploads a flood turns it off so that the record stays small.
    void keepBodies(bool keep);
    // Refuses every request whose body is larger than `bytes` with a 413 and an HTML page, the way
    // a proxy's body limit does, before any scripted reply or handler sees it (it is still
    // recorded); none lifts the limit.
    void limitBodies(std::optional<std::size_t> bytes);
    // Leaves Nagle's algorithm on for the connections it accepts from now on (see RecordingServer).
    void keepNagle(bool on);
    // How long an idle kept-alive connection stays open (see RecordingServer).
    void setKeepAliveTimeout(double seconds);

    // For handlers: waits until `ready` (called under the server's lock) is true, the timeout
    // passes, or the server stops. True when ready. Every change made through this class wakes
    // waiters; notify() wakes them after a change made elsewhere.
    bool waitFor(const std::function<bool()>& ready, double timeoutSeconds);
    void notify();
    bool stopping() const;

    // The built-in answer to a long-poll: the next queued job, held for up to the poll's wait. A
    // route that wraps it (to report each poll, say) keeps the poll's behaviour.
    FakeReply pollReply(const RecordedRequest& request);

private:
    struct Route {
        std::string method;
        std::regex pattern;
        Handler handler;
    };

    void installDefaultRoutes();
    // Records the request, then finds, waits for and returns its reply.
    FakeReply answer(RecordedRequest request);
    void hold(const FakeReply& reply);
    // Sends what the reply's wire fault lets out, stalls, and breaks the connection off.
    void breakOff(const FakeReply& reply);

    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;                                       // guarded by lock_
    nlohmann::json greeting_;                                     // guarded by lock_
    nlohmann::json pairingStart_;                                 // guarded by lock_
    std::optional<nlohmann::json> manifest_;                      // guarded by lock_
    std::deque<nlohmann::json> jobs_;                             // guarded by lock_
    bool newestPollOnly_ = false;                                 // guarded by lock_
    std::uint64_t polls_ = 0;                                     // guarded by lock_; polls recorded
    std::map<std::string, std::deque<FakeReply>> queuedReplies_;  // guarded by lock_; key "METHOD path"
    std::map<std::string, FakeReply> fixedReplies_;               // guarded by lock_
    std::vector<Route> routes_;                                   // guarded by lock_
    std::set<std::string> openGates_;                             // guarded by lock_
    std::vector<RecordedRequest> requests_;                       // guarded by lock_
    bool keepBodies_ = true;                                      // guarded by lock_
    std::optional<std::size_t> bodyLimit_;                        // guarded by lock_

    std::unique_ptr<RecordingServer> http_;
    int port_ = 0;
};

}  // namespace qbr::testkit
