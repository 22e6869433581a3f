/*
 * Works out the application's identity strings once and hands out copies. The accessors read one
 * shared set, which derive() fills from the build's macros.
 */
#include "app_info.h"

#ifndef QBR_APP_VERSION
#define QBR_APP_VERSION ""
#endif
#ifndef QBR_DEFAULT_SERVER_URL
#define QBR_DEFAULT_SERVER_URL ""
#endif

namespace qbr::AppInfo {

Facts derive(const QString& bundleID, const QString& version, const QString& defaultServerURL) {
    Facts facts;
    facts.bundleID = bundleID.isEmpty() ? QString::fromUtf8(fallbackBundleID) : bundleID;
    facts.version = version.isEmpty() ? QString::fromUtf8(fallbackVersion) : version;
    // Uses the version already settled above, so an empty one gives "app/0.0.0", not a bare
    // "app/".
    facts.clientHeader = QStringLiteral("app/") + facts.version;
    facts.defaultServerURL = defaultServerURL;
    return facts;
}

namespace {
const Facts& built() {
    // Built on the first call; C++ makes concurrent first callers wait for it.
    static const Facts facts = derive(QString::fromUtf8(fallbackBundleID), QString::fromUtf8(QBR_APP_VERSION),
                                      QString::fromUtf8(QBR_DEFAULT_SERVER_URL));
    return facts;
}
}  // namespace

QString bundleID() { return built().bundleID; }
QString version() { return built().version; }
QString clientHeader() { return built().clientHeader; }
QString defaultServerURL() { return built().defaultServerURL; }

}  // namespace qbr::AppInfo
