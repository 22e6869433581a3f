/*
 * Decides whether a link may be opened and returns it parsed, or nothing. An https link passes on
 * its own; any other scheme must match the server's scheme, host and port.
 */
#include "safe_link.h"

namespace qbr::SafeLink {
namespace {

std::optional<QUrl> parseWithHost(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) return std::nullopt;
    return url;
}

}  // namespace

std::optional<QUrl> allowed(const std::optional<QString>& link, const QString& server) {
    if (!link) return std::nullopt;
    const auto url = parseWithHost(*link);
    if (!url) return std::nullopt;
    if (url->scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0) return url;

    const auto origin = parseWithHost(server);
    if (!origin) return std::nullopt;
    // An absent port (-1) equals only another absent port: "http://h" and "http://h:80" differ.
    const bool sameOrigin = url->scheme().compare(origin->scheme(), Qt::CaseInsensitive) == 0 &&
                            url->host().compare(origin->host(), Qt::CaseInsensitive) == 0 &&
                            url->port() == origin->port();
    if (sameOrigin) return url;
    return std::nullopt;
}

}  // namespace qbr::SafeLink
