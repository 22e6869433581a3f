#pragma once

#include <QString>

namespace qbr::AppInfo {

// The few facts about the application itself that several parts send or show. They come from
// the build (the project version, the QBR_DEFAULT_SERVER_URL cache setting) and are fixed for
// the life of the process, so any thread may read them.

// The application's reverse-DNS identifier: the keychain items' service, the journal's
// subsystem, the desktop entry's name.
inline constexpr const char* fallbackBundleID = "com.qbr.QBRDriver";
// Reported when the build carries no version.
inline constexpr const char* fallbackVersion = "0.0.0";

QString bundleID();
QString version();
// "app/" followed by version(): the client identification of every request to the server.
QString clientHeader();
// The server URL the build presets (empty when it presets none). It only prefills the setup
// form; it is never saved by itself.
QString defaultServerURL();

// The values as derived from raw build settings; the accessors above use the build's own.
struct Facts {
    QString bundleID;
    QString version;
    QString clientHeader;
    QString defaultServerURL;
};
Facts derive(const QString& bundleID, const QString& version, const QString& defaultServerURL);

}  // namespace qbr::AppInfo
