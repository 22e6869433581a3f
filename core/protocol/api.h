#pragma once

#include "base/event.h"
#include "base/lines_text.h"
#include "base/py_json.h"
#include "protocol/body_limit.h"
#include "protocol/http.h"
#include "protocol/server_error.h"
#include "protocol/trust.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qbr {

// The engine's client of the server's driver API. One per run, shared by the runner, the serve
// loop and every worker; each call blocks only its own thread. Every failure is a ServerError
// (downloads: PyError) whose message names the method and path. A call's time-out is both its
// idle limit and its reply's deadline (HttpRequest::replyTimeout), so a server that trickles a
// reply holds no call past it.
// Thread-safe: pollLock_ guards only bookkeeping, never a network wait.
class Api {
public:
    // The most of a reply to an API call that is read. A greeting or a lines answer is a few
    // kilobytes and a job's program a few megabytes at most; a longer reply ends the call as a
    // failure instead of growing the engine's memory without end. The application's own calls to
    // the server keep to it too.
    static constexpr std::size_t replyLimit = std::size_t{8} << 20;
    // The most bytes one job file may have unless the host says otherwise.
    static constexpr std::uint64_t defaultDownloadLimit = std::uint64_t{1} << 30;

    Api(std::string base, std::string token, std::optional<JV> llmInfo,
        std::optional<std::string> clientHeader, std::optional<std::vector<Certificate>> anchors);
    ~Api();  // cancels every request still running
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // The greeting reply; an empty object when the server sent none. `epoch` is a cancelEpoch()
    // read before the caller decided to greet: a cancelAll() since then ends the greeting too.
    nlohmann::json hello(std::optional<std::uint64_t> epoch = std::nullopt);
    // One long-poll; absent means no job. `busy` is the lanes of the running jobs as encoded by
    // BusyLanes::query(), empty when none. `epoch` as for hello(): a cancelAll() after it was
    // read ends the poll even when the poll registers only afterwards.
    std::optional<nlohmann::json> poll(double wait, const std::string& busy,
                                       std::optional<std::uint64_t> epoch = std::nullopt);
    // Appends output lines (an empty list is a heartbeat); an empty object when the server sent none.
    nlohmann::json lines(std::int64_t jobId, const std::vector<std::string>& lines);
    // The same upload with lines as read: they are escaped once, as the body is built, and never
    // held as JSON values on their way out. A body of lines
    // that the server refuses for its size (413) throws ServerError tooLarge, for the caller to cut
    // (a heartbeat's 413 is a server failure like any other); every body's fate is kept in
    // bodyLimit().
    nlohmann::json upload(std::int64_t jobId, LinesSlice lines) {
        std::size_t carried = 0;
        return upload(jobId, lines, std::string::npos, carried);
    }
    // Only the front of lines whose body takes at most maxBody bytes (but always its first line);
    // carried is set to how many lines the body holds before it goes out, so that the caller knows
    // them whether the upload succeeds or throws.
    nlohmann::json upload(std::int64_t jobId, LinesSlice lines, std::size_t maxBody, std::size_t& carried);
    nlohmann::json upload(std::int64_t jobId, const LinesText& lines) { return upload(jobId, lines.all()); }
    // The bytes of the body that upload() sends for these lines.
    static std::size_t uploadSize(LinesSlice lines);
    // What the server was found to take, for the whole run.
    BodyLimit& bodyLimit() { return bodyLimit_; }
    std::optional<nlohmann::json> complete(std::int64_t jobId, std::int64_t exitCode,
                                           const std::optional<std::string>& err);
    // Fetches a job file into a new file name in the folder dirFD holds (mode 0600; AT_FDCWD with a
    // path works as well) and returns its lower-case SHA-256. Made relative to the descriptor, so
    // what the folder's name points to by then does not matter. Redirects are followed with the
    // same anchors, never to another scheme; none of the API headers are sent. A file announced
    // larger than the download limit, or one whose body runs past its Content-Length or the limit,
    // fails at once ("URLError"), so no server fills the disk. Throws PyError.
    std::string download(const std::string& url, int dirFD, const std::string& name, double timeout);

