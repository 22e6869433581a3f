/*
 * Plays the server side of the driver's HTTP API, with built-in answers that tests can override.
 * Each request passes through answer(), which records it, picks a reply and holds it back if
 * asked; the HTTP handler then sends it normally or hands it to breakOff() to spoil the
 * connection. State shared by tests and connection threads sits behind one mutex, and one
 * condition variable wakes long polls, held replies and waiting tests. Route handlers run without
 * the mutex, because the built-in ones take it themselves, while predicates given to waitFor() run
 * with it held.
 */
#include "fake_server.h"

#include "base/text.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace qbr::testkit {

namespace {

std::string endpointKey(std::string_view method, std::string_view path) {
    return std::string(method) + " " + std::string(path);
}

}  // namespace

FakeReply FakeReply::json(const nlohmann::json& body, int status) {
    FakeReply reply;
    reply.status = status;
    reply.body = body.dump();
    return reply;
}

FakeReply FakeReply::text(int status, std::string body) {
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers.push_back({"Content-Type", "text/plain"});
    return reply;
}

FakeReply FakeReply::empty(int status) {
    FakeReply reply;
    reply.status = status;
    return reply;
}

// The body is kept whole here; breakOff() does the cutting, because it has to announce the full
// length.
FakeReply FakeReply::broken(const nlohmann::json& body, WireFault fault, int status) {
    FakeReply reply = json(body, status);
    reply.wire = fault;
    return reply;
}

FakeServer::FakeServer(std::optional<Tls> tls) : greeting_(defaultGreeting()), pairingStart_(defaultPairingStart()) {
    // Fills routes_ without locking, which is fine only because the HTTP server has not started
    // and no other thread can see this object yet.
    installDefaultRoutes();
    http_ = tls ? std::make_unique<RecordingServer>(tls->certPemPath, tls->keyPemPath)
                : std::make_unique<RecordingServer>();
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest request = RecordingServer::currentRequest();
        request.body = req.body;  // de-chunked
        const FakeReply reply = answer(std::move(request));
        if (reply.wire) {
            breakOff(reply);
            return;
        }
        res.status = reply.status;
        std::optional<std::string> contentType;
        for (const auto& [name, value] : reply.headers) {
            if (equalsIgnoringCase(name, "Content-Type")) {
                contentType = value;
            } else {
                res.set_header(name, value);
            }
        }
        // Content-Type is passed to set_content() rather than set as a header, so it is not sent
        // twice. A reply with neither body nor type, such as empty(204), skips this and carries no
        // content.
        if (!reply.body.empty() || contentType) {
            res.set_content(reply.body, contentType.value_or("application/json").c_str());
        }
    };
    const std::string all = ".*";
    http_->Get(all, handler);
    http_->Post(all, handler);
    http_->Put(all, handler);
    http_->Patch(all, handler);
    http_->Delete(all, handler);
    http_->Options(all, handler);
    port_ = http_->start();
}

FakeServer::~FakeServer() { stop(); }

void FakeServer::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The flag and the wake-up come before http_->stop() so that handlers parked in a long
        // poll, a delay or a gate can return.
        stopping_ = true;
    }
    wake_.notify_all();
    http_->stop();
}

std::string FakeServer::url(std::string_view host) const {
    return std::string(http_->tls() ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_);
}

nlohmann::json FakeServer::defaultGreeting() {
    return {{"protocol", 2},
            {"user", {{"username", "tester"}, {"id", 42}}},
            {"driver_version", "2026.09.04"},
            {"max_jobs", 3}};
}

void FakeServer::setGreeting(nlohmann::json reply) {
    std::lock_guard<std::mutex> guard(lock_);
    greeting_ = std::move(reply);
}

nlohmann::json FakeServer::defaultPairingStart() {
    return {{"code", "device-code-1"},
            {"user_code", "WXYZ-1234"},
            {"verify_path", "/driver/pair?code=WXYZ-1234"},
            {"expires_in", 600},
            {"interval", 1}};
}

void FakeServer::setPairingStart(nlohmann::json reply) {
    std::lock_guard<std::mutex> guard(lock_);
    pairingStart_ = std::move(reply);
}

FakeReply FakeServer::pairingStatus(const std::string& status) { return FakeReply::json({{"status", status}}); }

FakeReply FakeServer::pairingApproval(const std::string& token, const std::string& username) {
    return FakeReply::json({{"status", "approved"}, {"token", token}, {"username", username}});
}

void FakeServer::setManifest(nlohmann::json manifest) {
    std::lock_guard<std::mutex> guard(lock_);
    manifest_ = std::move(manifest);
}

void FakeServer::queueJob(nlohmann::json job) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
}

void FakeServer::newestPollOnly(bool on) {
    std::lock_guard<std::mutex> guard(lock_);
    newestPollOnly_ = on;
}

std::size_t FakeServer::queuedJobs() const {
    std::lock_guard<std::mutex> guard(lock_);
    return jobs_.size();
}

