/*
 * Starts xdg-open detached, so the application does not wait for it; the log line leaves out any
 * user name and password in the URL.
 */
#include "platform/xdg_url_opener.h"

#include "app_log.h"

#include <QProcess>

namespace qbr {

void XdgUrlOpener::open(const QUrl& url) {
    if (!QProcess::startDetached(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)})) {
        AppLog::notice(AppLog::lifecycle(), QStringLiteral("[AppModel] could not hand %1 to xdg-open")
                                                .arg(url.toString(QUrl::RemoveUserInfo)));
    }
}

}  // namespace qbr
