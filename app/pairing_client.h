#pragma once

#include "async_http.h"
#include "pairing_service.h"

#include <QString>
#include <QUrl>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qbr {

class HttpSession;

// The application's client of the server's pairing endpoints, "/api/driver/pair/start" and
// "/api/driver/pair/poll": JSON over POST, with the headers "Content-Type" and "Accept"
// ("application/json") and "X-QBR-Driver-Client", a 20-second time-out and no token (the token
// only ever travels in a poll reply). It keeps no state between calls and never retries; what
// is fatal is the pair flow's decision.
//
// Main thread only. Requests run on worker threads of the engine's HTTP layer; completions are
// delivered on the main thread, always after the call has returned, and not once the client is gone.
class PairingClient final : public PairingService {
public:
    static constexpr const char* startPath = "/api/driver/pair/start";
    static constexpr const char* pollPath = "/api/driver/pair/poll";
    static constexpr double timeoutSeconds = 20.0;

    using Body = std::variant<std::string, PairingError>;

    // `clientHeader` is the value of "X-QBR-Driver-Client"; the application passes AppInfo::clientHeader().
    PairingClient(std::shared_ptr<HttpSession> session, QString clientHeader);

    void start(const QString& server, bool allowInsecure, const QString& host, StartCompletion completion) override;
    void poll(const QString& server, bool allowInsecure, const std::string& code, PollCompletion completion) override;

    // The server base URL (spaces and tabs and every trailing "/" removed) followed by `path`;
    // absent when nothing is left or it does not parse. Also builds the approve page's URL.
    static std::optional<QUrl> url(const QString& server, const QString& path);

    // Replies are read as the engine reads outside documents (readJSON): one nested deeper than
    // kMaxJSONDepth is not JSON to them, whatever member holds the nesting.
    // A 2xx start reply: the five members with exactly their types, or badReply.
    static std::variant<PairingStart, PairingError> decodeStart(std::string_view body);
    // A 2xx poll reply: its "status" (and for "approved" the token and username), or badReply; an
    // unknown status is quoted in the message cut to ServerText::valueLimit characters.
    static std::variant<PairingPoll, PairingError> decodePoll(std::string_view body);
    // The error detail of a reply outside 2xx: its JSON "detail" member when that is a string, cut
    // to ServerText::messageLimit characters; else empty.
    static QString errorDetail(std::string_view body);

private:
    // Sends one request whose body is a JSON object of strings; the completion receives the raw
    // reply body of a 2xx reply, or the failure.
    void post(const QString& server, bool allowInsecure, const char* path,
              const std::map<std::string, std::string>& body, std::function<void(const Body&)> completion);

    const QString clientHeader_;
    AsyncHttp http_;
};

}  // namespace qbr