// Each queued reply answers one request, in order, and goes ahead of a reply from setReply(),
// which takes over again when the queue is empty.
void FakeServer::enqueueReply(const std::string& method, const std::string& path, FakeReply reply) {
    std::lock_guard<std::mutex> guard(lock_);
    queuedReplies_[endpointKey(method, path)].push_back(std::move(reply));
}

void FakeServer::setReply(const std::string& method, const std::string& path, FakeReply reply) {
    std::lock_guard<std::mutex> guard(lock_);
    fixedReplies_[endpointKey(method, path)] = std::move(reply);
}

// Handlers added through route() stay in force.
void FakeServer::clearReplies() {
    std::lock_guard<std::mutex> guard(lock_);
    queuedReplies_.clear();
    fixedReplies_.clear();
}

// Later routes win, since answer() searches from the back, so a test can replace a built-in
// endpoint by adding the same pattern. The pattern must match the whole path, and a malformed one
// throws std::regex_error.
void FakeServer::route(const std::string& method, const std::string& pathPattern, Handler handler) {
    std::lock_guard<std::mutex> guard(lock_);
    routes_.push_back({method, std::regex(pathPattern), std::move(handler)});
}

void FakeServer::release(const std::string& gate) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Gates stay open once released: a later reply that names the same gate goes straight
        // through.
        openGates_.insert(gate);
    }
    wake_.notify_all();
}

std::vector<RecordedRequest> FakeServer::requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

std::vector<RecordedRequest> FakeServer::requestsTo(std::string_view path) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<RecordedRequest> matching;
    for (const RecordedRequest& r : requests_) {
        if (r.path() == path) matching.push_back(r);
    }
    return matching;
}

// Returns the count-th recorded request to the path, counting from 1 and including those that came
// before the call. With /a, /b, /a recorded, path /a and count 2 give the third request at once.
// The result is empty on timeout, on stop and for a count of 0.
std::optional<RecordedRequest> FakeServer::waitForRequest(std::string_view path, double timeoutSeconds,
                                                          std::size_t count) {
    std::optional<RecordedRequest> found;
    waitFor(
        [&] {
            std::size_t seen = 0;
            for (const RecordedRequest& r : requests_) {
                if (r.path() == path && ++seen == count) {
                    found = r;
                    return true;
                }
            }
            return false;
        },
        timeoutSeconds);
    return found;
}

void FakeServer::keepNagle(bool on) { http_->keepNagle(on); }
void FakeServer::setKeepAliveTimeout(double seconds) { http_->setKeepAliveTimeout(seconds); }

void FakeServer::keepBodies(bool keep) {
    std::lock_guard<std::mutex> guard(lock_);
    keepBodies_ = keep;
}

// The limit is inclusive: with 100 set, a body of 100 bytes passes and one of 101 gets a 413. An
// empty optional lifts it.
void FakeServer::limitBodies(std::optional<std::size_t> bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    bodyLimit_ = bytes;
}

// Also restarts the counting in waitForRequest(), but leaves polls_ alone, so polls in progress
// are not disturbed.
void FakeServer::clearRequests() {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.clear();
}

// Waits until ready() holds, and returns false on timeout or stop. ready() runs with lock_ held,
// so it may read guarded state directly but must not call methods that lock. It is tried once
// before any waiting, even with a timeout of 0, and not again after it returns true, which lets
// pollReply() take a job inside it. isReady is kept apart because the wait also ends with true
// when the server stops.
bool FakeServer::waitFor(const std::function<bool()>& ready, double timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::max(timeoutSeconds, 0.0)));
    std::unique_lock<std::mutex> lock(lock_);
    bool isReady = false;
    wake_.wait_until(lock, deadline, [&] {
        if (stopping_) return true;
        isReady = ready();
        return isReady;
    });
    return isReady;
}

// Taking the lock first means a waiter is either asleep or yet to test its condition, so a change
// made before this call cannot slip between its test and its sleep.
void FakeServer::notify() {
    std::lock_guard<std::mutex> guard(lock_);
    wake_.notify_all();
}

bool FakeServer::stopping() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stopping_;
}

void FakeServer::installDefaultRoutes() {
    routes_.push_back({"GET", std::regex("/api/driver/hello"), [this](const RecordedRequest&) {
                           std::lock_guard<std::mutex> guard(lock_);
                           return FakeReply::json(greeting_);
                       }});
    routes_.push_back({"GET", std::regex("/api/driver/poll"),
                       [this](const RecordedRequest& request) { return pollReply(request); }});
    routes_.push_back({"POST", std::regex("/api/driver/jobs/[0-9]+/(lines|complete)"),
                       [](const RecordedRequest&) { return FakeReply::json({{"ok", true}}); }});
    routes_.push_back({"POST", std::regex("/api/driver/pair/start"), [this](const RecordedRequest&) {
                           std::lock_guard<std::mutex> guard(lock_);
                           return FakeReply::json(pairingStart_);
                       }});
    routes_.push_back({"POST", std::regex("/api/driver/pair/poll"),
                       [](const RecordedRequest&) { return pairingStatus("pending"); }});
    routes_.push_back({"GET", std::regex("/driver/app.json"), [this](const RecordedRequest&) {
                           std::lock_guard<std::mutex> guard(lock_);
                           return manifest_ ? FakeReply::json(*manifest_) : FakeReply::text(404, "no manifest");
                       }});
}

