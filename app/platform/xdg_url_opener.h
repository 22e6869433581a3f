#pragma once

#include "url_opener.h"

namespace qbr {

// Opens links and files through xdg-open, which hands a link to the user's browser and a file to
// its default application. The URL travels as one argument, never through a shell; a failure to
// start xdg-open is logged in the lifecycle category. Main thread only.
class XdgUrlOpener final : public UrlOpener {
public:
    void open(const QUrl& url) override;
};

}  // namespace qbr
