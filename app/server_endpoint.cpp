/*
 * Joins base and path as plain text before parsing, so a path prefix in the base is kept.
 */
#include "server_endpoint.h"

#include "qt_text.h"

namespace qbr {

std::optional<QUrl> serverEndpoint(const QString& server, const QString& path) {
    QString base = trimmedBlanks(server);
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    if (base.isEmpty()) return std::nullopt;

    const QUrl url(base + path, QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    return url;
}

}  // namespace qbr
