/*
 * Calls the server's driver endpoints and turns each answer into JSON, nothing, or a ServerError.
 * hello(), poll() and complete() go through request() and send(); upload() writes its own body and
 * calls transmit() and answerOf() itself, since it needs the raw status. perform() registers each
 * call under pollLock_, where cancelPoll() and cancelAll() find it. A caller that notes
 * cancelEpoch() first and passes it along has its call cancelled even if cancelAll() ran before
 * the call was registered.
 */
#include "protocol/api.h"

#include "base/clock_span.h"
#include "base/errors.h"
#include "base/text.h"
#include "base/json_read.h"
#include "base/outside_text.h"
#include "generated/protocol.h"
#include "protocol/server_error.h"
#include "protocol/url.h"

#include <algorithm>
#include <cmath>

namespace qbr {

namespace {

constexpr double helloTimeout = 20.0;
constexpr double pollSlack = 20.0;  // a poll may take this much longer than the wait it asks for
constexpr double uploadTimeout = 45.0;
constexpr double tooManyRequestsPause = 1.0;
constexpr std::size_t errorBodyChars = 300;

// Names are compared without regard to case, and a match has its value replaced, so a header is
// not sent twice when a caller overrides a standard one.
void setHeader(std::vector<HttpHeader>& headers, const HttpHeader& header) {
    for (HttpHeader& existing : headers) {
        if (equalsIgnoringCase(existing.name, header.name)) {
            existing.value = header.value;
            return;
        }
    }
    headers.push_back(header);
}

}  // namespace

// The trailing slashes of the base are trimmed because each path begins with one. Until
// setTimeoutCap() is called, the cap function returns nothing and timeouts apply as given.
Api::Api(std::string base, std::string token, std::optional<JV> llmInfo,
         std::optional<std::string> clientHeader, std::optional<std::vector<Certificate>> anchors)
    : base_(trimmingTrailing(std::move(base), '/')),
      token_(std::move(token)),
      llmInfo_(std::move(llmInfo)),
      clientHeader_(std::move(clientHeader)),
      anchors_(std::move(anchors)),
      session_(HttpSession::make(HttpSessionOptions{anchors_, /*followRedirects=*/false, 3600.0})),
      timeoutCap_([] { return std::optional<double>(); }) {}

Api::~Api() {
    cancelAll();
}

// A 204 or a 429 carries no object, so both come back as an empty one.
nlohmann::json Api::hello(std::optional<std::uint64_t> epoch) {
    std::vector<HttpHeader> headers;
    if (llmInfo_) headers.push_back({"X-QBR-Driver-LLM", PyJSON::write(*llmInfo_)});
    auto reply = request("GET", "/api/driver/hello", std::nullopt, helloTimeout, headers, false, epoch);
    return reply ? std::move(*reply) : nlohmann::json::object();
}

// Absent when the server answers 204, or 429 after the pause in answerOf().
std::optional<nlohmann::json> Api::poll(double wait, const std::string& busy,
                                        std::optional<std::uint64_t> epoch) {
    // Truncated toward zero; saturated first, since casting a double past the integers' range has
    // no defined value.
    const double seconds = std::isnan(wait) ? 0.0 : std::clamp(wait, -kLongestSpanSeconds, kLongestSpanSeconds);
    // A wait of 25.9 is sent as wait=25.
    std::string path = "/api/driver/poll?wait=" + std::to_string(static_cast<std::int64_t>(seconds));
    if (!busy.empty()) path.append("&busy=").append(busy);
    // The time-out starts from the wait as given, not the truncated one: 25.9 allows 45.9 seconds
    // before any cap, so the server can use its whole wait before the client gives up.
    return request("GET", path, std::nullopt, wait + pollSlack, {}, true, epoch);
}

nlohmann::json Api::lines(std::int64_t jobId, const std::vector<std::string>& lines) {
    // A few lines of a job's own: a 413 to them is no batch to cut, but a server failure as any.
    try {
        return upload(jobId, LinesText::of(lines));
    } catch (const ServerError& e) {
        if (e.kind() == ServerError::Kind::tooLarge) throw ServerError::server(e.message());
        throw;
    }
}

namespace {

constexpr std::string_view uploadHead = "{\"lines\": [", uploadTail = "]}";

}  // namespace

// The exact size of the body that upload() would write for all these lines; the frame alone is 13
// bytes.
std::size_t Api::uploadSize(LinesSlice lines) {
    return uploadHead.size() + LinesText::encodedSize(lines) + uploadTail.size();
}

nlohmann::json Api::upload(std::int64_t jobId, LinesSlice lines, std::size_t maxBody, std::size_t& carried) {
    // {"lines": [...]} as PyJSON writes it, escaped as it is built, with its length known before it
    // goes (a Content-Length: servers and proxies often refuse chunked request bodies). The room
    // for the worst case is reserved but only what is written takes memory.
    HttpRequest draft;
    std::string& body = draft.body.emplace();
    body.reserve(uploadHead.size() + LinesText::encodedBound(lines) + uploadTail.size());
    body.append(uploadHead);
    const std::size_t frame = uploadHead.size() + uploadTail.size();
    // The limit is a length of the whole body so far, with room held back for the tail. With
    // maxBody 1000 the frame takes 13, leaving 987 for lines; encoding may reach 11 + 987 = 998,
    // and the tail brings it to 1000. A maxBody no larger than the frame leaves no room for lines.
    carried = LinesText::encode(lines, body, body.size() + (maxBody > frame ? maxBody - frame : 0));
    body.append(uploadTail);
    const std::size_t size = body.size();
    // An empty upload (a heartbeat, or the acknowledgement of a delivery) carries nothing that a
    // 429 could lose, so the pause is all it costs.
    const bool empty = carried == 0;
    const Upload upload = empty ? Upload::nothingToLose : Upload::mustBeTaken;
    const std::string path = "/api/driver/jobs/" + std::to_string(jobId) + "/lines";
    const std::string where = "POST " + path;
    // transmit() is used instead of send() so that the status is still at hand when answerOf()
    // throws.
    const HttpResponse response = transmit(where, "POST", path, std::move(draft), uploadTimeout, {}, false, std::nullopt);
    std::optional<nlohmann::json> reply;
    try {
        reply = answerOf(where, response, upload);
    } catch (const ServerError& e) {
        // Only a 413 to a body that carried lines becomes tooLarge, after its size is noted in
        // bodyLimit_. With nothing carried there is no batch to cut, so the error passes on
        // unchanged.
        if (response.status != 413 || empty) throw;
        bodyLimit_.refused(size);
        throw ServerError::tooLarge(e.message());
    }
    // Reached with lines only after a status below 300, because their 429 throws; the size is
    // therefore known to have been accepted.
    if (!empty) bodyLimit_.taken(size);
    return reply ? std::move(*reply) : nlohmann::json::object();
}

// The error member is sent as null when there is none. A 429 throws, so that the caller does not
// take an undelivered completion for a delivered one.
std::optional<nlohmann::json> Api::complete(std::int64_t jobId, std::int64_t exitCode,
                                            const std::optional<std::string>& err) {
    const JV body = JV::object({{"exit_code", JV::integer(exitCode)}, {"error", err ? JV::string(*err) : JV::null()}});
    return request("POST", "/api/driver/jobs/" + std::to_string(jobId) + "/complete", body, uploadTimeout, {},
                   false, std::nullopt, Upload::mustBeTaken);
}

// Ends the poll alone: other calls go on, and neither the epoch nor the cancelled_ event changes.
// The pointer is copied so that cancel() runs without pollLock_, which the ending call needs to
// unregister itself.
void Api::cancelPoll() {
    std::shared_ptr<HttpCall> poll;
    {
        std::lock_guard<std::mutex> guard(pollLock_);
        poll = pollTask_;
    }
    if (poll) poll->cancel();
}

void Api::cancelAll() {
    std::vector<std::shared_ptr<HttpCall>> calls;
    {
        std::lock_guard<std::mutex> guard(pollLock_);
        // Raised under the same lock that guards inFlight_, so a call being registered is either
        // in the copied list or sees the higher epoch in perform(). Later calls still go out if
        // they pass no epoch or a fresh one.
        ++cancelEpoch_;
        calls.reserve(inFlight_.size());
        for (const auto& [id, call] : inFlight_) calls.push_back(call);
    }
    for (const auto& call : calls) call->cancel();
    cancelled_.set();
}

// To be read before the caller decides to make a call: if it noted 3 and cancelAll() then raised
// the count to 4, perform() sees 4 > 3 and cancels the call.
std::uint64_t Api::cancelEpoch() {
    std::lock_guard<std::mutex> guard(pollLock_);
    return cancelEpoch_;
}

// May be changed at any time; capped() reads it anew for each request, so a request already sent
// keeps its time-out.
void Api::setTimeoutCap(std::function<std::optional<double>()> cap) {
    std::lock_guard<std::mutex> guard(pollLock_);
    timeoutCap_ = std::move(cap);
}

std::optional<nlohmann::json> Api::request(const std::string& method, const std::string& path,
                                           const std::optional<JV>& payload, double timeout,
                                           const std::vector<HttpHeader>& headers, bool isPoll,
                                           std::optional<std::uint64_t> epoch, Upload upload) {
    HttpRequest draft;
    if (payload) draft.body = PyJSON::write(*payload);
    return send(method, path, std::move(draft), timeout, headers, isPoll, epoch, upload);
}

std::optional<nlohmann::json> Api::send(const std::string& method, const std::string& path, HttpRequest request,
                                        double timeout, const std::vector<HttpHeader>& headers, bool isPoll,
                                        std::optional<std::uint64_t> epoch, Upload upload) {
    const std::string where = method + " " + path;
    return answerOf(where, transmit(where, method, path, std::move(request), timeout, headers, isPoll, epoch), upload);
}

HttpResponse Api::transmit(const std::string& where, const std::string& method, const std::string& path,
                           HttpRequest request, double timeout, const std::vector<HttpHeader>& headers, bool isPoll,
                           std::optional<std::uint64_t> epoch) {
    address(request, method, path, headers);
    // Limits idle time only: unlike the provider client, this sets no time limit for the exchange
    // as a whole.
    request.idleTimeout = capped(timeout);
    request.bodyLimit = replyLimit;
    request.receiveBuffer = kSmallReceiveBuffer;
    return exchange(where, std::move(request), isPoll, epoch);
}

void Api::address(HttpRequest& request, const std::string& method, const std::string& path,
                  const std::vector<HttpHeader>& headers) const {
    const bool hasBody = request.body || !request.bodyPieces.empty();
    request.method = method;
    request.url = base_ + path;
    // Checked before the token is put into a header, so a URL that cannot be requested fails
    // without a call being prepared.
    if (!Url::isRequestable(request.url)) throw ServerError::server(method + " " + path + " -> ValueError: bad URL");

    request.headers.push_back({"Authorization", "Bearer " + token_});
    request.headers.push_back({"X-QBR-Driver-Protocol", std::to_string(DRIVER_PROTOCOL)});
    request.headers.push_back({"X-QBR-Driver-Version", DRIVER_VERSION});
    if (clientHeader_) request.headers.push_back({"X-QBR-Driver-Client", *clientHeader_});
    // Applied after the standard headers, so the caller's value wins where the names match.
    for (const HttpHeader& header : headers) setHeader(request.headers, header);
    if (hasBody) request.headers.push_back({"Content-Type", "application/json"});
}

// The function is copied under the lock but called outside it, so it may itself use methods that
// take pollLock_ without a deadlock. A cap of 10 turns a 45 second time-out into 10; a cap of 60
// leaves it at 45.
double Api::capped(double timeout) {
    std::function<std::optional<double>()> cap;
    {
        std::lock_guard<std::mutex> guard(pollLock_);
        cap = timeoutCap_;
    }
    const std::optional<double> limit = cap ? cap() : std::nullopt;
    return limit ? std::min(timeout, *limit) : timeout;
}

// Callers handle a single error type: what perform() throws as a standard exception becomes a
// ServerError that names the request.
HttpResponse Api::exchange(const std::string& where, HttpRequest request, bool isPoll,
                           std::optional<std::uint64_t> epoch) {
    HttpResponse response;
    try {
        response = perform(std::move(request), isPoll, epoch);
    } catch (const TransportError& error) {
        throw ServerError::server(where + " -> " + error.name() + ": " + outsideText(error.what()));
    } catch (const std::exception& error) {
        throw ServerError::server(where + " -> " + pyTypeName(error) + ": " + describe(error));
    }
    if (response.status <= 0) throw ServerError::server(where + " -> URLError: no response");
    return response;
}

std::optional<nlohmann::json> Api::answerOf(const std::string& where, const HttpResponse& response, Upload upload) {
    // A redirect is not followed, and it is no answer either: an upload it turned away was not
    // taken, so it fails like a 5xx and is sent again.
    if (response.status < 300) return decoded(where, response);

    const std::string text = outsideBody(response.body, errorBodyChars);
    if (response.status == 429) {
        // The server asks us to slow down; the pause ends early once every call is cancelled.
        cancelled_.wait(tooManyRequestsPause);
        // An upload it turned away was not taken: taking the answer as a success would drop the
        // lines or the completion it carried, so the caller's retry sends them again.
        if (upload == Upload::mustBeTaken) throw ServerError::server(where + " -> 429: " + text);
        return std::nullopt;
    }
    if (response.status == 401) throw ServerError::auth(where + " -> 401: " + text);
    if (response.status == 426) throw ServerError::outOfDate(where + " -> 426: " + text);
    // A 3xx or a 413 ends here too; the status is passed along with the message.
    throw ServerError::server(where + " -> " + std::to_string(response.status) + ": " + text, response.status);
}

std::optional<nlohmann::json> Api::decoded(const std::string& where, const HttpResponse& response) {
    // A 204 means there is no answer, while another success with an empty body counts as an empty
    // object; poll() lets its caller tell the two apart.
    if (response.status == 204) return std::nullopt;
    if (response.body.empty()) return nlohmann::json::object();
    nlohmann::json object;
    try {
        object = readJSON(response.body);
    } catch (const JSONReadError& error) {
        throw ServerError::server(where + " -> JSONDecodeError: " + error.what());
    }
    if (!object.is_object()) throw ServerError::server(where + " -> JSONDecodeError: body is not an object");
    return object;
}

HttpResponse Api::perform(HttpRequest request, bool isPoll, std::optional<std::uint64_t> epoch) {
    const std::shared_ptr<HttpCall> call = session_->prepare(std::move(request));
    bool missedCancel = false;
    {
        std::lock_guard<std::mutex> guard(pollLock_);
        if (isPoll) pollTask_ = call;
        inFlight_[call->id()] = call;
        // Without an epoch the caller asks for no such check, and only a cancel after registration
        // reaches the call.
        missedCancel = epoch && cancelEpoch_ > *epoch;
    }
    // The call is cancelled but still performed below, so it ends and is unregistered by the same
    // path as the others.
    if (missedCancel) call->cancel();
    // The destructor unregisters the call both on return and when perform() throws. The comparison
    // leaves pollTask_ alone if a newer poll has replaced this one.
    struct Unregister {
        Api& api;
        const std::shared_ptr<HttpCall>& call;
        ~Unregister() {
            std::lock_guard<std::mutex> guard(api.pollLock_);
            if (api.pollTask_ == call) api.pollTask_.reset();
            api.inFlight_.erase(call->id());
        }
    } unregister{*this, call};
    return call->perform();
}

}  // namespace qbr