// Long poll: answers with the first queued job, or with 204 when the wait runs out or the server
// stops. A missing or unparsable wait value leaves 25 seconds, while wait=0.5 gives half a second.
FakeReply FakeServer::pollReply(const RecordedRequest& request) {
    double wait = 25.0;
    if (const auto text = request.queryValue("wait")) {
        try {
            wait = std::stod(*text);
        } catch (const std::exception&) {
        }
    }
    // Counted when the request was recorded, so that a job queued once a test has seen this poll
    // arrive never goes to the one before it.
    std::uint64_t mine = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        mine = polls_;
    }
    std::optional<nlohmann::json> job;
    waitFor(
        [&] {
            // Gives up without taking a job once a newer poll is recorded: if this one saw polls_
            // at 1 and it is now 2, it ends with 204 and the job stays queued for the newer poll.
            if (newestPollOnly_ && polls_ != mine) return true;
            if (jobs_.empty()) return false;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            return true;
        },
        wait);
    return job ? FakeReply::json(*job) : FakeReply::empty(204);
}

FakeReply FakeServer::answer(RecordedRequest request) {
    std::optional<FakeReply> reply;
    Handler handler;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (keepBodies_) {
            requests_.push_back(request);
        } else {
            // Kept without its body, which is never copied: a flood's bodies are megabytes each,
            // and the tests that drop them measure the engine's memory with the server's inside.
            std::string body;
            body.swap(request.body);
            requests_.push_back(request);
            // The body goes back because the size check below and the route handler still need it;
            // only the record goes without.
            body.swap(request.body);
        }
        if (request.method == "GET" && request.path() == "/api/driver/poll") ++polls_;
        const std::string key = endpointKey(request.method, request.path());
        // Checked before the queues, so an oversized request does not use up a queued reply.
        if (bodyLimit_ && request.body.size() > *bodyLimit_) {
            reply = FakeReply::text(413, "<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n"
                                         "<body>\r\n<center><h1>413 Request Entity Too Large</h1></center>\r\n"
                                         "</body>\r\n</html>\r\n");
            reply->headers = {{"Content-Type", "text/html"}};
        } else if (auto queued = queuedReplies_.find(key); queued != queuedReplies_.end() && !queued->second.empty()) {
            reply = std::move(queued->second.front());
            queued->second.pop_front();
        } else if (auto fixed = fixedReplies_.find(key); fixed != fixedReplies_.end()) {
            reply = fixed->second;
        } else {
            for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
                if (it->method == request.method && std::regex_match(request.path(), it->pattern)) {
                    // Copied out so that it can run after the lock is released, even if route()
                    // grows the vector meanwhile.
                    handler = it->handler;
                    break;
                }
            }
        }
    }
    wake_.notify_all();
    // Called without lock_, since the built-in handlers lock it themselves and a long poll would
    // otherwise block every other request.
    if (!reply) reply = handler ? handler(request) : FakeReply::text(404, "no such endpoint");
    // The reply is already chosen by now, so changing the scripts during a delay or hold does not
    // affect it.
    hold(*reply);
    return std::move(*reply);
}

// Sends a deliberately incomplete response, then stalls and breaks the connection. The header
// announces the full body, so with a 100-byte body and bodyBytes of 40 the client is promised 100
// and gets 40. A bodyBytes of 0 sends the header alone, and an unset one sends nothing at all.
// reply.wire must be set.
void FakeServer::breakOff(const FakeReply& reply) {
    const WireFault& fault = *reply.wire;
    if (fault.bodyBytes) {
        std::string contentType = "application/json";
        for (const auto& [name, value] : reply.headers) {
            if (equalsIgnoringCase(name, "Content-Type")) contentType = value;
        }
        const std::string head = "HTTP/1.1 " + std::to_string(reply.status) + (reply.status == 200 ? " OK" : " Status") +
                                 "\r\nContent-Type: " + contentType +
                                 "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        RecordingServer::sendRaw(head + reply.body.substr(0, std::min(*fault.bodyBytes, reply.body.size())));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(fault.stall);
    // Sleeps in short steps so that a departed client or stop() cuts the stall short.
    while (std::chrono::steady_clock::now() < until && !RecordingServer::clientGone() && !stopping()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    RecordingServer::breakConnection(fault.reset);
}

void FakeServer::hold(const FakeReply& reply) {
    // A condition that never holds turns waitFor() into a sleep that stop() can interrupt.
    if (reply.delay > 0) waitFor([] { return false; }, reply.delay);
    if (!reply.holdUntil.empty()) {
        std::unique_lock<std::mutex> lock(lock_);
        // Follows the delay when both are set, and has no time limit: only release() of this gate
        // or stop() ends it.
        wake_.wait(lock, [&] { return stopping_ || openGates_.count(reply.holdUntil) > 0; });
    }
}

}  // namespace qbr::testkit
