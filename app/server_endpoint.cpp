#include "server_endpoint.h"

namespace qbr {

std::optional<QUrl> serverEndpoint(const QString& server, const QString& path) {
    qsizetype begin = 0;
    qsizetype end = server.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (begin < end && blank(server[begin])) ++begin;
    while (end > begin && blank(server[end - 1])) --end;
    while (end > begin && server[end - 1] == QLatin1Char('/')) --end;
    if (begin == end) return std::nullopt;

    const QUrl url(server.mid(begin, end - begin) + path, QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    return url;
}

}  // namespace qbr
