#pragma once

#include <QUrl>

namespace qbr {

// Hands a link to the user's browser, or a local file to its default application. Failures are
// logged, never returned: there is nothing the caller could do about them. The application uses
// XdgUrlOpener; tests record what they are asked to open. Main thread only.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual void open(const QUrl& url) = 0;
};

}  // namespace qbr
