#pragma once

#include "app_manifest.h"
#include "async_http.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace qbr {

class HttpSession;

// Why a manifest check failed; `description` is what the log shows.
struct UpdateCheckError {
    enum class Kind { badURL, secureConnectionRequired, transport, badServerResponse, decoding };
    Kind kind;
    QString description;
    bool operator==(const UpdateCheckError&) const = default;
};

// Fetches the manifest the server publishes at "<server>/driver/app.json" (GET, only an "Accept:
// application/json" header — no client header and no token — and a 15-second time-out), decodes it
// strictly, and remembers the last one fetched. Whether it announces a newer app is
// isNewerVersion(manifest.appVersion, currentVersion): an unparseable version on either side never
// counts as newer.
//
// Main thread only. A bad URL or a refused plain-http server completes before check() returns;
// every other outcome completes on the main thread after the request, and not once the checker is
// gone. Checks may overlap; the last success to arrive wins `latest`.
class UpdateChecker {
public:
    static constexpr const char* manifestPath = "/driver/app.json";
    static constexpr double timeoutSeconds = 15.0;

    using Result = std::variant<AppManifest, UpdateCheckError>;
    using Completion = std::function<void(const Result&)>;

    // `currentVersion` is the running app's version; the application passes AppInfo::version().
    UpdateChecker(std::shared_ptr<HttpSession> session, QString currentVersion);

    void check(const QString& server, bool allowInsecure, Completion completion);

    // The server base URL (spaces, tabs and trailing "/" removed) followed by "/driver/app.json";
    // absent when nothing is left or it does not parse.
    static std::optional<QUrl> manifestURL(const QString& server);

    const QString& currentVersion() const { return currentVersion_; }
    const std::optional<AppManifest>& latest() const { return latest_; }

private:
    void finish(const Result& result, const Completion& completion);

    const QString currentVersion_;
    std::optional<AppManifest> latest_;  // main thread only
    AsyncHttp http_;
};

}  // namespace qbr
