/*
 * Makes the two pairing requests, start and poll, and turns their replies into typed results. Both
 * go through post(), which gives its completion either the raw reply body or a PairingError. An
 * error is passed on unchanged, and a body goes to decodeStart() or decodePoll(), which report an
 * unusable reply as badReply, so callers handle every failure as the same type.
 */
#include "pairing_client.h"

#include "app_log.h"
#include "main_thread.h"
#include "server_endpoint.h"
#include "server_text.h"
#include "typed_json.h"

#include "base/json_read.h"
#include "protocol/api.h"
#include "runtime/contract.h"

#include <nlohmann/json.hpp>

namespace qbr {

PairingClient::PairingClient(std::shared_ptr<HttpSession> session, QString clientHeader)
    : clientHeader_(std::move(clientHeader)), http_(std::move(session)) {}

std::optional<QUrl> PairingClient::url(const QString& server, const QString& path) {
    return serverEndpoint(server, path);
}

// Gives the text of "detail" in an error body, cut to the message limit. A body that is not a JSON
// object, or whose detail is missing or not a string, gives an empty result, and the error then
// carries just its status.
QString PairingClient::errorDetail(std::string_view body) {
    const auto json = tryReadJSON(body);
    if (!json || !json->is_object()) return {};
    const auto it = json->find("detail");
    if (it == json->end() || !it->is_string()) return {};
    return ServerText::bounded(QString::fromStdString(it->get<std::string>()), ServerText::messageLimit);
}

// All five fields are required. A DecodeError from any of them turns the whole reply into a
// badReply, so a partly filled PairingStart never gets out. Ranges are not checked here: PairFlow
// applies the minimums for lifetime and interval.
std::variant<PairingStart, PairingError> PairingClient::decodeStart(std::string_view body) {
    try {
        const auto json = TypedJSON::object(body);
        PairingStart start;
        start.code = TypedJSON::requiredString(json, "code");
        start.userCode = QString::fromStdString(TypedJSON::requiredString(json, "user_code"));
        start.verifyPath = QString::fromStdString(TypedJSON::requiredString(json, "verify_path"));
        start.expiresIn = TypedJSON::requiredInteger(json, "expires_in");
        start.interval = TypedJSON::requiredInteger(json, "interval");
        return start;
    } catch (const TypedJSON::DecodeError& e) {
        return PairingError::badReply(QString::fromUtf8(e.what()));
    }
}

// The status decides which other fields matter, so it is read first and the token is looked at
// only for "approved". The comparison is exact: "Approved" would count as an unknown status.
std::variant<PairingPoll, PairingError> PairingClient::decodePoll(std::string_view body) {
    const auto parsed = tryReadJSON(body);
    if (!parsed || !parsed->is_object()) return PairingError::badReply(QStringLiteral("no status"));
    const nlohmann::json& json = *parsed;
    const auto status = json.find("status");
    if (status == json.end() || !status->is_string()) return PairingError::badReply(QStringLiteral("no status"));

    const std::string text = status->get<std::string>();
    if (text == "pending") return PairingPoll::pending();
    if (text == "denied") return PairingPoll::denied();
    if (text == "expired") return PairingPoll::expired();
    if (text == "approved") {
        const auto token = json.find("token");
        // An approval is useless without a token, so a missing, non-string or empty one makes the
        // reply an error instead of an approval.
        if (token == json.end() || !token->is_string() || token->get<std::string>().empty()) {
            return PairingError::badReply(QStringLiteral("approved without a token"));
        }
        const auto username = json.find("username");
        // The name is optional: without a string here the approval still stands and "?" takes its
        // place.
        const QString name = username != json.end() && username->is_string()
                                 ? QString::fromStdString(username->get<std::string>())
                                 : QStringLiteral("?");
        return PairingPoll::approved(token->get<std::string>(), name);
    }
    // The unknown status is server text of any length, so it is cut before it goes into the error.
    return PairingError::badReply(QStringLiteral("status ") +
                                  ServerText::bounded(QString::fromStdString(text), ServerText::valueLimit));
}

// Sends `body` as a JSON object to `path` on the server. The address policy is checked first, then
// the URL is built, and only then is a request made; the first check that fails decides the error.
void PairingClient::post(const QString& server, bool allowInsecure, const char* path,
                         const std::map<std::string, std::string>& body, std::function<void(const Body&)> completion) {
    requireMainThread("PairingClient");
    if (auto message = ServerURLPolicy::refusal(server.toStdString(), allowInsecure)) {
        const QString refusal = QString::fromStdString(*message);
        AppLog::notice(AppLog::connect(), QStringLiteral("[PairingClient] refused: ") + refusal);
        // The error is handed to http_ as a task instead of being delivered in place. The
        // completion and the text are captured by copy, because this call returns without keeping
        // them.
        http_.post([completion, refusal] { completion(PairingError::refused(refusal)); });
        return;
    }
    const auto target = url(server, QString::fromLatin1(path));
    if (!target) {
        http_.post([completion] { completion(PairingError::badURL()); });
        return;
    }

    HttpRequest request;
    request.method = "POST";
    request.url = target->toString(QUrl::FullyEncoded).toStdString();
    request.headers = {{"Content-Type", "application/json"},
                       {"Accept", "application/json"},
                       {"X-QBR-Driver-Client", clientHeader_.toStdString()}};
    request.idleTimeout = timeoutSeconds;
    request.bodyLimit = Api::replyLimit;
    try {
        request.body = nlohmann::json(body).dump();
    } catch (const nlohmann::json::exception&) {
        // Text that is not UTF-8 cannot be written as JSON; the server then answers the bare request.
    }

    // Only the path is logged: the body of a poll holds the device code, which must stay out of
    // the log.
    AppLog::debug(AppLog::connect(), QStringLiteral("[PairingClient] POST ") + QString::fromLatin1(path));
    // Captures the completion and not this, so handling the outcome uses no member of the client.
    http_.send(std::move(request), [completion = std::move(completion)](const AsyncHttp::Outcome& outcome) {
        if (const auto* error = std::get_if<TransportError>(&outcome)) {
            completion(PairingError::transport(QString::fromUtf8(error->what())));
            return;
        }
        const auto& response = std::get<HttpResponse>(outcome);
        // A status of 0 is let through to the decoder like 200 to 299. Others, such as 302 or 404,
        // become an http error with the server's detail, and PairFlow uses that status to choose
        // between ending and retrying.
        if (response.status != 0 && (response.status < 200 || response.status > 299)) {
            completion(PairingError::http(response.status, errorDetail(response.body)));
            return;
        }
        completion(response.body);
    });
}

void PairingClient::start(const QString& server, bool allowInsecure, const QString& host, StartCompletion completion) {
    post(server, allowInsecure, startPath, {{"host", host.toStdString()}},
         [completion = std::move(completion)](const Body& body) {
             if (const auto* error = std::get_if<PairingError>(&body)) {
                 completion(*error);
             } else {
                 completion(decodeStart(std::get<std::string>(body)));
             }
         });
}

// A denied or expired request arrives here as a normal body and becomes a PairingPoll, not a
// PairingError. Errors are kept for replies that say nothing usable about the request.
void PairingClient::poll(const QString& server, bool allowInsecure, const std::string& code, PollCompletion completion) {
    post(server, allowInsecure, pollPath, {{"code", code}}, [completion = std::move(completion)](const Body& body) {
        if (const auto* error = std::get_if<PairingError>(&body)) {
            completion(*error);
        } else {
            completion(decodePoll(std::get<std::string>(body)));
        }
    });
}

}  // namespace qbr
