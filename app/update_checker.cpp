/*
 * Fetches the server's app manifest and hands the caller either the manifest or an
 * UpdateCheckError. check() first settles whether the URL may be asked at all, then sends one GET.
 * The reply is sorted into transport error, bad status, undecodable body or manifest, and each of
 * these ends in finish(), which logs the outcome, remembers a good manifest and calls the
 * completion.
 */
#include "update_checker.h"

#include "app_log.h"
#include "main_thread.h"
#include "semver.h"
#include "server_endpoint.h"
#include "server_text.h"

#include "protocol/api.h"
#include "runtime/contract.h"

namespace qbr {

UpdateChecker::UpdateChecker(std::shared_ptr<HttpSession> session, QString currentVersion)
    : currentVersion_(std::move(currentVersion)), http_(std::move(session)) {}

std::optional<QUrl> UpdateChecker::manifestURL(const QString& server) {
    return serverEndpoint(server, QString::fromLatin1(manifestPath));
}

// For an invalid or refused URL the completion runs before check() returns, and no request is
// sent. Callers must therefore be ready for the answer before they call.
void UpdateChecker::check(const QString& server, bool allowInsecure, Completion completion) {
    requireMainThread("UpdateChecker::check");
    const auto url = manifestURL(server);
    if (!url) {
        completion(UpdateCheckError{UpdateCheckError::Kind::badURL, QStringLiteral("The server URL is not valid.")});
        return;
    }
    // The policy judges the server text as given, not the endpoint URL built from it. A refusal is
    // a message fit to show, so it serves both the log and the error.
    if (auto message = ServerURLPolicy::refusal(server.toStdString(), allowInsecure)) {
        const QString refusal = QString::fromStdString(*message);
        AppLog::notice(AppLog::update(), QStringLiteral("[UpdateChecker] manifest fetch refused: ") + refusal);
        completion(UpdateCheckError{UpdateCheckError::Kind::secureConnectionRequired, refusal});
        return;
    }

    const QString target = url->toString(QUrl::FullyEncoded);
    AppLog::debug(AppLog::update(), QStringLiteral("[UpdateChecker] GET ") + target);
    HttpRequest request;
    request.url = target.toStdString();
    request.headers = {{"Accept", "application/json"}};
    request.idleTimeout = timeoutSeconds;
    // Bounds how much of a reply body is accepted, since the server decides its size.
    request.bodyLimit = Api::replyLimit;
    http_.send(std::move(request), [this, completion = std::move(completion)](const AsyncHttp::Outcome& outcome) {
        if (const auto* error = std::get_if<TransportError>(&outcome)) {
            finish(UpdateCheckError{UpdateCheckError::Kind::transport, QString::fromUtf8(error->what())}, completion);
            return;
        }
        const auto& response = std::get<HttpResponse>(outcome);
        // Status 0 is let through to decoding; any other status outside 200 to 299 is an error, so
        // 304 fails here.
        if (response.status != 0 && (response.status < 200 || response.status > 299)) {
            finish(UpdateCheckError{UpdateCheckError::Kind::badServerResponse,
                                    QStringLiteral("HTTP ") + QString::number(response.status)},
                   completion);
            return;
        }
        std::string error;
        if (auto manifest = AppManifest::decode(response.body, &error)) {
            finish(*manifest, completion);
        } else {
            finish(UpdateCheckError{UpdateCheckError::Kind::decoding, QString::fromStdString(error)}, completion);
        }
    });
}

// The common end of every request that was sent; the two early exits in check() bypass it.
void UpdateChecker::finish(const Result& result, const Completion& completion) {
    if (const auto* error = std::get_if<UpdateCheckError>(&result)) {
        // The description can carry text from outside, so it is quoted before it reaches the log.
        // The caller gets it unquoted.
        AppLog::notice(AppLog::update(), QStringLiteral("[UpdateChecker] manifest fetch failed: ") +
                                                    ServerText::logged(error->description));
        completion(result);
        return;
    }
    const auto& manifest = std::get<AppManifest>(result);
    // Set before the completion runs, so the completion already finds the new manifest there. A
    // failed check returns earlier and leaves the previous one in place.
    latest_ = manifest;
    // False when the manifest has no version or either version does not parse. It feeds only the
    // log line; the result passed on does not contain it.
    const bool newer = manifest.appVersion && isNewerVersion(*manifest.appVersion, currentVersion_.toStdString());
    AppLog::info(AppLog::update(),
                 QStringLiteral("[UpdateChecker] app_version=%1 protocol=%2 newer=%3")
                     .arg(manifest.appVersion ? ServerText::logged(QString::fromStdString(*manifest.appVersion))
                                                 : QStringLiteral("none"),
                          QString::number(manifest.protocolVersion.value_or(-1)),
                          newer ? QStringLiteral("true") : QStringLiteral("false")));
    completion(result);
}

}  // namespace qbr
