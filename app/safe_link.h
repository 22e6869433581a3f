#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace qbr {

// Whether a link that came from the server may be opened: any https link, or a link on the
// server's own origin (scheme, host and port). Everything else could send the user anywhere.
// Pure: any thread.
namespace SafeLink {
std::optional<QUrl> allowed(const std::optional<QString>& link, const QString& server);
}  // namespace SafeLink

}  // namespace qbr