    void cancelPoll();
    void cancelAll();
    // How many times cancelAll() has run. A request started on behalf of an operation that began
    // at epoch e is ended when it registers after a later cancelAll(), so a stop that falls
    // between the decision to send and the registration of the transfer is never missed.
    std::uint64_t cancelEpoch();
    // Upper bound on every request's timeout, read when each request is built; must be safe from
    // any thread. The default returns no cap.
    void setTimeoutCap(std::function<std::optional<double>()> cap);
    // The most bytes one job file may have; defaultDownloadLimit until set. Any thread.
    void setDownloadLimit(std::uint64_t bytes) { downloadLimit_.store(bytes); }

    static std::vector<Certificate> loadPEM(const std::string& path) { return qbr::loadPEM(path); }
    const std::string& base() const { return base_; }

private:
    // Whether a 429 loses what the request carries (then it is a failure to retry) or only costs
    // the pause (a greeting, a poll, an empty upload).
    enum class Upload { nothingToLose, mustBeTaken };
    std::optional<nlohmann::json> request(const std::string& method, const std::string& path,
                                          const std::optional<JV>& payload, double timeout,
                                          const std::vector<HttpHeader>& headers, bool isPoll,
                                          std::optional<std::uint64_t> epoch = std::nullopt,
                                          Upload upload = Upload::nothingToLose);
    // request() with the body already in `draft` (body or bodyPieces), none when it has neither.
    std::optional<nlohmann::json> send(const std::string& method, const std::string& path, HttpRequest draft,
                                       double timeout, const std::vector<HttpHeader>& headers, bool isPoll,
                                       std::optional<std::uint64_t> epoch, Upload upload);
    // send() up to the response, whatever its status.
    HttpResponse transmit(const std::string& where, const std::string& method, const std::string& path,
                          HttpRequest draft, double timeout, const std::vector<HttpHeader>& headers, bool isPoll,
                          std::optional<std::uint64_t> epoch);
    // The request's method, URL and headers: the API's own, then the caller's, which replace an
    // API header of the same name.
    void address(HttpRequest& request, const std::string& method, const std::string& path,
                 const std::vector<HttpHeader>& headers) const;
    // The timeout, no longer than the cap allows.
    double capped(double timeout);
    // perform(), with every failure to get a response as a ServerError that names `where`.
    HttpResponse exchange(const std::string& where, HttpRequest request, bool isPoll,
                          std::optional<std::uint64_t> epoch);
    // What the response answers: its JSON object, or none; a failure status throws.
    std::optional<nlohmann::json> answerOf(const std::string& where, const HttpResponse& response, Upload upload);
    // The JSON object of a response of a status below 300; none for 204.
    static std::optional<nlohmann::json> decoded(const std::string& where, const HttpResponse& response);
    // Registers the call in inFlight (and as the poll), then runs it. With an epoch, a call that
    // registers after a later cancelAll() is cancelled at once.
    HttpResponse perform(HttpRequest request, bool isPoll, std::optional<std::uint64_t> epoch = std::nullopt);

    // Fixed after construction.
    const std::string base_;
    const std::string token_;
    const std::optional<JV> llmInfo_;
    const std::optional<std::string> clientHeader_;
    const std::optional<std::vector<Certificate>> anchors_;
    const std::shared_ptr<HttpSession> session_;

    std::mutex pollLock_;
    std::shared_ptr<HttpCall> pollTask_;                            // guarded by pollLock_
    std::map<std::uint64_t, std::shared_ptr<HttpCall>> inFlight_;   // guarded by pollLock_
    std::function<std::optional<double>()> timeoutCap_;             // guarded by pollLock_
    std::uint64_t cancelEpoch_ = 0;                                 // guarded by pollLock_
    // Set by cancelAll(): a 429 pause taken while the engine stops ends at once.
    Event cancelled_;
    std::atomic<std::uint64_t> downloadLimit_{defaultDownloadLimit};
    BodyLimit bodyLimit_;
};

}  // namespace qbr
