#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace qbr {

// The URL of one of the server's endpoints: the server base URL trimmed of spaces and tabs and of
// every trailing "/", followed directly by `path` (which brings its own leading "/"). Absent when
// nothing is left of the base or the result does not parse as a URL. Line breaks are not trimmed:
// a base URL with one is not a URL. Pure: any thread.
std::optional<QUrl> serverEndpoint(const QString& server, const QString& path);

}  // namespace qbr
